"""Which job an operand runs: decompressing, gzip output in segments (in
one thread or in many), or a zlib or raw deflate stream in one thread."""
from __future__ import annotations

import os

from .formats import FORMATS
from .gzip_member import header
from .inflate import Inflated, decompress
from .options import Options
from .parallel import compress_gzip
from .report import Progress
from .serial import compress_serial
from .streams import Sink, Source

# The bytes of the zlib header and trailer; raw deflate has none.
_ZLIB_FRAMES = 2 + 4


def gzip_header(opts: Options, name: str | None, mtime: float) -> bytes:
    """The header kest writes: the input's name (without its directory)
    and modification time, as gzip writes them, unless -n; stdin has no
    name."""
    if opts.name is False:
        return header()
    stored = os.fsencode(os.path.basename(name)) if name else None
    return header(stored, int(mtime))


def run(opts: Options, src: Source, out: Sink, fmt_name: str, bar: Progress, name: str | None = None,
        mtime: float = 0, to_stdout: bool = False) -> tuple[int, Inflated | None]:
    """Runs the job; returns the bytes of headers and trailers on the
    compressed side and, for -d, what decompressing found. With -f, -d
    copies input that is not compressed to stdout, as gzip -dcf does."""
    try:
        if opts.decompress:
            found = decompress(src, out, fmt_name, bar, passthrough=opts.force and to_stdout)
            return found.frames, found
        if fmt_name == "gzip":
            head = gzip_header(opts, name, mtime)
            compress_gzip(src, out, opts.level, opts.threads, head, bar)
            return len(head) + 8, None
        compress_serial(src, out, opts.level, FORMATS[fmt_name][0], bar)
        return _ZLIB_FRAMES if fmt_name == "zlib" else 0, None
    finally:
        bar.close()
