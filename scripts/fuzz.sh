#!/usr/bin/env bash
# Builds the fuzz tree (clang, libFuzzer, address + undefined sanitizers) and
# runs every fuzz target for a bounded time, seeded with its corpus in
# tests/fuzz/corpus/<target>/. The corpus in the tree is only read; what a run
# finds goes to a scratch folder, and an input that crashes, trips a
# sanitizer or hangs is kept there and named in the output (copy it into the
# target's corpus folder with the fix).
#   scripts/fuzz.sh [BUILD_DIR]      FUZZ_SECONDS (default 30) per target,
#                                    FUZZ_TARGETS (default: all) to pick some
# Prints one line per target: runs, runs per second, findings. Exit code 1
# when a target found anything or the build failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}

if ! CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DORVANE_FUZZ=ON \
    -DORVANE_BUILD_SHELL=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null; then
  echo "fuzz: configuring $dir failed"
  exit 1
fi
mapfile -t targets < <(grep -v '^$' "$dir/fuzz-targets.txt")
if [[ -n "${FUZZ_TARGETS:-}" ]]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi
if ! cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}" >"$dir/fuzz-build.log" 2>&1; then
  tail -n 30 "$dir/fuzz-build.log"
  echo "fuzz: building the fuzz targets failed"
  exit 1
fi

scratch=$(mktemp -d /tmp/orvane-fuzz.XXXXXX)
status=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/findings"
  log="$scratch/$t/log.txt"
  # -timeout: an input that takes longer counts as a hang. Leak checks stay
  # on for the decoders. The request target runs a whole server in-process,
  # whose connection threads come and go between inputs: the leak checker
  # stops every thread to scan it and has crashed doing so ("Tracer caught
  # signal 11"), and what such a server holds across inputs is no leak.
  leaks=1
  [[ $t == audio_requests ]] && leaks=0
  ASAN_OPTIONS=detect_leaks=$leaks:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 \
    -print_final_stats=1 -artifact_prefix="$scratch/$t/findings/" \
    "$scratch/$t/corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  findings=$(find "$scratch/$t/findings" -type f | wc -l)
  rate=$(( ${runs:-0} / ( ${took:-$seconds} > 0 ? ${took:-$seconds} : 1 ) ))
  echo "fuzz $t: ${runs:-0} runs in ${took:-?} s (${rate}/s), findings: $findings"
  if ((rc != 0 || findings > 0)); then
    status=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|fuzz_.*:)' "$log" | head -5
    find "$scratch/$t/findings" -type f | sed 's/^/  kept: /'
    echo "  log: $log"
  fi
done
if ((status == 0)); then rm -rf "$scratch"; fi
exit $status
