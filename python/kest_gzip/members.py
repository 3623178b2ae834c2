"""Inflating gzip members one after another, as Python's zlib reads raw
deflate, from input that arrives in pieces.

A file may hold several members; zero bytes after a member are padding, as
gzip reads them. The state machine can also start inside a member's deflate
data (at a kest segment start), where the member's CRC-32 is not known from
its start: what it then finds at that member's end is handed to the caller,
who may know the CRC of the part before."""
from __future__ import annotations

import struct
import zlib
from collections.abc import Callable
from typing import NoReturn
from gzip import BadGzipFile

from ._native import crc32

# The magic, then CM = 8 (deflate).
_MAGIC = b"\x1f\x8b"
FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16
_RESERVED = 0xE0
# A header longer than this (a name or comment without its end) is taken
# as corrupt rather than gathered into memory.
HEADER_MAX = 1 << 20
TRUNCATED = "Compressed file ended before the end-of-stream marker was reached"

_HEADER, _DEFLATE, _TRAILER = 0, 1, 2
# The first piece of a member's data given to the inflater.
_FEED_START = 4 << 10


class TrailingGarbage(BadGzipFile):
    """Bytes after a member (and its padding) that begin no member: the
    data before them was complete and has been read."""


class CorruptData(BadGzipFile, zlib.error):
    """Deflate data that zlib refuses. Python's gzip lets zlib.error through
    for it; this is both, so that either except clause catches it."""


def parse_header(buf: bytes | memoryview, pos: int) -> tuple[int, int] | None:
    """The end of the gzip header at buf[pos:] and its time stamp, or None
    when buf ends inside it. BadGzipFile for anything that is not one."""
    have = len(buf) - pos
    if have < 10:
        if bytes(buf[pos:pos + 2]) != _MAGIC[:min(have, 2)]:
            raise BadGzipFile(f"Not a gzipped file ({bytes(buf[pos:pos + 2])!r})")
        return None
    head = bytes(buf[pos:pos + 10])
    if head[:2] != _MAGIC:
        raise BadGzipFile(f"Not a gzipped file ({head[:2]!r})")
    if head[2] != 8:
        raise BadGzipFile("Unknown compression method")
    flags = head[3]
    if flags & _RESERVED:
        raise BadGzipFile("Reserved gzip header flags are set")
    (mtime,) = struct.unpack_from("<I", head, 4)
    end = pos + 10
    if flags & FEXTRA:
        if len(buf) < end + 2:
            return None
        end += 2 + (buf[end] | buf[end + 1] << 8)
    for flag in (FNAME, FCOMMENT):
        if flags & flag:
            if len(buf) <= end:
                return None
            nul = bytes(buf[end:pos + HEADER_MAX]).find(b"\0")
            if nul < 0:
                if len(buf) - pos >= HEADER_MAX:
                    raise BadGzipFile("gzip header too long")
                return None
            end += nul + 1
    if flags & FHCRC:
        if len(buf) < end + 2:
            return None
        if zlib.crc32(buf[pos:end]) & 0xFFFF != buf[end] | buf[end + 1] << 8:
            raise BadGzipFile("gzip header CRC check failed")
        end += 2
    if len(buf) < end:
        return None
    return end, mtime


