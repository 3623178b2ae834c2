"""Which job an operand runs: decompressing, or compressing in segments
into gzip, zlib or raw deflate."""
from __future__ import annotations

import os

from . import frames
from .gzip_member import header
from .inflate import Inflated, decompress
from .parallel import compress, module_header

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .operand import Operand
    from .options import Options
    from .streams import Sink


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
        frame = frames.BY_NAME[fmt_name]
        head = gzip_header(opts, op.path, op.mtime) if frame is frames.GZIP else module_header(opts.level, frame)
        compress(src, out, opts.level, opts.threads, frame, head, bar)
        return len(head) + frame.tail_bytes, None
    finally:
        bar.close()
