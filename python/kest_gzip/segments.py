"""Segments: pieces of one gzip member that any number of engines can
compress apart and anyone can join.

The input is cut at multiples of SEGMENT_SIZE. Each segment is compressed
as a raw deflate stream of its own, fed to the encoder CALL_SIZE bytes at a
time; every segment but the last has its final block replaced by an empty
stored block, which also brings it to a byte boundary, so the segments
concatenated read as one deflate stream and a reader can start inflating at
any segment's start with no window. A gzip header, the segments in order and
a trailer with the CRC-32 combined from the segments' own make one member:
the bytes the `kest` command writes for the same input and header."""
from __future__ import annotations

import time

import kest

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator
    from typing import Literal

    from _typeshed import ReadableBuffer

    from ._native import adler32, adler32_combine, crc32, crc32_combine, encode_segment

# The private extension's functions, loaded on first use: an input of one
# encoder call (every small file the kest command writes) needs none of them.
_NATIVE = ("adler32", "adler32_combine", "crc32", "crc32_combine", "encode_segment")


def __getattr__(name: str) -> object:
    if name not in _NATIVE:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from . import _native
    value = getattr(_native, name)
    globals()[name] = value
    return value

__all__ = ["SEGMENT_SIZE", "CALL_SIZE", "Segment", "compress_segment", "gzip_header", "gzip_trailer",
           "crc32", "adler32", "crc32_combine", "adler32_combine", "open_end", "encoder_level", "encode_calls"]

# The unit of work and of random access: segments start at fixed offsets
# whatever the number of threads, so the output depends on the input alone.
SEGMENT_SIZE = 4 << 20

# Input goes to the encoder in calls of this size. Matches never reach
# across calls, so larger calls compress a little better; beyond 1 MiB the
# gain is gone and the call's output buffer only grows.
CALL_SIZE = 1 << 20

# The first three bytes of every gzip member: the magic, CM = 8 (deflate).
MAGIC = b"\x1f\x8b\x08"
FNAME = 8
# XFL 4: the fastest method. OS 3: Unix.
XFL_FAST, OS_UNIX = 4, 3

# An empty non-final stored block once the bits before it are on a byte
# boundary: LEN 0, NLEN 0xFFFF. A reader takes it as a no-op.
EMPTY_STORED = b"\x00\x00\xff\xff"


class Segment(tuple[bytes, int, int]):
    """One compressed segment: its raw deflate data, the CRC-32 and the
    length of its input. A plain tuple with names, rather than a
    typing.NamedTuple, whose import would cost the kest command more than
    compressing a small file takes."""

    __slots__ = ()

    def __new__(cls, data: bytes, crc: int, size: int) -> Segment:
        return super().__new__(cls, (data, crc, size))

    @property
    def data(self) -> bytes:
        return self[0]

    @property
    def crc(self) -> int:
        return self[1]

    @property
    def size(self) -> int:
        return self[2]

    def __repr__(self) -> str:
        return f"Segment(data=<{len(self[0])} bytes>, crc={self[1]:#010x}, size={self[2]})"


def encoder_level(level: int) -> int:
    """gzip's compresslevel as the encoder takes it: 0 stores, 1 to 9
    compress alike (kest has one compressing level)."""
    if not isinstance(level, int):
        raise TypeError(f"level must be an integer, not {type(level).__name__}")
    if not 0 <= level <= 9:
        raise ValueError("level must be from 0 to 9")
    return 1 if level else 0


# The module's framings, by the kest format constant: the header's size
# (the first call returns it, even an empty one) and the trailer's; the
# check value is the trailer's first four bytes.
_FRAMES: dict[int, tuple[int, int, Literal["little", "big"]]] = {
    kest.KEST_FMT_GZIP: (10, 8, "little"), kest.KEST_FMT_ZLIB: (2, 4, "big"), kest.KEST_FMT_DEFLATE: (0, 0, "big")}


def each_call(calls: Iterable[bytes]) -> Iterator[bytes]:
    """The calls one at a time, each given up once taken: a list is emptied
    as it goes; any other iterable (a reader's calls, say) is read only as
    far as it is taken. The caller drops each call before it takes the
    next, so that one call's input is held at a time."""
    if isinstance(calls, list):
        calls.reverse()
        while calls:
            yield calls.pop()
    else:
        yield from calls


