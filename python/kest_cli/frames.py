"""The containers that separately compressed segments are joined in: what
the module's own stream of a segment has around its deflate data, how the
segments' check values combine, and the frame the command writes around the
whole."""
from __future__ import annotations

import struct
from typing import Callable

import kest
from kest_gzip.segments import adler32_combine, crc32_combine, gzip_trailer


class Frame:
    """One container. module_format is the module's format that a segment
    is compressed in (so the encoder takes the check value as it goes); its
    stream of a segment is head_bytes of header, the deflate data, then
    tail_bytes of trailer, whose check value check_of reads. combine joins
    two check values, start is that of no data, and end(check, size) is
    the trailer of the whole."""

    def __init__(self, name: str, module_format: int, tail_bytes: int, check_of: Callable[[bytes], int],
                 combine: Callable[[int, int, int], int], start: int,
                 end: Callable[[int, int], bytes]) -> None:
        self.name = name
        self.module_format = module_format
        self.tail_bytes = tail_bytes
        self.check_of = check_of
        self.combine = combine
        self.start = start
        self.end = end


GZIP = Frame("gzip", kest.KEST_FMT_GZIP, 8, lambda tail: struct.unpack("<I", tail[-8:-4])[0],
             crc32_combine, 0, gzip_trailer)
ZLIB = Frame("zlib", kest.KEST_FMT_ZLIB, 4, lambda tail: struct.unpack(">I", tail[-4:])[0],
             adler32_combine, 1, lambda check, size: struct.pack(">I", check))
RAW = Frame("raw", kest.KEST_FMT_DEFLATE, 0, lambda tail: 0, lambda a, b, n: 0, 0, lambda check, size: b"")

BY_NAME = {f.name: f for f in (GZIP, ZLIB, RAW)}
