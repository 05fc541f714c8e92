#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-fuzz and runs each over its corpus. Any crash, leak, sanitizer report or input slower
# than the timeout fails the run; the input that did it is left in build-fuzz/fuzz/artifacts/.
#
#   scripts/fuzz.sh                      every target for 10 minutes, one after the other
#   scripts/fuzz.sh -t 30                every target for 30 seconds (what CI runs)
#   scripts/fuzz.sh -t 3600 -j 2 fuzz_host_frames fuzz_container
#
# New inputs that reach new code are kept in build-fuzz/fuzz/corpus/TARGET, never in the
# tree; fuzz/corpora/TARGET holds the seeds and the regression inputs of every fault found.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=1
while getopts "t:j:h" option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all=(fuzz_host_frames fuzz_instrument_frames fuzz_container fuzz_cab_description fuzz_identification
     fuzz_hardware_ids)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

build=build-fuzz
echo "== build (fuzz targets, clang)"
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="$(command -v clang)" -DCMAKE_CXX_COMPILER="$(command -v clang++)" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_FUZZERS=ON -DOSTREL_BUILD_TESTS=OFF \
      -DOSTREL_BUILD_BENCHMARKS=OFF -DOSTREL_WERROR=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# The largest input each target is given: a few frames' worth, a small container, a page of
# description, one device's answers.
max_len() {
  case $1 in
    fuzz_instrument_frames) echo 16384 ;;
    fuzz_container) echo 8192 ;;
    fuzz_host_frames) echo 4096 ;;
    fuzz_cab_description) echo 4096 ;;
    *) echo 2048 ;;
  esac
}

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

run() {
  local target=$1 corpus="$build/fuzz/corpus/$1" log="$build/fuzz/$1.log"
  mkdir -p "$corpus" "$build/fuzz/artifacts"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$target")"
                 -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$target-")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  if "$build/fuzz/$target" "${options[@]}" "$corpus" "fuzz/corpora/$target" >"$log" 2>&1; then
    echo "-- $target: no finding in ${seconds} s: $(grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -1)"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr '\n' ' '
    echo
  else
    echo "-- $target: FAILED (log: $log)"
    grep -E 'ERROR|SUMMARY|Test unit written|runtime error' "$log" | head -20
    return 1
  fi
}

echo "== fuzzing ${targets[*]} for ${seconds} s each, $parallel at a time"
failed=0
running=0
for target in "${targets[@]}"; do
  run "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || { echo "fuzzing found a fault" >&2; exit 1; }
