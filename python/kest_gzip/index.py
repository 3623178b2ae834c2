"""The access points of a gzip file: where inflating can start afresh.

A point is a pair (compressed offset, uncompressed offset). In a file that
kest wrote, every segment starts on a byte boundary and no match reaches
back into an earlier segment, so raw inflating can begin at a segment start
with an empty window: one point per segment start, the first just after
the gzip header. In a BGZF file every block is a gzip member of its own,
and its points are where the members begin (``members=True``).
"""
from __future__ import annotations

import dataclasses
import operator

# Deflate never gives more than 1032 bytes for one byte of input (a length
# 258 match in under two bits, plus the code's slack); an index that claims
# more for a stretch of the file is not one of this file.
MAX_RATIO = 1032
# ...plus this much for the smallest stretches (a header, an empty block).
_SLACK = 1 << 16


@dataclasses.dataclass(frozen=True)
class Index:
    """compressed_size: the file's size in bytes; uncompressed_size: the
    size of what it holds; points: one (compressed_offset,
    uncompressed_offset) per place where inflating can start, in increasing
    order. members: False when a point is inside a deflate stream on a byte
    boundary at a block boundary (a kest segment start); True when a point
    is where a gzip member begins (a BGZF block).

    Built from untrusted bytes, it checks itself: ValueError unless the
    points are ints that increase strictly in compressed offset, never
    decrease in uncompressed offset, lie inside the file, and claim no more
    data for any stretch than deflate can produce from it. The first point
    is at uncompressed offset 0 (and, for members, at the file's start)."""

    compressed_size: int
    uncompressed_size: int
    points: tuple[tuple[int, int], ...]
    members: bool = False

    def __post_init__(self) -> None:
        csize = _count(self.compressed_size, "compressed_size")
        usize = _count(self.uncompressed_size, "uncompressed_size")
        points = tuple(self.points)
        if not points:
            raise ValueError("an index needs at least one point")
        last_c, last_u = -1, 0
        checked = []
        for point in points:
            if not isinstance(point, tuple) or len(point) != 2:
                raise ValueError("each point is a pair (compressed_offset, uncompressed_offset)")
            c = _count(point[0], "a compressed offset")
            u = _count(point[1], "an uncompressed offset")
            if c <= last_c or u < last_u:
                raise ValueError("index points do not increase")
            if last_c >= 0 and u - last_u > MAX_RATIO * (c - last_c) + _SLACK:
                raise ValueError("index points claim more data than the file can hold")
            last_c, last_u = c, u
            checked.append((c, u))
        if checked[0][1] != 0 or (self.members and checked[0][0] != 0):
            raise ValueError("an index starts at the start of the data")
        if last_c >= csize or last_u > usize:
            raise ValueError("index points lie outside the file")
        if usize - last_u > MAX_RATIO * (csize - last_c) + _SLACK:
            raise ValueError("index claims more data than the file can hold")
        object.__setattr__(self, "points", tuple(checked))
        object.__setattr__(self, "members", bool(self.members))

    def find(self, offset: int) -> int:
        """The number of the last point at or before uncompressed offset."""
        lo, hi = 0, len(self.points)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.points[mid][1] <= offset:
                lo = mid
            else:
                hi = mid
        return lo


def _count(value: object, what: str) -> int:
    """A non-negative int (bool is refused: it is no offset)."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int")
    try:
        n = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an int") from None
    if n < 0:
        raise ValueError(f"{what} must not be negative")
    return n
