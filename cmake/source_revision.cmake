# Writes the git HEAD of SOURCE_DIR into OUTPUT; the file is touched only when
# the revision changed, so an unchanged tree relinks nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000000000000000000000000000000000000")
endif()
file(WRITE "${OUTPUT}.tmp"
  "#include \"cli/source_revision.h\"\nnamespace cli {\nconst char* SourceRevision() { return \"${rev}\"; }\n}  // namespace cli\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
