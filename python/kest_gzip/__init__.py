"""kest_gzip: gzip files written with kest, in threads, as one member that
can be read from any segment's start; BGZF; segments for any engine; the
checksums at the speed of kest's kernels."""
from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from gzip import BadGzipFile

    from ._native import adler32, crc32, crc32_combine
    from .opener import open
    from .reader import GzipReader, decompress
    from .segments import SEGMENT_SIZE, Segment, compress_segment, gzip_header, gzip_trailer
    from .writer import GzipWriter, compress

__all__ = [
    "BadGzipFile", "GzipReader", "GzipWriter", "SEGMENT_SIZE", "Segment", "adler32", "compress", "compress_segment",
    "crc32", "crc32_combine", "decompress", "gzip_header", "gzip_trailer", "open",
]

# Where each name lives. A part is imported when one of its names is first
# used, so that a program that needs one part (the kest command needs the
# segments to write a file, not the threads and indexes of the reader) does
# not pay, at every start, for the import of all of them.
_PARTS = {
    "BadGzipFile": "gzip", "adler32": "kest_gzip._native", "crc32": "kest_gzip._native",
    "crc32_combine": "kest_gzip._native", "open": "kest_gzip.opener", "GzipReader": "kest_gzip.reader",
    "decompress": "kest_gzip.reader", "SEGMENT_SIZE": "kest_gzip.segments", "Segment": "kest_gzip.segments",
    "compress_segment": "kest_gzip.segments", "gzip_header": "kest_gzip.segments",
    "gzip_trailer": "kest_gzip.segments", "GzipWriter": "kest_gzip.writer", "compress": "kest_gzip.writer",
}


def __getattr__(name: str) -> object:
    part = _PARTS.get(name)
    if part is None:
        raise AttributeError(f"module 'kest_gzip' has no attribute {name!r}")
    import importlib
    value = getattr(importlib.import_module(part), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_PARTS))
