#!/usr/bin/env python3
"""Writes the seed drives of fuzz_drivelayout into fuzz/corpus/fuzz_drivelayout/.

A seed is the status block, the handshake level, ten slider bytes, the information
sector, settings record 5 and the first sectors of the CD area (a disc's volume
descriptors)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_drivelayout")
STEP = 262144  # 128 MiB in sectors


def entry(start, length, kind, extra=b""):
    return struct.pack(">II", start, length) + bytes([kind]) + extra.ljust(7, b"\0")


def seed(total, unit, entries, fixed=b"", caching=False, level=1, sliders=bytes(10), disc_label=b"SEED DISC"):
    status = struct.pack(">III", total - 1, 0, unit)
    info = bytearray(512)
    info[0:4] = b"P.M."
    lowest = min(e[0] for e in entries) if entries else total
    info[4:8] = struct.pack(">I", total - lowest)
    info[9] = len(entries)
    for i, e in enumerate(entries):
        info[16 * (i + 1):16 * (i + 2)] = entry(*e)
    record = bytearray(512)
    record[0] = 5
    record[1] = 0xA5
    record[2:13] = b"MULTI MEDIA"
    for i, c in enumerate(fixed):
        record[13 + i] = c
    if caching:
        record[32] = 0x11
    disc = bytearray(2048)
    disc[0] = 1
    disc[1:6] = b"CD001"
    disc[6] = 1
    disc[40:72] = disc_label.ljust(32)
    return status + bytes([level]) + sliders + bytes(info) + bytes(record) + bytes(disc)


def main():
    os.makedirs(OUT, exist_ok=True)
    small, unit = 4 << 21, 8192
    settings = (small - 2 * unit, unit, 5)
    seeds = {
        "cd-and-public": seed(small, unit, [settings, (small - 2 * unit - 1474560, 1474560, 1, bytes([1, 0]))],
                              sliders=bytes([2, 0, 200, 1, 1, 1, 0, 0, 0, 0])),
        "fixed-disc-at-zero": seed(small, unit, [settings, (0, 8 * STEP, 1, bytes([2, 1, 1]))], fixed=b"F",
                                   sliders=bytes([3, 0, 50, 2, 2, 3, 1, 0, 0, 2])),
        "six-discs": seed(small, unit, [settings, (0, 12 * STEP, 1, bytes([6 | (2 << 3), 2, 2, 2, 2, 2, 2]))],
                          fixed=b"\0F\0\0\0F", sliders=bytes([1, 0, 0, 2, 2, 2, 2, 2, 2, 0])),
        "caching": seed(64 << 21, 16384, [((64 << 21) - 2 * 16384 - 0x1000000, 0x1000000, 6), ((64 << 21) - 2 * 16384, 16384, 5),
                                          (0, STEP, 3, bytes([0x80]))], caching=True, level=2),
        "every-kind": seed(small, unit, [settings, (small - 3 * unit, unit, 2), (small - 4 * unit, unit, 4),
                                         (small - 5 * unit, unit, 3), (small - 6 * unit, unit, 7),
                                         (small - 6 * unit - STEP, STEP, 1, bytes([1, 1]))]),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
