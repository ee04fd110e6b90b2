#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (ASan + UBSan) into
# build-fuzz/ and runs each one for the given seconds, one after another,
# on its committed seeds (fuzz/corpus/<target>/), the generated ones
# (build-fuzz/seeds/<target>/) and what earlier runs found
# (build-fuzz/corpus/<target>/). Fails when any target crashes, leaks, runs
# out of memory or time on one input; the input is kept under
# build-fuzz/crashes/ and the output under build-fuzz/logs/.
#
# Usage: scripts/fuzz.sh [seconds per target] [target...]
# FUZZ_FLAGS adds libFuzzer options, e.g. FUZZ_FLAGS="-jobs=2 -workers=2".
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target] [target...]" >&2
  exit 2
fi

if ! command -v clang++-16 >/dev/null || [[ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]]; then
  echo "installing clang-16 and its sanitizer runtimes"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends clang-16 libclang-rt-16-dev
fi

build=build-fuzz
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTARNOVAL_FUZZ=ON -DBUILD_TESTING=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

rm -rf "$build/seeds"
python3 fuzz/make_seeds.py "$build/seeds"
mkdir -p "$build/crashes" "$build/logs" "$build/tmp"

# Readers that take a path get their scratch folders here.
export TMPDIR=$PWD/$build/tmp
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=()
printf '%-16s %12s %8s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  bin=$build/fuzz/$t
  if [[ ! -x $bin ]]; then
    echo "no fuzz target $t" >&2
    exit 2
  fi
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  seeds=()
  for d in "fuzz/corpus/$t" "$build/seeds/$t"; do
    if [[ -d $d ]]; then seeds+=("$d"); fi
  done
  log=$build/logs/$t.log
  status=0
  # shellcheck disable=SC2086  # FUZZ_FLAGS is a list of options
  "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t-" ${FUZZ_FLAGS:-} "$corpus" "${seeds[@]}" \
    >"$log" 2>&1 || status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s += $2} END {print s + 0}')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | awk '{s += $2} END {print s + 0}')
  if ((status == 0)); then
    result=ok
  else
    result="FAILED (exit $status, see $log)"
    failed+=("$t")
    grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY|fuzz property broken|.*runtime error)' "$log" |
      sed 's/^/    /' || true
  fi
  printf '%-16s %12s %8s  %s\n' "$t" "$execs" "$rate" "$result"
done
rm -rf "$build/tmp"

if ((${#failed[@]} > 0)); then
  echo "fuzzing found problems in: ${failed[*]} (inputs under $build/crashes/)" >&2
  exit 1
fi
echo "fuzzing passed"
