#!/usr/bin/env bash
# Builds tarnoval-edge.exe for Windows x86-64 on Debian 12 and runs the
# Windows tests, the installation proof, the Agent and TLS checks and the
# Agent's tests of the Linux suite under Wine.
#
#   scripts/windows.sh            toolchain, dependencies, build, tests,
#                                 installation proof, checks, the Agent's
#                                 tests of the Linux suite
#   scripts/windows.sh deps       toolchain and dependencies only
#   scripts/windows.sh build      ... and the build, no tests
#
# The cross compiler is MinGW-w64's g++ 12 with the posix thread model, the
# only Debian cross compiler whose libstdc++ has std::thread, std::mutex and
# std::expected. Dependencies Debian has no Windows build of are built from
# Debian's own source packages (the versions the Linux build uses) into a
# cache folder, static libraries only, so the .exe needs no DLL but the
# system's. Each dependency leaves a stamp with its source version and a
# digest of its recipe; a later run skips it while the recipe is unchanged
# and apt still lists that version.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
what=${1:-all}

host=x86_64-w64-mingw32
cache=${TARNOVAL_WINDOWS_DEPS:-$root/.cache/windows-deps}
prefix=$cache/prefix
jobs=2  # the machines are two-core; more only slows the other builds

# The time each step took, printed at the end.
timings=()
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%-14s %4ds' "$name" $((SECONDS - start)))")
}

as_root() {
  if [[ $(id -u) -ne 0 ]]; then sudo "$@"; else "$@"; fi
}

# --- toolchain -------------------------------------------------------------

# apt-get source needs deb-src lines; Debian's images carry only deb ones.
ensure_deb_src() {
  if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  echo "adding Debian source package lists"
  as_root tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  as_root apt-get update -q
}

install_toolchain() {
  local packages=(
    g++-mingw-w64-x86-64-posix  # MinGW-w64 g++ 12.2, posix threads
    wine64                      # runs the Windows tests
    libz-mingw-w64-dev          # Debian's own Windows zlib
    dpkg-dev                    # apt-get source unpacks with dpkg-source
    unicode-data python3-six    # RE2's generated tables
    m4 autoconf automake libtool autopoint gettext gperf bison  # GMP, GnuTLS
    cmake ninja-build make perl pkg-config
    curl openssl ngtcp2-client  # the Linux peers of the TLS check
    libboost1.74-dev nlohmann-json3-dev  # header-only, shared with Linux
  )
  local missing=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -q
    as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  ensure_deb_src
}

# --- dependencies ----------------------------------------------------------

# The source versions of Debian's package that apt lists, newest first.
source_versions() {
  apt-cache showsrc --only-source "$1" | awk '/^Version:/ { print $2 }' |
    sort -u | sort -r -V
}

# Unpacks the newest source of package that can be fetched (a mirror may
# lag behind its lists) into the current folder; prints its version.
fetch_source() {
  local package=$1 v
  for v in $(source_versions "$package"); do
    if apt-get source -qq "$package=$v" >/dev/null 2>&1; then
      echo "$v"
      return
    fi
  done
  echo "no source of Debian package $package could be fetched" >&2
  return 1
}

# dep NAME PACKAGE: runs build_NAME in the unpacked source of Debian's
# PACKAGE. The stamp holds the version built and a digest of the recipe; the
# build is skipped while the recipe is unchanged and apt still lists that
# version.
dep() {
  local name=$1 package=$2
  local recipe stamp work version dir
  recipe=$(declare -f "build_$name" | sha256sum | cut -c1-12)
  stamp=$cache/stamps/$name
  if [[ -f $stamp ]]; then
    local built_version built_recipe
    read -r built_version built_recipe <"$stamp"
    if [[ $built_recipe == "$recipe" ]] &&
      source_versions "$package" | grep -qxF "$built_version"; then
      echo "$name: $built_version already built"
      return
    fi
  fi
  work=$cache/src/$name
  rm -rf "$work"
  mkdir -p "$work" "$cache/stamps"
  version=$(cd "$work" && fetch_source "$package")
  echo "$name: building $package $version"
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
  (cd "$dir" && "build_$name") >"$work/build.log" 2>&1 || {
    echo "$name failed; the last lines of $work/build.log:" >&2
    tail -n 30 "$work/build.log" >&2
    exit 1
  }
  rm -rf "$dir"
  echo "$version $recipe" >"$stamp"
}

