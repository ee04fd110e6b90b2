#!/usr/bin/env bash
# Builds with g++ sanitizers and runs tests under them.
#
#   scripts/sanitize.sh          ASan + UBSan into build-asan/, every test
#   scripts/sanitize.sh thread   TSan into build-tsan/, the tests of the code
#                                that runs threads: servers, pipes, lanes,
#                                worker pools, uploaders, Relay and Agent
#                                runtimes
#   scripts/sanitize.sh MODE PROGRAM...
#                                only the named test programs (module names:
#                                platform_zip, relay, ...) are built and run
#
# TSAN_TESTS replaces the regular expression of test names run under TSan.
# SANITIZE_CXXFLAGS replaces the optimisation and debug flags (-O1 -g1);
# "-O0 -g0" builds about twice as fast, for a run that only needs the checks.
# Any sanitizer report fails the test that caused it: UBSan stops at its
# first finding, ASan reports leaks at exit. Uses ccache when present
# (CCACHE_DISABLE=1 turns it off for a cold build).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-address}
shift || true
programs=("$@")
case $mode in
  address | asan) sanitizers=address,undefined build=build-asan ;;
  thread | tsan) sanitizers=thread build=build-tsan ;;
  *)
    echo "usage: scripts/sanitize.sh [address|thread]" >&2
    exit 2
    ;;
esac

# Test suites (GoogleTest suite names, matched as prefixes) whose code runs
# on several threads.
tsan_suites='HttpServer|H2Server|H3Server|Listen|WriteJSON|HttpClient|Http3Client|Pipe|WorkerPool|Lane'
tsan_suites+='|Context|SignalContext'
tsan_suites+='|Relay|ProofServ|Submit|Upload|Runtime|AgentRun'
tsan_tests=${TSAN_TESTS:-"^(${tsan_suites})[A-Za-z]*\\."}

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# -O1 keeps the run fast and the stacks readable; -g1 gives file and line.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${SANITIZE_CXXFLAGS:--O1 -g1}" \
  -DTARNOVAL_SANITIZE="$sanitizers" "${launcher[@]}" >/dev/null
targets=()
label=()
if ((${#programs[@]} > 0)); then
  for p in "${programs[@]}"; do targets+=(--target "${p}_tests"); done
  label=(-L "^($(IFS='|'; echo "${programs[*]}"))\$")
fi
cmake --build "$build" "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

jobs=$(nproc 2>/dev/null || echo 2)
cd "$build"
if [[ $mode == thread || $mode == tsan ]]; then
  ctest --output-on-failure -j "$jobs" --timeout 900 -R "$tsan_tests" "${label[@]}"
else
  # That test uses up the process's descriptors; the sanitizer runtime then
  # cannot read what it needs to check a type and reports a false vptr error.
  ctest --output-on-failure -j "$jobs" --timeout 900 -E '^ServerLimitsTest\.OutOfDescriptors' \
    "${label[@]}"
fi
