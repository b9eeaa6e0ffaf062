#!/usr/bin/env bash
# Every test: install what is needed, check that the user-mode deliverables'
# sources compile against MinGW-w64's Windows headers, then build and run the
# test suite three ways: a normal build, an address + undefined-behaviour
# sanitizer build of the non-GUI targets, and a thread-sanitizer build of the
# ring and streaming tests (only the programs those tests need); then the libFuzzer targets (clang) run
# for a short while each. The last line is the verdict, "test.sh: passed" or
# "test.sh: failed in PHASE", with the time each phase took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

ctest_args=(--output-on-failure -j "${PELGAR_JOBS:-2}" --timeout 300)
times=()
current=""

verdict() {
  local status=$?
  local summary
  summary=$(IFS=,; echo "${times[*]}")
  summary=${summary//,/, }
  if [ "$status" -eq 0 ] && [ -z "$current" ]; then
    echo "test.sh: passed (${summary}; total $(clock $SECONDS))"
  else
    [ -n "$current" ] && summary="${summary:+$summary, }$current $(clock $((SECONDS - started))) until it failed"
    echo "test.sh: failed in ${current:-setup} (${summary}; total $(clock $SECONDS))"
  fi
}
trap verdict EXIT

clock() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# phase NAME COMMAND...: runs one phase and notes its time.
phase() {
  current=$1
  shift
  started=$SECONDS
  echo "== $current"
  "$@"
  times+=("$current $(clock $((SECONDS - started)))")
  current=""
}

deps() { bash scripts/install-deps.sh; }

# Sources that must also compile, unchanged, against MinGW-w64's Windows
# headers (with our Platform/Asio headers): proof that only Platform/ changes
# on the real platform. One folder a line.
mingw_folders=(
  DeviceAccess
  tests/win32/modules
)
mingw() { bash scripts/mingw-check.sh "${mingw_folders[@]}"; }

normal() {
  bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
  ctest --test-dir build/release "${ctest_args[@]}"
}

asan() {
  bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DPELGAR_SANITIZE=address \
    -DPELGAR_BUILD_PANEL=OFF -DPELGAR_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan "${ctest_args[@]}"
}

# Only the programs of the tests labelled *tsan (the tsan_tests target).
tsan() {
  BUILD_TARGETS=tsan_tests bash scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELGAR_SANITIZE=thread -DPELGAR_BUILD_PANEL=OFF -DPELGAR_BUILD_BENCH=OFF
  ctest --test-dir build/tsan -L tsan "${ctest_args[@]}"
}

# A fixed seed, so that a failure here comes back when the run is repeated.
fuzz() {
  echo "(${PELGAR_FUZZ_SECONDS:-15} s a target)"
  bash scripts/fuzz.sh --seconds "${PELGAR_FUZZ_SECONDS:-15}" -- -seed=1
}

phase dependencies deps
phase "MinGW-w64 headers" mingw
phase normal normal
phase "address+UB sanitizers" asan
phase "thread sanitizer" tsan
phase fuzz fuzz