# CMake projects share one cross configuration: static, Release, installed
# into the prefix. The toolchain file is the one the product uses.
cmake_dep() {
  cmake -S . -B _build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DTARNOVAL_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build _build -j "$jobs"
  cmake --install _build
}

# OpenSSL: libcrypto for SHA-256 and randomness, libssl for the TLS server
# and for curl. Its mingw64 target builds the assembler routines (SHA-NI,
# AES-NI) with the cross binutils.
build_openssl() {
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
    --prefix="$prefix" --libdir=lib
  make -j "$jobs" build_libs
  make install_dev
}

# nghttp2: the HTTP/2 frames for the server and for curl; the library only.
# MinGW has both clock_gettime and GetTickCount64, and 1.52 then leaves a
# helper undefined: it is told to take GetTickCount64 alone.
build_nghttp2() {
  cmake_dep -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DHAVE_CLOCK_GETTIME=0
}

# curl on the same OpenSSL rather than Schannel: one TLS stack in the .exe,
# SSL_CERT_FILE and SSL_CERT_DIR mean what they mean on Linux, and the
# Windows certificate store is read through CURLSSLOPT_NATIVE_CA; no CA
# bundle path is compiled in. nghttp2 is linked statically, which its
# header must be told on Windows.
build_curl() {
  cmake_dep -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DUSE_NGHTTP2=ON \
    -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DOPENSSL_ROOT_DIR="$prefix" -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
    -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a"
}

# RE2 as of 2022-06-01 needs no Abseil. Debian's source leaves out the
# generated tables; they are made again from Debian's Unicode data, as
# Debian's own build does.
build_re2() {
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  cmake_dep -DRE2_BUILD_TESTING=OFF
  # The product finds RE2 by pkg-config, which only RE2's Makefile writes.
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
Name: re2
Description: RE2 regular expressions
Version: 0.0.0
Libs: -L\${prefix}/lib -lre2
Cflags: -I\${prefix}/include
EOF
}

# GMP, Nettle and GnuTLS: the TLS of the QUIC client and server, as on
# Linux (ngtcp2's crypto layer there is GnuTLS's too). Autotools projects
# share one cross configuration: static only, into the prefix.
configure_dep() {
  ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" \
    --disable-shared --enable-static "$@"
  make -j "$jobs"
  make install
}

# Debian's source leaves out the manual, whose folder configure still lists.
# Fat: the assembler routines for each processor, picked when the .exe starts.
build_gmp() {
  sed -i 's| doc/Makefile||' configure
  sed -i '/^SUBDIRS = /s/ doc$//' Makefile.in
  configure_dep --enable-fat
}

# Debian patches configure itself; the stamp keeps make from running
# autoheader again.
build_nettle() {
  touch stamp-h.in config.h.in
  configure_dep --enable-fat --disable-documentation --disable-openssl \
    --with-include-path="$prefix/include" --with-lib-path="$prefix/lib"
}

# Debian's patches change gnulib's Makefile.am, so the build files are made
# again as Debian's own build does. The library only: no tools, no
# PKCS #11, no IDN; libtasn1 and libunistring come with GnuTLS's source.
# The installed header imports GnuTLS's variables from a DLL unless told
# otherwise; the archive is linked in, so it is told here.
build_gnutls() {
  rm -f $(grep -rl gettext-0.20 m4/)
  GTKDOCIZE=true autoreconf -fi
  PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH='' configure_dep \
    --with-included-libtasn1 --with-included-unistring --without-p11-kit \
    --without-idn --without-tpm --without-tpm2 --without-zlib --without-brotli \
    --without-zstd --disable-doc --disable-tools --disable-tests --disable-cxx \
    --disable-guile --disable-nls --disable-libdane --disable-gtk-doc \
    --disable-manpages --disable-full-test-suite \
    GMP_CFLAGS="-I$prefix/include" GMP_LIBS="-L$prefix/lib -lgmp"
  sed -i 's|^# define _SYM_EXPORT __declspec(dllimport)$|# define _SYM_EXPORT|' \
    "$prefix/include/gnutls/gnutls.h"
}

build_nghttp3() {
  cmake_dep -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
}

