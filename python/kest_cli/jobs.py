"""Which job an operand runs: decompressing, or compressing in one thread
or in many."""
from __future__ import annotations

from .formats import FORMATS
from .inflate import decompress
from .options import Options
from .parallel import compress_parallel
from .report import Progress
from .serial import compress_serial
from .streams import Sink, Source


def run(opts: Options, src: Source, out: Sink, fmt_name: str, bar: Progress) -> None:
    try:
        if opts.decompress:
            decompress(src, out, fmt_name, bar)
        elif opts.threads > 1:
            compress_parallel(src, out, opts.level, opts.threads, bar)
        else:
            compress_serial(src, out, opts.level, FORMATS[fmt_name][0], bar)
    finally:
        bar.close()
