#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds one build tree
# (only the targets in $BUILD_TARGETS when it is set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=${PELGAR_JOBS:-2}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@"
fi
targets=()
[ -n "${BUILD_TARGETS:-}" ] && targets=(--target $BUILD_TARGETS)
cmake --build "$dir" -j "$jobs" "${targets[@]}"
