#!/usr/bin/env bash
# fuzz.sh [--seconds N] [--jobs N] [TARGET...]: builds the libFuzzer targets
# (fuzz/) with clang into build/fuzz and runs each TARGET (default: all) for
# N seconds (default 20), starting from its committed seeds in
# fuzz/corpus/TARGET and the inputs earlier runs kept in
# build/fuzz/corpus/TARGET. Fails when any target crashes, leaks, times out
# or breaks an invariant; the input that did is kept in build/fuzz/artifacts.
# Further arguments after "--" go to libFuzzer (e.g. -- -max_len=8192).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=20
targets=()
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

dir=build/fuzz
jobs=${PELGAR_JOBS:-2}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DPELGAR_FUZZ=ON \
    -DPELGAR_BUILD_PANEL=OFF -DPELGAR_BUILD_BENCH=OFF
fi
cmake --build "$dir" -j "$jobs" --target fuzz_targets

[ ${#targets[@]} -gt 0 ] || mapfile -t targets < "$dir/fuzz/targets.txt"
mkdir -p "$dir/artifacts"
failed=()
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  binary=$dir/fuzz/$t
  [ -x "$binary" ] || { echo "no fuzz target $t (see $dir/fuzz/targets.txt)"; exit 2; }
  work=$dir/corpus/$t
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  # Per target: driver_commands_fuzz's inputs are whole command sequences
  # (a settings record alone is 776 bytes); libFuzzer's guess from small
  # seeds would keep them short.
  own=()
  case $t in
    driver_commands_fuzz) own=(-max_len=4096) ;;
  esac
  echo "-- $t: ${seconds} s"
  log=$dir/artifacts/$t.log
  # The first folder receives what the run finds; the seeds are only read.
  if "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=120 \
       -artifact_prefix="$dir/artifacts/$t-" -print_final_stats=1 "${own[@]}" "${extra[@]}" \
       "$work" "${seeds[@]}" > "$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | sed 's/^/   /'
  else
    failed+=("$t")
    echo "   FAILED; the end of its log ($log):"
    tail -n 60 "$log" | sed 's/^/   /'
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
