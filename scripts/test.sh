#!/usr/bin/env bash
# Installs what is needed, builds every tree and runs every test:
#   1. address + undefined behaviour sanitizers over the native code,
#   2. the thread sanitizer over the tests labelled "tsan",
#   3. the fuzzers (clang, libFuzzer, address + undefined sanitizers), each
#      for FUZZ_SECONDS (default 30) from its corpus in tests/fuzz/corpus,
#   4. the full build, shell included, tests one at a time; its ctest summary
#      ends the output.
# Exits non-zero when any stage fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh || exit 1

status=0
stage() { echo; echo "=== $*"; }
export CTEST_OUTPUT_ON_FAILURE=1

stage "address and undefined behaviour sanitizers"
if bash scripts/build.sh build-asan -DORVANE_SANITIZE=address -DORVANE_BUILD_SHELL=OFF -DORVANE_BUILD_BENCH=OFF; then
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -LE nosan --timeout 300 -j2 || status=1
else
  status=1
fi

stage "thread sanitizer"
if bash scripts/build.sh build-tsan -DORVANE_SANITIZE=thread -DORVANE_BUILD_SHELL=OFF -DORVANE_BUILD_BENCH=OFF; then
  ctest --test-dir build-tsan -L tsan --timeout 300 -j2 || status=1
else
  status=1
fi

stage "fuzzers"
bash scripts/fuzz.sh build-fuzz || status=1

stage "full build"
# One test at a time: the end-to-end tests start whole programs (audio
# streams with real-time deadlines, windows under a virtual display), and on
# a two-core machine one of them must not take the time another one's
# deadlines were measured against.
if bash scripts/build.sh build; then
  ctest --test-dir build --timeout 300 || status=1
else
  echo "0 passed, 1 failed"
  status=1
fi
exit $status
