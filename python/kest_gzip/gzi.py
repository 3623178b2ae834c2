"""BGZF's .gzi index: a little-endian u64 count, then one pair of u64
(compressed offset, uncompressed offset) per block start after the first;
the first block, at (0, 0), is implicit. The file has no sizes, so loads()
takes them from the caller (the reader knows the file)."""
from __future__ import annotations

import struct

from .index import Index

_COUNT = struct.Struct("<Q")
_PAIR = struct.Struct("<QQ")


def dumps(index: Index) -> bytes:
    """The .gzi bytes of an index of member starts (a BGZF file's)."""
    if not isinstance(index, Index):
        raise TypeError("dumps() takes an Index")
    if not index.members:
        raise ValueError(".gzi holds member starts, not deflate resume points")
    points = index.points[1:]  # the first, (0, 0), is implicit
    return _COUNT.pack(len(points)) + b"".join(_PAIR.pack(c, u) for c, u in points)


def load_points(data: bytes) -> tuple[tuple[int, int], ...]:
    """The points of .gzi bytes, the implicit (0, 0) first. ValueError for
    a count that the bytes do not hold exactly; the order is checked by
    Index."""
    data = bytes(data)
    if len(data) < _COUNT.size:
        raise ValueError("not a .gzi index: too short")
    (count,) = _COUNT.unpack_from(data)
    if len(data) != _COUNT.size + count * _PAIR.size:
        raise ValueError(".gzi index is truncated or has trailing bytes")
    return ((0, 0),) + tuple(_PAIR.iter_unpack(memoryview(data)[_COUNT.size:]))


def loads(data: bytes, *, compressed_size: int, uncompressed_size: int) -> Index:
    """An Index of member starts from .gzi bytes and the sizes of the file
    they index."""
    return Index(compressed_size, uncompressed_size, load_points(data), members=True)
