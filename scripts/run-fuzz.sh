#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, coverage) in build/fuzz
# and runs each for the given number of seconds, all targets side by side
# (one process each, so the run takes the seconds once, not once a target).
# Seeds are written afresh by the project's own code, beside libtiff's test
# images and the saved regression inputs; the grown corpus stays in
# build/fuzz/corpus between runs. Any crash, leak, timeout or broken
# property fails the run and leaves its input in build/fuzz/crashes/<target>;
# build/fuzz/<target>.summary keeps the figures of the last run.
#
# usage: run-fuzz.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: $0 SECONDS [TARGET...]}
shift
targets=${*:-probe read roundtrip}
jobs=${JOBS:-4}
root=$PWD
out=$root/build/fuzz
images=$root/build/fetch/libtiff-src/test/images

bash scripts/setup-deps.sh fuzz
if [ ! -f "$out/cmake/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$out/cmake" -DPIXL_FUZZ=ON -DPIXL_BUILD_TESTS=OFF \
    -DPIXL_OUTPUT_DIR="$out" -DPIXL_FETCH_DIR="$root/build/fetch" >"$out.configure.log" 2>&1 ||
    { cat "$out.configure.log"; exit 1; }
fi
cmake --build "$out/cmake" -j "$jobs" >/dev/null

# The allocator returns NULL instead of aborting, as the package expects;
# an input that needs more than the RSS limit is reported as a failure.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rss_mb=2048

# Seeds first, one target after the other: they take a moment, and no
# target may start on a half-written seed folder.
for t in $targets; do
  mkdir -p "$out/corpus/$t" "$out/crashes/$t"
  rm -rf "$out/seeds/$t" && mkdir -p "$out/seeds/$t"
  rm -f "$out/$t.summary"
  "$out/cmake/fuzz/fuzz_seeds" "$t" "$out/seeds/$t" "$images" >/dev/null
done

# A run stopped from outside (Ctrl-C, CI's time limit) takes its fuzzers
# with it: started in the background they ignore the terminal's interrupt.
declare -A pid
stop_fuzzers() { for t in "${!pid[@]}"; do kill "${pid[$t]}" 2>/dev/null || true; done; }
trap 'stop_fuzzers; exit 130' INT TERM HUP
start=$(date +%s)
for t in $targets; do
  dirs=("$out/corpus/$t" "$out/seeds/$t")
  [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
  # The read target takes inputs up to a megabyte: streams of many scans
  # and small files claiming huge images need room.
  case $t in probe) max_len=12288 ;; roundtrip) max_len=4096 ;; *) max_len=1048576 ;; esac
  "$out/cmake/fuzz/${t}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=$rss_mb -timeout=20 \
    -max_len=$max_len -print_final_stats=1 -artifact_prefix="$out/crashes/$t/" "${dirs[@]}" \
    >"$out/$t.log" 2>&1 &
  pid[$t]=$!
done

status=0
for t in $targets; do
  rc=0
  wait "${pid[$t]}" || rc=$?
  unset "pid[$t]"
  log=$out/$t.log
  # libFuzzer's own count of its time; a run that broke off has none, and
  # then the time until it was seen to end stands in.
  elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  [ -n "$elapsed" ] || elapsed="at most $(($(date +%s) - start))"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  corpus=$(find "$out/corpus/$t" -type f | wc -l)
  line="$t: ${execs:-0} executions in ${elapsed} s (${rate:-0}/s), corpus $corpus files, rss limit ${rss_mb} MB"
  if [ "$rc" -ne 0 ]; then
    line="$line: FAILED (exit $rc), see $log and $out/crashes/$t"
    grep -E "pixl fuzz:|ERROR:|SUMMARY:" "$log" | head -5 >&2 || true
    status=1
  fi
  echo "$line" | tee "$out/$t.summary"
done
trap - INT TERM HUP
exit $status
