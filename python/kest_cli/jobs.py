"""Which job an operand runs: decompressing, gzip output in segments (in
one thread or in many), or a zlib or raw deflate stream in one thread."""
from __future__ import annotations

from .formats import FORMATS
from .gzip_member import header
from .inflate import decompress
from .options import Options
from .parallel import compress_gzip
from .report import Progress
from .serial import compress_serial
from .streams import Sink, Source


def run(opts: Options, src: Source, out: Sink, fmt_name: str, bar: Progress) -> None:
    try:
        if opts.decompress:
            decompress(src, out, fmt_name, bar)
        elif fmt_name == "gzip":
            compress_gzip(src, out, opts.level, opts.threads, header(), bar)
        else:
            compress_serial(src, out, opts.level, FORMATS[fmt_name][0], bar)
    finally:
        bar.close()