def encode_calls(calls: Iterable[bytes], level: int, fmt: int = kest.KEST_FMT_GZIP) -> tuple[list[bytes], bytes, int, int]:
    """One segment given as the encoder's calls: its raw deflate data in
    pieces, the end of the stream as the flush wrote it (pending bits and an
    empty final block), and the input's check value (CRC-32 for gzip,
    Adler-32 for zlib, 0 for raw deflate) and size. The module's own
    container takes the check value as it encodes, faster than a second
    pass over the input would; its frame is dropped.

    Calls given as a list of several are encoded by the module's encoder
    in one stretch without the interpreter lock (encode_segment: the calls
    a stream's compress() and flush() make, so the same bytes), so that a
    worker takes the lock back once per segment, not once per call; the
    list is emptied. One call, or any other iterable (a reader's calls),
    goes through a stream call by call, each call's input given up once
    encoded."""
    if isinstance(calls, list) and len(calls) > 1:
        encode = globals().get("encode_segment") or __getattr__("encode_segment")
        body, end, check, size = encode(calls, level, fmt)  # type: ignore[operator]
        calls.clear()
        return [body], end, check, size
    head, tail, order = _FRAMES[fmt]
    c = kest.compressobj(level, fmt)
    if len(c.compress(b"")) != head:
        raise AssertionError("the module's header is not the one expected")
    parts = []
    size = 0
    for call in each_call(calls):
        size += len(call)
        parts.append(c.compress(call))
        del call
    end = c.flush()
    cut = len(end) - tail
    return parts, end[:cut], int.from_bytes(end[cut:][:4], order) if tail else 0, size


def split_calls(data: ReadableBuffer) -> list[bytes]:
    """data as the encoder's calls: bytes of CALL_SIZE, the last shorter."""
    if type(data) is bytes and len(data) <= CALL_SIZE:
        return [data]
    view = memoryview(data).cast("B")
    return [bytes(view[i:i + CALL_SIZE]) for i in range(0, len(view), CALL_SIZE)] or [b""]


def compress_segment(data: ReadableBuffer, *, last: bool = False, level: int = 1) -> Segment:
    """Raw deflate of one segment, ending on a byte boundary with no final
    block unless last, with its CRC-32 and length. data is any bytes-like
    object; cut the input at multiples of SEGMENT_SIZE to get the command's
    bytes, and mark only the segment that ends the input as last (for an
    empty input, one empty segment)."""
    parts, end, crc, size = encode_calls(split_calls(data), encoder_level(level))
    parts.append(end if last else open_end(end))
    return Segment(b"".join(parts), crc, size)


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
    the byte boundary, then 00 00 FF FF."""
    bits = int.from_bytes(tail, "little")
    bfinal = bits.bit_length() - 2
    # The final block and its padding: 10 bits, then fewer than 8.
    if bfinal < 0 or bits >> bfinal != 3 or not 10 <= len(tail) * 8 - bfinal < 18:
        raise ValueError("the stream does not end with an empty final fixed block")
    kept = bits & ((1 << bfinal) - 1)
    return kept.to_bytes((bfinal + 3 + 7) // 8, "little") + EMPTY_STORED


def header_mtime(mtime: float | None) -> int:
    """A time stamp for the header: None is now; otherwise it must fit the
    field's 32 bits."""
    if mtime is None:
        mtime = time.time()
    if isinstance(mtime, bool) or not isinstance(mtime, (int, float)):
        raise TypeError(f"mtime must be a number, not {type(mtime).__name__}")
    if not 0 <= mtime < 1 << 32:
        raise ValueError("mtime must be from 0 to 2**32-1")
    return int(mtime)


def stored_name_bytes(stored_name: str | bytes) -> bytes:
    """The name field's bytes: a str in latin-1, as gzip stores it."""
    if isinstance(stored_name, str):
        try:
            name = stored_name.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError("stored_name must be latin-1 text") from None
    elif isinstance(stored_name, bytes):
        name = stored_name
    else:
        raise TypeError(f"stored_name must be str or bytes, not {type(stored_name).__name__}")
    if b"\0" in name:
        raise ValueError("stored_name must not contain NUL")
    return name


def gzip_header(*, mtime: float | None = 0, stored_name: str | bytes = "") -> bytes:
    """A gzip member's header: the time stamp (0: none; None: now) and the
    original name (empty: none), with XFL and OS as the command writes
    them."""
    stamp = header_mtime(mtime)
    name = stored_name_bytes(stored_name)
    head = MAGIC + bytes((FNAME if name else 0,)) + stamp.to_bytes(4, "little") + bytes((XFL_FAST, OS_UNIX))
    return head + name + b"\0" if name else head


def gzip_trailer(crc: int, size: int) -> bytes:
    """A gzip member's trailer: the CRC-32 of the input and its size modulo
    2^32."""
    if not 0 <= crc <= 0xFFFFFFFF:
        raise ValueError("crc must be from 0 to 2**32-1")
    if size < 0:
        raise ValueError("size must not be negative")
    return crc.to_bytes(4, "little") + (size & 0xFFFFFFFF).to_bytes(4, "little")
