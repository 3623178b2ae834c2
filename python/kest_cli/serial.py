"""Compression in the calling thread."""
from __future__ import annotations

import kest

from .report import Progress
from .streams import Sink, Source


def compress_serial(src: Source, out: Sink, level: int, fmt: int, bar: Progress) -> None:
    c = kest.compressobj(level, fmt)
    while data := src.read():
        out.write(c.compress(data))
        bar.advance(len(data))
    out.write(c.flush())
