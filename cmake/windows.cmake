# The Windows x86-64 build (cmake/mingw-w64.cmake, scripts/windows.sh).

# Windows 10 and later; no min/max macros and no winsock 1 from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Static libraries declare their system DLLs here, since the archives
# themselves cannot.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
set_property(TARGET PkgConfig::NGHTTP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
# GnuTLS's archive needs Nettle's and GMP's after it, and the system's
# sockets, certificate store and key and random providers.
foreach(lib hogweed nettle gmp)
  find_library(${lib}_archive ${lib} REQUIRED)
  set_property(TARGET GnuTLS::GnuTLS APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${${lib}_archive})
endforeach()
set_property(TARGET GnuTLS::GnuTLS APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ws2_32 crypt32 ncrypt bcrypt advapi32 atomic)
# ngtcp2's crypto archive calls into ngtcp2's, so it goes first.
set(ngtcp2_archives ${NGTCP2_LINK_LIBRARIES})
list(REVERSE ngtcp2_archives)
set_property(TARGET PkgConfig::NGTCP2 PROPERTY INTERFACE_LINK_LIBRARIES ${ngtcp2_archives})
set_property(TARGET PkgConfig::NGTCP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
set_property(TARGET PkgConfig::NGHTTP3 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP3_STATICLIB)
# platform/os: NtCreateFile (ntdll), the user's name (secur32), known
# folders (shell32, ole32), the registry (advapi32), Winsock, the window that
# hears the session end (user32).
set(os_system_libs ntdll secur32 shell32 ole32 advapi32 ws2_32 user32)
# Asio and Beast on Winsock.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

# The modules whose libraries build for Windows so far, and those of them
# whose tests do: the target windows_tests builds both, and
# scripts/windows.sh runs the tests labelled as the file windows-suite says
# (a ctest -L expression).
set(TARNOVAL_WINDOWS_LIBRARIES platform/base platform/os platform/flags platform/json
  platform/mime platform/net platform/zip platform/http model auth evidence roots transfer
  agent saas relay proof cli)
set(TARNOVAL_WINDOWS_MODULES platform/base platform/os platform/flags platform/json
  platform/mime platform/net platform/zip model auth evidence roots)
add_custom_target(windows_tests)
set(suite ${TARNOVAL_WINDOWS_MODULES})
list(TRANSFORM suite REPLACE "/" "_")
list(JOIN suite "|" suite)
file(WRITE ${CMAKE_BINARY_DIR}/windows-suite "^(${suite})$")
