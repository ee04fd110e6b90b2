// The connection file that `agent run` reads.
#include <cstdint>

#include "cli/connection_file.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one folder serves every input the process runs.
  static const fuzz::ScratchDir dir;
  const std::string path = dir.Write("connection.json", fuzz::AsText(data, size));
  auto file = cli::readConnectionFile(path);
  // Any file that is accepted must carry a non-empty token and a non-empty name.
  if (file) fuzz::Require(!file->token.empty() && !file->name.empty(), "accepted files are complete");
  return 0;
}
