#!/usr/bin/env bash
# pelgar-machine boots, reports its drivers, and stops cleanly on SIGINT and
# on SIGTERM (exit status 0, "stopped cleanly").
set -u
machine=$1
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
for signal in INT TERM; do
  out="$state/out-$signal"
  "$machine" --state "$state/machine" --socket "$state/machine.sock" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "running;" "$out" && break
    sleep 0.05
  done
  kill -"$signal" "$pid"
  wait "$pid"
  status=$?
  cat "$out"
  [ "$status" -eq 0 ] || { echo "exit status $status after SIG$signal"; exit 1; }
  grep -q "stopping on" "$out" || { echo "no stop message after SIG$signal"; exit 1; }
  grep -q "stopped cleanly" "$out" || { echo "not stopped cleanly after SIG$signal"; exit 1; }
  grep -q "driver pelGaroToneDrv (USB" "$out" || { echo "drivers not reported"; exit 1; }
done
