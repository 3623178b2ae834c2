"""Finding the blocks of a BGZF file by the BSIZE field of each block's
header (the "BC" extra subfield: the block's total size minus one), with
one small read per block and no inflating."""
from __future__ import annotations

from collections.abc import Callable

from .index import Index

# Every BGZF block header starts so: the magic, deflate, FEXTRA only.
_BLOCK_START = b"\x1f\x8b\x08\x04"
# Blocks are grouped into segments of at least this much output, so that a
# thread's task is worth handing over and a 1 GB file has a few hundred.
GROUP = 1 << 20

PRead = Callable[[int, int], bytes]


def block_at(pread: PRead, pos: int, size: int) -> tuple[int, int] | None:
    """The length and the uncompressed size of the BGZF block at pos, or
    None if no block of the file starts there."""
    head = pread(pos, 12)
    if len(head) < 12 or head[:4] != _BLOCK_START:
        return None
    xlen = head[10] | head[11] << 8
    extra = pread(pos + 12, xlen)
    bsize = None
    at = 0
    while at + 4 <= len(extra):
        slen = extra[at + 2] | extra[at + 3] << 8
        if extra[at:at + 2] == b"BC" and slen == 2 and at + 6 <= len(extra):
            bsize = extra[at + 4] | extra[at + 5] << 8
        at += 4 + slen
    if bsize is None or bsize + 1 < 12 + xlen + 8 or pos + bsize + 1 > size:
        return None
    isize = pread(pos + bsize + 1 - 4, 4)
    return bsize + 1, int.from_bytes(isize, "little")


def size_from(pread: PRead, last: tuple[int, int], size: int) -> int:
    """The uncompressed size of a BGZF file from its last indexed point:
    the sizes of the blocks from there on. ValueError if they do not tile
    the rest of the file."""
    pos, usize = last
    while pos < size:
        block = block_at(pread, pos, size)
        if block is None:
            raise ValueError(".gzi index does not point at BGZF blocks")
        pos += block[0]
        usize += block[1]
    return usize


def scan(pread: PRead, size: int) -> Index | None:
    """An index of member starts for a file that is BGZF blocks from end to
    end, grouped to at least GROUP bytes of output each; None otherwise."""
    points = []
    pos = usize = 0
    last_u = -GROUP
    while pos < size:
        block = block_at(pread, pos, size)
        if block is None:
            return None
        if usize - last_u >= GROUP:
            points.append((pos, usize))
            last_u = usize
        pos += block[0]
        usize += block[1]
    if not points:
        return None
    try:
        return Index(size, usize, tuple(points), members=True)
    except ValueError:
        return None


def coarsen(index: Index) -> Index:
    """An index of member starts with points at least GROUP bytes of
    output apart (a .gzi has one per 64 KiB block)."""
    points = []
    last_u = -GROUP
    for c, u in index.points:
        if u - last_u >= GROUP:
            points.append((c, u))
            last_u = u
    return Index(index.compressed_size, index.uncompressed_size, tuple(points), members=True)
