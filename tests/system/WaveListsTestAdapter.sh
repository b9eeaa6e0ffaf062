#!/usr/bin/env bash
# pelgar-wave -l against pelgar-machine running the port class test adapter
# on the USB driver's child device: both endpoints listed by the manifest's
# names, and the machine stops cleanly after a client used the wave API.
# (On the child the test adapter gets no periods, so nothing plays here.)
set -u
machine=$1
usb_drivers=$2
adapter_drivers=$3
wave=$4
state=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$state"' EXIT
cat >"$state/manifest.toml" <<'TOML'
[[driver]]
service = "pelGaroToneDrv"
module = "pelGaroToneDrv.so"
hardware_ids = ['USB\VID_5A45&PID_0160']

[[driver]]
service = "testadapter"
module = "test_adapter.so"
hardware_ids = ['ZEL\PELGAROTONE_01']

[[endpoint]]
pin_name = "{0C6F2A11-7D35-4E2B-8A90-1F2E3D4C5B61}"
display_name = "Test Speakers"

[[endpoint]]
pin_name = "{0C6F2A12-7D35-4E2B-8A90-1F2E3D4C5B61}"
display_name = "Test Line In"
TOML
out="$state/out"
socket="$state/run/machine.sock"
"$machine" --manifest "$state/manifest.toml" --drivers "$usb_drivers" --drivers "$adapter_drivers" \
  --state "$state/machine" --socket "$socket" >"$out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  grep -q 'audio endpoint 2 arrived' "$out" && grep -q 'running' "$out" && break
  sleep 0.1
done
fail() { echo "$1"; echo "--- machine:"; cat "$out"; exit 1; }
grep -q 'audio endpoint 2 arrived' "$out" || fail "the test adapter's endpoints did not arrive"

list=$("$wave" --socket "$socket" -l 2>&1); status=$?
echo "$list"
[ "$status" -eq 0 ] || fail "pelgar-wave -l: exit $status"
grep -qx '0: Test Speakers (2 channels, 48000 Hz)' <<<"$list" || fail "no render endpoint listed"
grep -qx '0: Test Line In (2 channels, 48000 Hz)' <<<"$list" || fail "no capture endpoint listed"

kill -INT "$pid"
wait "$pid"; status=$?
pid=
cat "$out"
[ "$status" -eq 0 ] || fail "machine exit status $status"
grep -q "stopped cleanly" "$out" || fail "not stopped cleanly"