# ngtcp2 names its static archives *_static; the .pc files name them
# without.
build_ngtcp2() {
  cmake_dep -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF
  mv "$prefix/lib/libngtcp2_static.a" "$prefix/lib/libngtcp2.a"
  mv "$prefix/lib/libngtcp2_crypto_gnutls_static.a" "$prefix/lib/libngtcp2_crypto_gnutls.a"
}

build_fmt() {
  cmake_dep -DFMT_TEST=OFF -DFMT_DOC=OFF
}

build_googletest() {
  cmake_dep -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# nlohmann-json and Boost (Asio, Beast) are header-only: the Debian headers
# are shared, through links, so the cross compiler never sees /usr/include
# itself and the glibc headers there.
link_headers() {
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  # The package's CMake files find the headers relative to themselves.
  rm -rf "$prefix/share/cmake/nlohmann_json"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

build_deps() {
  mkdir -p "$prefix"
  link_headers
  timed openssl dep openssl openssl
  timed nghttp2 dep nghttp2 nghttp2
  timed curl dep curl curl
  timed re2 dep re2 re2
  timed gmp dep gmp gmp
  timed nettle dep nettle nettle
  timed gnutls dep gnutls gnutls28
  timed nghttp3 dep nghttp3 nghttp3
  timed ngtcp2 dep ngtcp2 ngtcp2
  timed fmt dep fmt fmtlib
  timed googletest dep googletest googletest
}

# --- the product -------------------------------------------------------------

build_product() {
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DTARNOVAL_WINDOWS_DEPS="$prefix" "${launcher[@]}" >/dev/null
  cmake --build build-windows -j "$jobs" --target windows_tests tarnoval-edge
  ls -l build-windows/tarnoval-edge.exe
}

# Wine keeps its own prefix beside the build, so the tests never share one
# with a user's Wine; the build lists each test program's tests by running it.
wine_prefix() {
  export WINEPREFIX=$root/build-windows/wine
  export WINEDEBUG=-all
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  # No display here: Wine's null graphics driver still lets a program make
  # the hidden window that hears the session end.
  if ! grep -q '^"Graphics"="null"' "$WINEPREFIX/user.reg"; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wineserver -w
  fi
}

# Standard input is a terminal (script(1)), so that Wine gives each test a
# console in which the Ctrl+C tests can raise their events.
run_tests() {
  local suite
  suite=$(cat build-windows/windows-suite)
  script -qec "ctest --test-dir build-windows -L '$suite' --output-on-failure -j 1" /dev/null
}

# The installation proof with every role a Windows process: proof serve,
# relay serve, agent submit, proof verify and probe on loopback.
run_proof() {
  bash scripts/prove-install.sh scripts/wine-edge.sh
}

# The Agent runtime as a Windows process: agent run, status and stop
# against a stand-in control plane; then TLS, HTTP/2 and the trust store.
run_checks() {
  bash scripts/windows-agent-check.sh scripts/wine-edge.sh
  bash scripts/windows-tls-check.sh scripts/wine-edge.sh
}

# The Agent runtime's tests of the Linux test suite, with the .exe under
# Wine as the program they run (TARNOVAL_EDGE_PROGRAM): validation, archive
# and part uploads to the suite's stand-in storage and to a real S3-style
# peer, stop requests, fenced sessions, failures. Built for Linux, so the
# Linux build's packages come first. Left out: the two tests that start a
# Relay on port 0 and ask the system which port it took, which Wine cannot
# tell (its server process, not the program, holds the listening socket).
run_agent_tests() {
  local tests='AgentRunTest.*:AgentStopTest.*:AgentSubmissionTest.*'
  tests+='-AgentSubmissionTest.ThroughARelayTheAgentNeverSeesStorage'
  tests+=':AgentSubmissionTest.ThroughAGatewayPartsTravelOverHTTP3'
  bash scripts/install-deps.sh
  bash scripts/build.sh cli_tests
  TARNOVAL_EDGE_PROGRAM=$root/scripts/wine-edge.sh build/cli_tests --gtest_filter="$tests"
}

timed toolchain install_toolchain
[[ $what == toolchain ]] && exit 0
build_deps
if [[ $what != deps ]]; then
  timed wine wine_prefix
  timed build build_product
  if [[ $what != build ]]; then
    timed tests run_tests
    timed proof run_proof
    timed checks run_checks
    timed agent run_agent_tests
  fi
fi
printf '%s\n' "${timings[@]}"
