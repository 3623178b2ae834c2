"""The joined containers as the segment pipeline drives them: one gzip
member, one zlib stream or one raw deflate stream, its segments one deflate
stream."""
from __future__ import annotations

import kest

from .pipeline import Encoded, Framing
from .segments import CALL_SIZE, SEGMENT_SIZE, encode_calls, gzip_trailer

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable

_SEGMENT_START = ((0, 0),)


def _crc32_combine(crc: int, segment_crc: int, segment_size: int) -> int:
    # Onto the CRC-32 0 (where a member starts) combining gives the
    # segment's own, exactly: an input of one segment does not load the
    # private extension for it.
    if crc == 0:
        return segment_crc
    from ._native import crc32_combine
    return crc32_combine(crc, segment_crc, segment_size)


def _adler32_combine(adler: int, segment_adler: int, segment_size: int) -> int:
    # The same for the Adler-32 1 (where a zlib stream starts).
    if adler == 1:
        return segment_adler
    from ._native import adler32_combine
    return adler32_combine(adler, segment_adler, segment_size)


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