class Members:
    """Inflates the members read through more() (b"" at the end of the
    input). read(limit) gives the next output, at most limit bytes, and b""
    once the input is used up: then `ended` tells a clean end (between
    members) from a truncated one.

    in_deflate: the input starts inside a member's deflate data, on a block
    boundary, with no window needed (a kest segment start). That member's
    trailer is not checked here; `first_end` records its CRC-32 and size so
    far and what its trailer says, for the caller to check.
    padding: zero bytes before the first header are padding (the input
    starts after some member)."""

    def __init__(self, more: Callable[[], bytes], *, in_deflate: bool = False, padding: bool = False,
                 feed_max: int = 128 << 10) -> None:
        self._more = more
        # The input not yet consumed is _buf[_pos:]: one buffer for every
        # state, so that no member copies what follows it.
        self._buf: bytes = b""
        self._pos = 0
        self._padding = padding
        self._feed_max = feed_max
        # A member's data goes to the inflater in pieces that start small
        # and double: what the inflater copies once the member ends (the
        # rest of the piece) then stays in proportion to the member's size,
        # however small the members.
        self._feed = feed_max if in_deflate else _FEED_START
        # The last call filled its output: the inflater may hold more.
        self._full = False
        self._d = zlib.decompressobj(-15) if in_deflate else None
        self._state = _DEFLATE if in_deflate else _HEADER
        self._checked = not in_deflate
        self.crc = 0
        self.size = 0
        self.mtime: int | None = None
        self.ended = False
        self.members = 0
        # in_deflate only: (crc, size, trailer crc, trailer size) of the
        # first member, once its trailer has been read.
        self.first_end: tuple[int, int, int, int] | None = None

    def _fill(self) -> bool:
        """Appends more input to what is left of the buffer."""
        piece = self._more()
        if not piece:
            return False
        left = len(self._buf) - self._pos
        self._buf = self._buf[self._pos:] + piece if left else piece
        self._pos = 0
        return True

    def read(self, limit: int) -> bytes:
        while True:
            if self._state == _DEFLATE:
                out = self._inflate(limit)
                if out is not None:
                    return out
            elif self._state == _TRAILER:
                if not self._trailer():
                    return b""
            elif not self._header():
                return b""

    def _skip_padding(self) -> None:
        left = len(self._buf) - self._pos
        if left and self._buf[self._pos] == 0:
            self._pos += left - len(self._buf[self._pos:].lstrip(b"\0"))

    def _header(self) -> bool:
        """Reads the next member's header; False at the end of the input."""
        while True:
            if self._padding:
                self._skip_padding()
            if self._pos < len(self._buf):
                try:
                    parsed = parse_header(self._buf, self._pos)
                except BadGzipFile as e:
                    self._refuse(e)
                if parsed is not None:
                    break
            if not self._fill():
                left = self._buf[self._pos:]
                if len(left) == 1:
                    # gzip reads the magic as two bytes and names what it got.
                    self._refuse(BadGzipFile(f"Not a gzipped file ({left!r})"))
                # Nothing but padding after a member: a clean end.
                self.ended = not left
                return False
        self._pos, self.mtime = parsed
        self._d = zlib.decompressobj(-15)
        self._feed = _FEED_START
        self._full = False
        self._state = _DEFLATE
        self._checked = True
        self.crc = self.size = 0
        return True

    def _refuse(self, e: BadGzipFile) -> NoReturn:
        if self._padding and str(e).startswith("Not a gzipped file"):
            raise TrailingGarbage(f"trailing garbage after the compressed data: {e}") from None
        raise e

    def _inflate(self, limit: int) -> bytes | None:
        """Output, or None once the member's deflate data has ended; b""
        when the input ends inside it."""
        d = self._d
        assert d is not None
        while True:
            n = min(len(self._buf) - self._pos, self._feed)
            if not n and not self._full:
                if not self._fill():
                    return b""
                continue
            try:
                out = d.decompress(memoryview(self._buf)[self._pos:self._pos + n], limit)
            except zlib.error as e:
                raise CorruptData(str(e)) from None
            self._pos += n - len(d.unused_data if d.eof else d.unconsumed_tail)
            self._full = len(out) == limit
            self._feed = min(self._feed * 2, self._feed_max)
            if out:
                self.crc = crc32(out, self.crc)
                self.size += len(out)
            if d.eof:
                self._state = _TRAILER
                return out or None
            if out:
                return out

    def _trailer(self) -> bool:
        while len(self._buf) - self._pos < 8:
            if not self._fill():
                return False
        crc, isize = struct.unpack_from("<II", self._buf, self._pos)
        self._pos += 8
        if self._checked:
            if crc != self.crc:
                raise BadGzipFile(f"CRC check failed {hex(crc)} != {hex(self.crc)}")
            if isize != self.size & 0xFFFFFFFF:
                raise BadGzipFile("Incorrect length of data produced")
        else:
            self.first_end = (self.crc, self.size, crc, isize)
        self.members += 1
        self._padding = True
        self._state = _HEADER
        return True

    # What a segment's end is checked against.

    def at_block_boundary(self) -> bool:
        """Whether all input so far is consumed and the inflater stands on
        a byte boundary between blocks, inside a member: a fixed-Huffman
        empty final block fed to a copy then ends the stream with nothing
        more. Inside a stored block it would give two bytes; inside a
        Huffman block, or with bits pending, it cannot end the stream."""
        if self._state != _DEFLATE or self._pos < len(self._buf) or self._full or self._d is None:
            return False
        probe = self._d.copy()
        try:
            out = probe.decompress(b"\x03\x00")
        except zlib.error:
            return False
        return probe.eof and not out and not probe.unused_data

    @property
    def in_member(self) -> bool:
        return self._state != _HEADER
