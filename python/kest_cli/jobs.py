"""Which job an operand runs: decompressing, gzip output in segments (in
one thread or in many), or a zlib or raw deflate stream in one thread."""
from __future__ import annotations

import os

from .formats import FORMATS
from .gzip_member import header
from .inflate import Inflated, decompress
from .parallel import compress_gzip
from .serial import compress_serial

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .operand import Operand
    from .options import Options
    from .streams import Sink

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


def run(opts: Options, op: Operand, out: Sink, to_stdout: bool = False) -> tuple[int, Inflated | None]:
    """Runs the job; returns the bytes of headers and trailers on the
    compressed side and, for -d, what decompressing found. With -f, -d
    copies input that is not compressed to stdout, as gzip -dcf does."""
    src, fmt_name, bar = op.source, op.fmt, op.bar
    try:
        if opts.decompress:
            found = decompress(src, out, fmt_name, bar, passthrough=opts.force and to_stdout)
            return found.frames, found
        if fmt_name == "gzip":
            head = gzip_header(opts, op.path, op.mtime)
            compress_gzip(src, out, opts.level, opts.threads, head, bar)
            return len(head) + 8, None
        compress_serial(src, out, opts.level, FORMATS[fmt_name][0], bar)
        return _ZLIB_FRAMES if fmt_name == "zlib" else 0, None
    finally:
        bar.close()
