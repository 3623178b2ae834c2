"""The joined containers as the segment pipeline drives them: one gzip
member, one zlib stream or one raw deflate stream, its segments one deflate
stream."""
from __future__ import annotations

import kest

from .pipeline import Encoded, Framing
from .segments import CALL_SIZE, SEGMENT_SIZE, encode_calls, gzip_trailer

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable

_SEGMENT_START = ((0, 0),)


def _combining(start: int, name: str) -> Callable[[int, int, int], int]:
    """The check values' combination (the private extension's function
    name), except onto start, the value where a stream starts: combining
    onto it gives the segment's own, exactly, so an input of one segment
    does not load the extension for it."""
    def combine(check: int, segment_check: int, segment_size: int) -> int:
        if check == start:
            return segment_check
        from . import _native
        combined: Callable[[int, int, int], int] = getattr(_native, name)
        return combined(check, segment_check, segment_size)
    return combine


_crc32_combine = _combining(0, "crc32_combine")
_adler32_combine = _combining(1, "adler32_combine")


def _encode_gzip(calls: Iterable[bytes], level: int) -> Encoded:
    parts, end, crc, size = encode_calls(calls, level, kest.KEST_FMT_GZIP)
    return Encoded(parts, end, crc, size, _SEGMENT_START)


def _encode_zlib(calls: Iterable[bytes], level: int) -> Encoded:
    parts, end, adler, size = encode_calls(calls, level, kest.KEST_FMT_ZLIB)
    return Encoded(parts, end, adler, size, _SEGMENT_START)


def gzip_framing(header: bytes) -> Framing:
    """One gzip member with the given header (segments.gzip_header)."""
    return Framing(header, _encode_gzip, 0, _crc32_combine, gzip_trailer, True, SEGMENT_SIZE, CALL_SIZE)


# CMF 0x78: deflate with a 32 KiB window; FLG 0x01: the fastest level, no
# dictionary, and the check bits that make CMF * 256 + FLG a multiple of 31.
ZLIB_HEADER = b"\x78\x01"


def _zlib_trailer(adler: int, size: int) -> bytes:
    return adler.to_bytes(4, "big")


def zlib_framing() -> Framing:
    """One zlib stream, the header the module writes."""
    return Framing(ZLIB_HEADER, _encode_zlib, 1, _adler32_combine, _zlib_trailer, True, SEGMENT_SIZE, CALL_SIZE)


def _encode_raw(calls: Iterable[bytes], level: int) -> Encoded:
    parts, end, _, size = encode_calls(calls, level, kest.KEST_FMT_DEFLATE)
    return Encoded(parts, end, 0, size, _SEGMENT_START)


def _no_check(check: int, segment_check: int, segment_size: int) -> int:
    return 0


def _no_trailer(check: int, size: int) -> bytes:
    return b""


def raw_framing() -> Framing:
    """One raw deflate stream: no header, no check value, no trailer."""
    return Framing(b"", _encode_raw, 0, _no_check, _no_trailer, True, SEGMENT_SIZE, CALL_SIZE)
