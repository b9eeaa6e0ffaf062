#!/usr/bin/env bash
# pelgar-machine loads an adapter driver named by its manifest on the USB
# driver's child device, the audio engine lists its endpoints by the
# manifest's names, and everything unloads cleanly.
set -u
machine=$1
usb_drivers=$2
adapter_drivers=$3
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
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
"$machine" --manifest "$state/manifest.toml" --drivers "$usb_drivers" --drivers "$adapter_drivers" \
  --state "$state/machine" --socket "$state/machine.sock" --run-for 1 >"$out" 2>&1
status=$?
cat "$out"
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q 'audio endpoint 1 arrived: render "Test Speakers" (Wave)' "$out" || { echo "no render endpoint"; exit 1; }
grep -q 'audio endpoint 2 arrived: capture "Test Line In" (Wave)' "$out" || { echo "no capture endpoint"; exit 1; }
grep -q 'audio endpoint 1 withdrawn' "$out" || { echo "endpoint not withdrawn at shutdown"; exit 1; }
grep -q "stopped cleanly" "$out" || { echo "not stopped cleanly"; exit 1; }
