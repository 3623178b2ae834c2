"""GZIDX version 1, the index file that indexed_gzip and rapidgzip read
with import_index, for indexes without windows.

Layout (native byte order, as those tools write it): the magic "GZIDX",
version (u8), flags (u8), compressed size (u64), uncompressed size (u64),
point spacing (u32), window size (u32), number of points (u32); then per
point: compressed offset (u64), uncompressed offset (u64), bits (u8), and,
from version 1 on, whether a window follows (u8); then the windows of the
points that have one. kest's points are byte-aligned and need no window,
so an index here is 35 bytes plus 18 per point, and loads() refuses bit
offsets and windows: a reader cannot resume inside a byte or before the
last 32 KiB of output without them."""
from __future__ import annotations

import struct

from .index import Index

MAGIC = b"GZIDX"
VERSION = 1
# The window size field: rapidgzip refuses any other value.
WINDOW_SIZE = 32768
# The spacing written when the points give none smaller (kest's segment
# size); rapidgzip wants at least the window size.
_DEFAULT_SPACING = 4 << 20

_HEAD = struct.Struct("=5sBBQQIII")
_POINT_V1 = struct.Struct("=QQBB")
_POINT_V0 = struct.Struct("=QQB")


def dumps(index: Index) -> bytes:
    """The GZIDX bytes of an index of deflate resume points."""
    if not isinstance(index, Index):
        raise TypeError("dumps() takes an Index")
    if index.members:
        raise ValueError("GZIDX holds deflate resume points, not member starts")
    points = index.points
    gaps = [b[1] - a[1] for a, b in zip(points, points[1:])]
    spacing = max(WINDOW_SIZE, min(gaps, default=_DEFAULT_SPACING))
    if spacing >= 1 << 32:
        spacing = _DEFAULT_SPACING
    if len(points) >= 1 << 32:
        raise ValueError("too many points for GZIDX")
    out = [_HEAD.pack(MAGIC, VERSION, 0, index.compressed_size, index.uncompressed_size,
                      spacing, WINDOW_SIZE, len(points))]
    out.extend(_POINT_V1.pack(c, u, 0, 0) for c, u in points)
    return b"".join(out)


def loads(data: bytes) -> Index:
    """An Index from GZIDX bytes (version 0 or 1). ValueError for anything
    that is not a complete, consistent, window-less, byte-aligned index;
    nothing is allocated before the length of data is known to hold every
    point."""
    data = bytes(data)
    if len(data) < _HEAD.size:
        raise ValueError("not a GZIDX index: too short")
    magic, version, _flags, csize, usize, _spacing, window, count = _HEAD.unpack_from(data)
    if magic != MAGIC:
        raise ValueError("not a GZIDX index")
    if version > VERSION:
        raise ValueError(f"GZIDX version {version} is not supported")
    point = _POINT_V1 if version >= 1 else _POINT_V0
    end = _HEAD.size + count * point.size
    if len(data) < end:
        raise ValueError("GZIDX index is truncated")
    if count and window != WINDOW_SIZE:
        raise ValueError(f"GZIDX window size {window} is not {WINDOW_SIZE}")
    points = []
    for i, fields in enumerate(point.iter_unpack(memoryview(data)[_HEAD.size:end])):
        c, u, bits = fields[:3]
        # Version 0 gives every point but the first a window.
        has_window = fields[3] if version >= 1 else i > 0
        if has_window:
            raise ValueError("GZIDX point with a window: only window-less points can be used")
        if bits:
            raise ValueError("GZIDX point at a bit offset: it needs bit priming")
        points.append((c, u))
    if len(data) > end:
        raise ValueError("GZIDX index has trailing bytes")
    return Index(csize, usize, tuple(points))
