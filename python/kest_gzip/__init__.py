"""kest_gzip: gzip files written with kest, in threads, as one member that
can be read from any segment's start; BGZF; segments for any engine; the
checksums at the speed of kest's kernels."""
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
