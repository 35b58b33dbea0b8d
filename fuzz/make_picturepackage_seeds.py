#!/usr/bin/env python3
"""Writes the seed packages of fuzz_picturepackage into fuzz/corpus/fuzz_picturepackage/."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_picturepackage")


def utf16(text, units):
    raw = text.encode("utf-16-le")[: units * 2]
    return raw + b"\0" * (units * 2 - len(raw))


def slot(start, end, name):
    return utf16(str(start), 8) + utf16(str(end), 8) + utf16(name, 112)


def id_row(ids):
    row = b""
    for p, ch in enumerate(ids.encode()):
        k = 0x31 + 7 * p
        row += bytes([k, (ch - k) % 256 if k & 1 else (ch + k) % 256])
    return row


def package(entries, header_at=None, entry_count=None, ids=(), data=b""):
    slots = max([2048 + 256 if header_at == 2048 else 0, 3840 + 256 if header_at == 3840 else 0,
                 (len(entries) + (1 if len(entries) > 15 else 0)) * 256, 16 * 256])
    body = bytearray(slots)
    for i, (start, end, name) in enumerate(entries):
        at = (i if i < 15 else i + 1) * 256
        body[at:at + 256] = slot(start + slots, end + slots, name) if isinstance(start, int) else slot(start, end, name)
    if header_at is not None:
        count = len(entries) if entry_count is None else entry_count
        body[header_at:header_at + 16] = b"PIC " + struct.pack("bB", count, len(ids)) + b"\0" * 10
        base = 2048 if count <= 8 else 3840
        for j, row in enumerate(ids[:15]):
            body[base + 16 + 16 * j:base + 32 + 16 * j] = id_row(row)
    return bytes(body) + data


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "three_entries_two_ids": package([(0, 5, "Lang0409.dat"), (5, 9, "icon.ico"), (9, 9, "empty")],
                                         header_at=2048, ids=["4B561234", "0951168A"], data=b"helloicon"),
        "twenty_entries": package([(i, i + 1, "f%d.png" % i) for i in range(20)], header_at=3840,
                                  ids=["AAAABBBB"] * 16, data=bytes(range(20))),
        "no_header": package([(0, 3, "about.jpg")], data=b"jpg"),
        "negative_count": package([(0, 3, "x")], header_at=2048, entry_count=-1, ids=["12345678"], data=b"abc"),
        "hostile_names": package([(0, 2, "../up"), (0, 2, "a/b"), (0, 2, "C:x"), (0, 2, "/abs"), (0, 2, "..\\w")],
                                 header_at=2048, data=b"zz"),
        "bad_offsets": package([("-1", "5", "neg"), ("9", "2", "back"), ("0", "99999999", "far"), ("1x", "2", "hex")],
                               header_at=2048),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
