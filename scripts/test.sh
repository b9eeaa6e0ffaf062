#!/usr/bin/env bash
# Every test: install what is needed, then build and run the test suite three
# ways: a normal build, an address + undefined-behaviour sanitizer build of the
# non-GUI targets, and a thread-sanitizer build of the ring and streaming tests;
# then the libFuzzer targets (clang) run for a short while each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

ctest_args=(--output-on-failure -j "${PELGAR_JOBS:-2}" --timeout 300)

echo "== normal build"
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release "${ctest_args[@]}"

echo "== address and undefined-behaviour sanitizers"
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DPELGAR_SANITIZE=address \
  -DPELGAR_BUILD_PANEL=OFF -DPELGAR_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan "${ctest_args[@]}"

echo "== thread sanitizer (rings and streaming)"
bash scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELGAR_SANITIZE=thread \
  -DPELGAR_BUILD_PANEL=OFF -DPELGAR_BUILD_BENCH=OFF
ctest --test-dir build/tsan -L tsan "${ctest_args[@]}"

echo "== fuzz targets (clang, libFuzzer): ${PELGAR_FUZZ_SECONDS:-15} s each"
# A fixed seed, so that a failure here comes back when the run is repeated.
bash scripts/fuzz.sh --seconds "${PELGAR_FUZZ_SECONDS:-15}" -- -seed=1
