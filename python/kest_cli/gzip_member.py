"""The gzip member that the command writes around kest's raw deflate data:
its header and trailer, the joining of separately compressed segments into
one deflate stream, and the CRC-32 of a whole from the CRC-32s of its parts.

The module's own gzip framing has a fixed header (no name, no time stamp);
the command writes the header gzip users expect, so it frames raw deflate
data itself."""
from __future__ import annotations

import struct
import time

# The first two bytes of every gzip member, then CM = 8 (deflate).
MAGIC = b"\x1f\x8b\x08"
FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16
# XFL 4: the fastest method. OS 3: Unix.
XFL_FAST, OS_UNIX = 4, 3

# An empty non-final stored block once the bits before it are on a byte
# boundary: LEN 0, NLEN 0xFFFF. A reader takes it as a no-op.
_EMPTY_STORED = b"\x00\x00\xff\xff"


def header(name: bytes | None = None, mtime: int = 0) -> bytes:
    """A gzip header with the original name (without its directory) and
    modification time, or neither. A time that does not fit the field's 32
    bits, or lies before 1970, is written as 0: no time stamp."""
    if not 0 <= mtime < 1 << 32:
        mtime = 0
    flags = FNAME if name else 0
    head = MAGIC + struct.pack("<BIBB", flags, mtime, XFL_FAST, OS_UNIX)
    if name:
        # A name is a NUL-terminated string; Unix names hold no NUL.
        head += name + b"\0"
    return head


def trailer(crc: int, size: int) -> bytes:
    return struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF)


def open_end(tail: bytes) -> bytes:
    """Turns the end of a raw deflate stream into the end of a segment that
    more data follows: tail is what flush() returned for a stream that was
    given only compress() calls, and the result ends on a byte boundary
    with no final block.

    Such a flush always ends the stream with one empty final fixed-Huffman
    block, the ten bits 1, 1, 0, 0, 0, 0, 0, 0, 0, 0 (BFINAL, BTYPE 01, the
    end-of-block code), then zero bits up to the byte boundary. So the last
    set bit of tail is BTYPE's first bit and the one just before it is
    BFINAL; everything before BFINAL stays. In place of the final block goes
    an empty non-final stored block: the three header bits 000, zero bits to
    the byte boundary, then 00 00 FF FF. The empty block also brings the
    segment to a byte boundary, so the next segment's data can follow it
    directly."""
    bits = int.from_bytes(tail, "little")
    bfinal = bits.bit_length() - 2
    # The final block and its padding: 10 bits, then fewer than 8.
    if bfinal < 0 or bits >> bfinal != 3 or not 10 <= len(tail) * 8 - bfinal < 18:
        raise ValueError("the stream does not end with an empty final fixed block")
    kept = bits & ((1 << bfinal) - 1)
    return kept.to_bytes((bfinal + 3 + 7) // 8, "little") + _EMPTY_STORED


# CRC-32 of a concatenation. The CRC register after n more zero bytes is a
# linear function of the register before them, over GF(2); a 32 x 32 bit
# matrix holds it, stored as its 32 columns (the image of each bit).

_POLY = 0xEDB88320  # the CRC-32 polynomial, bit-reflected


def _apply(matrix: tuple[int, ...], vector: int) -> int:
    out = 0
    column = 0
    while vector:
        if vector & 1:
            out ^= matrix[column]
        vector >>= 1
        column += 1
    return out


# The matrix of 2^k zero bits is the square of that of 2^(k-1); the first
# is one zero bit: the register shifts right, and the polynomial comes in
# when the bit shifted out is set.
_POWERS = [(_POLY,) + tuple(1 << k for k in range(31))]


def _power(k: int) -> tuple[int, ...]:
    while len(_POWERS) <= k:
        square = _POWERS[-1]
        _POWERS.append(tuple(_apply(square, column) for column in square))
    return _POWERS[k]


def crc32_combine(crc1: int, crc2: int, len2: int) -> int:
    """The CRC-32 of A followed by B, from crc1 of A, crc2 of B and B's
    length in bytes. A CRC-32 is linear in its register once the pre- and
    post-inversions are taken out, and those of A and B cancel: moving crc1
    past len2 zero bytes and adding crc2 gives the whole. The move costs one
    matrix-vector product per set bit of the length in bits."""
    bits = 8 * len2
    k = 0
    while bits and crc1:
        if bits & 1:
            crc1 = _apply(_power(k), crc1)
        bits >>= 1
        k += 1
    return crc1 ^ crc2


class Header:
    """What a member's header says: its length in bytes, the original
    name (bytes, or None) and the time stamp (0: none)."""

    def __init__(self, length: int, name: bytes | None, mtime: int) -> None:
        self.length = length
        self.name = name
        self.mtime = mtime


def parse_header(data: bytes) -> Header | None:
    """Reads a gzip header at the start of data. None: data holds only the
    beginning of one, more is needed. ValueError: not a gzip header. The
    inflater checks the header again (and its CRC, if it has one); this is
    for the name, the time and the length."""
    if data[:len(MAGIC)] != MAGIC[:len(data)]:
        raise ValueError("not in gzip format")
    if len(data) < 10:
        return None
    flags = data[3]
    if flags & 0xE0:
        raise ValueError("reserved header flags set")
    mtime = struct.unpack_from("<I", data, 4)[0]
    pos = 10
    if flags & FEXTRA:
        if len(data) < pos + 2:
            return None
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    name = None
    for flag in (FNAME, FCOMMENT):
        if flags & flag:
            end = data.find(b"\0", pos)
            if end < 0:
                return None
            if flag == FNAME:
                name = data[pos:end]
            pos = end + 1
    if flags & FHCRC:
        pos += 2
    if len(data) < pos:
        return None
    return Header(pos, name, mtime)
