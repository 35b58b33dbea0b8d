#!/usr/bin/env python3
"""Writes the seed volume starts of fuzz_volumeprobe into fuzz/corpus/fuzz_volumeprobe/.

Each seed ends after its last descriptor; the harness pads the probe's pieces with zeros."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_volumeprobe")
BLOCK = 2048


def volume(blocks):
    return bytearray(blocks * BLOCK)


def pvd(v, block, size, kind=1):
    b = block * BLOCK
    v[b] = kind
    v[b + 1:b + 6] = b"CD001"
    v[b + 6] = 1
    v[b + 80:b + 88] = struct.pack("<I", size) + struct.pack(">I", size)


def vrs(v, block, ident):
    b = block * BLOCK
    v[b + 1:b + 6] = ident
    v[b + 6] = 1


def udf_pvd(v, block, charset=b"OSTA", version=2):
    b = block * BLOCK
    v[b:b + 4] = struct.pack("<HH", 1, version)
    v[b + 200] = 0
    v[b + 201:b + 205] = charset


def partition(v, block, ident=b"+NSR02", start=257, length=1000):
    b = block * BLOCK
    v[b:b + 4] = struct.pack("<HH", 5, 2)
    v[b + 25:b + 31] = ident
    v[b + 188:b + 196] = struct.pack("<II", start, length)


def seeds():
    v = volume(17)
    pvd(v, 16, 2048)
    yield "iso9660", v

    v = volume(40)
    pvd(v, 16, 300)
    vrs(v, 17, b"BEA01")
    vrs(v, 18, b"NSR02")
    vrs(v, 19, b"TEA01")
    udf_pvd(v, 32)
    partition(v, 35)
    yield "iso9660-and-udf", v

    v = volume(36)
    vrs(v, 16, b"BEA01")
    vrs(v, 17, b"NSR02")
    vrs(v, 18, b"TEA01")
    udf_pvd(v, 32, b"osta")
    partition(v, 35, b"+nSr02")
    yield "udf-only", v

    v = volume(41)
    udf_pvd(v, 33)
    partition(v, 40, start=0xFFFFFFFF, length=2)
    yield "udf-piece2-wrapping-sum", v

    v = volume(36)
    udf_pvd(v, 32, version=3)
    partition(v, 35, b"+NSR03")
    yield "udf-2.00", v

    v = volume(33)
    partition(v, 31)
    pvd(v, 32, 5)
    yield "piece-edges", v

    v = volume(71)
    pvd(v, 70, 99)
    yield "iso9660-beyond-probe", v

    v = bytearray(3000)
    v[1:6] = b"CD001"
    v[2048 + 25:2048 + 31] = b"+NSR02"
    yield "part-block", v

    yield "empty", bytearray()


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes(data))


if __name__ == "__main__":
    main()
