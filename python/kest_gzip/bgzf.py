"""BGZF: the input in blocks of at most 65280 bytes, each block a gzip
member of its own of at most 64 KiB, whose header's extra field (subfield
"BC") gives the member's size, so that a reader can hop from member to
member; an empty member ends the file. As the segment pipeline drives it, a
segment is a run of whole blocks."""
from __future__ import annotations

import struct

import kest

from .pipeline import Encoded, Framing
from .segments import each_call

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable

# The input of a full block: the most that stays under 64 KiB even stored.
BLOCK_INPUT = 0xFF00
# The most a block may take in the file: its size less one fits 16 bits.
MAX_BLOCK = 1 << 16
# Blocks per segment of work: about 4 MiB of input.
BLOCKS_PER_SEGMENT = 64

# ID1 ID2 CM, FLG = FEXTRA, MTIME 0, XFL 0, OS 255 (unknown), XLEN 6, then
# the subfield SI1 SI2 = "BC", SLEN 2, and BSIZE (the member's size less
# one) in the last two bytes.
_HEAD = struct.Struct("<4sIBBH2sHH")
HEADER_SIZE = _HEAD.size  # 18
_TRAILER_SIZE = 8
# The module's own gzip header, which each block's stream starts with.
_MODULE_HEADER_SIZE = 10

# The end-of-file marker: an empty block.
EOF_MARKER = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def _header(block_size: int) -> bytes:
    return _HEAD.pack(b"\x1f\x8b\x08\x04", 0, 0, 0xFF, 6, b"BC", 2, block_size - 1)


def encode_block(data: bytes, level: int) -> tuple[bytes, int]:
    """One block of at most BLOCK_INPUT bytes: the member, and the CRC-32 of
    data. A block whose compressed form would not fit is stored instead."""
    for lvl in (level, 0):
        c = kest.compressobj(lvl, kest.KEST_FMT_GZIP)
        member = c.compress(data) + c.flush()
        size = len(member) - _MODULE_HEADER_SIZE + HEADER_SIZE
        if size <= MAX_BLOCK:
            break
    crc = int.from_bytes(member[-8:-4], "little")
    return b"".join((_header(size), memoryview(member)[_MODULE_HEADER_SIZE:])), crc


def _encode(calls: Iterable[bytes], level: int) -> Encoded:
    """A segment of blocks; each call is one block. The check value is not
    used: each block carries its own."""
    parts = []
    points = []
    offset = size = 0
    for data in each_call(calls):
        block, _ = encode_block(data, level)
        points.append((offset, size))
        parts.append(block)
        offset += len(block)
        size += len(data)
    return Encoded(parts, b"", 0, size, tuple(points))


def _no_check(check: int, segment_check: int, segment_size: int) -> int:
    return 0


def _eof_marker(check: int, size: int) -> bytes:
    return EOF_MARKER


def bgzf_framing() -> Framing:
    return Framing(b"", _encode, 0, _no_check, _eof_marker, False, BLOCKS_PER_SEGMENT * BLOCK_INPUT, BLOCK_INPUT)
