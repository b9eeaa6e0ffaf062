#!/usr/bin/env python3
"""Writes seeds for driver_commands_fuzz: whole command sequences a client
really sends (settings read, changed and applied; the status block mapped;
ASIO shared memory, events and channels; the WDM rate bracket), encoded the
way DriverCommandsFuzz.cpp decodes its input with FuzzedDataProvider.

    python3 fuzz/DriverCommandSeeds.py fuzz/corpus/driver_commands_fuzz

FuzzedDataProvider takes ConsumeBytes from the front of the input and every
integer from the back, the last byte first (most significant first). Each
command below mirrors Session::SendOne: family, command, the reserved-word
choice, fields, the settings-record choice, the control code and length
choices. Keep the two in step when SendOne changes."""

import struct
import sys
from pathlib import Path

RECORD_SIZE = 776


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # in the order they are consumed

    def integral(self, value, low, high):
        span = high - low
        v = value - low
        assert 0 <= v <= span
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        # Read most significant first.
        for i in reversed(range(count)):
            self.back.append((v >> (8 * i)) & 0xFF)

    def boolean(self, value):
        self.integral(1 if value else 0, 0, 255)

    def u32(self, value):
        self.integral(value, 0, 0xFFFFFFFF)

    def raw(self, data):
        self.front += data

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


# Field kinds of SendOne.
def u32_field(offset, value):
    return ("u32", offset, value)


def small_field(offset, value):  # 0..64
    return ("small", offset, value)


def scratch_address(offset, plus=0):
    return ("scratch", offset, plus)


def settings_address(offset):
    return ("settings", offset, 0)


def event_field(offset, which):
    return ("event", offset, which)


def command(inp, family, cmd, fields=(), record=None, wdm=False):
    inp.integral(family, 0, 4)
    inp.integral(cmd, 0, 22)
    inp.integral(1, 0, 15)  # no reserved word
    inp.integral(len(fields), 0, 6)
    for kind, offset, value in fields:
        inp.integral(offset // 4, 3, 31)
        if kind == "u32":
            inp.integral(0, 0, 3)
            inp.u32(value)
        elif kind == "small":
            inp.integral(3, 0, 3)
            inp.integral(value, 0, 64)
        else:
            assert offset % 8 == 0
            inp.integral(1, 0, 3)
            if kind == "event":
                inp.boolean(False)  # an event, not an address
                inp.boolean(True)  # one of the process's own
                inp.integral(value, 0, 1)
            else:
                inp.boolean(True)  # an address
                if kind == "settings":
                    inp.integral(0, 0, 4)
                else:
                    inp.integral(1, 0, 4)
                    inp.integral(value, 0, 8191)
    if record is None:
        inp.boolean(False)
    else:
        inp.boolean(True)
        inp.integral(len(record), 0, RECORD_SIZE)
        inp.raw(record)
        inp.integral(0, 0, RECORD_SIZE - len(record))
    if wdm:
        inp.integral(0, 0, 15)
        inp.boolean(True)  # IOCTL_WDM_COMMAND
    else:
        inp.integral(1, 0, 15)
    inp.integral(1, 0, 15)  # the block's own length


def settings_record(rate=44100, frames=128, transfers=4, fold34=1, routes=()):
    r = bytearray(RECORD_SIZE)
    struct.pack_into("<III", r, 0, rate, frames, transfers)
    for unit, (mute, left, right) in enumerate([(0, -512, -512), (1, 0, 0), (0, -1536, -1536)]):
        struct.pack_into("<Iiii", r, 16 + 16 * unit, mute, 0, left, right)
    struct.pack_into("<I", r, 64, 1)
    struct.pack_into("<II", r, 84, fold34, 0)
    for group, channel, entry in routes:
        struct.pack_into("<7i", r, 104 + (group * 6 + channel) * 28, *entry)
    return bytes(r)


GENERAL, ASIO, MIXER = 1, 2, 3


def settings_round_trip():
    i = Input()
    command(i, GENERAL, 1, [u32_field(12, 0xFFFFFFFF), u32_field(16, 0xFFFFFFFF)])  # Probe
    command(i, MIXER, 1, record=b"")  # GetSettings into the caller's record
    command(i, MIXER, 2, record=settings_record(routes=[(3, 0, (1, 0, 2, 0, 0, 1, 0)),
                                                        (2, 0, (0, 1, 0, 0, 0, 0, 0))]))
    command(i, MIXER, 1, record=b"")
    command(i, MIXER, 10, [small_field(48, 2), u32_field(52, 0xFFFFFFFF)])  # QueryStreams
    command(i, MIXER, 9, record=settings_record(rate=48000, frames=256, transfers=3, fold34=0))
    return i.bytes()


def status_block_and_period():
    i = Input()
    command(i, MIXER, 3, [small_field(12, 1)])  # map the status block
    command(i, MIXER, 4, [u32_field(40, 128)])  # SetBufferSize
    command(i, MIXER, 5)  # GetBufferSize
    command(i, MIXER, 7, [event_field(80, 1)])  # change event
    command(i, MIXER, 16, [event_field(80, 0)])  # shutdown event
    command(i, MIXER, 2, record=settings_record(frames=64))
    command(i, MIXER, 21)  # StopEngine
    return i.bytes()


def asio_client():
    i = Input()
    command(i, GENERAL, 6)  # channel counts
    command(i, ASIO, 5, [u32_field(68, 65536), scratch_address(72), small_field(104, 1)])  # shared memory
    command(i, ASIO, 5, [u32_field(68, 8192), scratch_address(72, 8), small_field(104, 2)])
    command(i, ASIO, 1, [event_field(16, 0)])  # the period event
    command(i, ASIO, 14, [small_field(12, 1)])  # the status block, ASIO's way
    command(i, ASIO, 2, [u32_field(28, 48000)])
    command(i, ASIO, 7, [small_field(88, 3), small_field(92, 3), small_field(64, 1)])  # start channels 0, 1
    command(i, ASIO, 8, [small_field(64, 1)])  # kick
    command(i, ASIO, 9)  # alive?
    command(i, ASIO, 11)  # latch
    command(i, ASIO, 7, [small_field(88, 3), small_field(92, 3), small_field(64, 0)])  # stop
    return i.bytes()


def wdm_rate_bracket():
    i = Input()
    command(i, GENERAL, 15, [u32_field(68, 44100), u32_field(72, 48000)], wdm=True)  # new, old rate
    command(i, MIXER, 2, record=settings_record(rate=44100))
    command(i, GENERAL, 16, [u32_field(68, 44100)], wdm=True)
    command(i, MIXER, 1, record=b"")
    return i.bytes()


SEEDS = {
    "sequence_settings_round_trip": settings_round_trip,
    "sequence_status_block_and_period": status_block_and_period,
    "sequence_asio_client": asio_client,
    "sequence_wdm_rate_bracket": wdm_rate_bracket,
}

if __name__ == "__main__":
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/driver_commands_fuzz")
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in SEEDS.items():
        data = make()
        (folder / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")
