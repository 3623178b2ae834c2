"""Decompression with Python's zlib."""
from __future__ import annotations

import zlib

from .errors import Failure
from .formats import FORMATS
from .report import Progress
from .streams import Sink, Source

# Decompression hands out at most this much at a time, so that a small file
# that inflates enormously still runs in bounded memory.
INFLATE_OUT = 1 << 20


def decompress(src: Source, out: Sink, fmt_name: str, bar: Progress) -> None:
    """Inflates with Python's zlib. A gzip file may hold several members,
    and zero bytes between or after them are padding (as Python's gzip
    module reads them); anything else after the end of the data is an
    error."""
    wbits = FORMATS[fmt_name][2]
    d = zlib.decompressobj(wbits)
    try:
        while data := src.read():
            bar.advance(len(data))
            while data:
                if d.eof:
                    if fmt_name != "gzip":
                        raise Failure(f"{src.name}: trailing garbage after the compressed data")
                    data = data.lstrip(b"\0")
                    if not data:
                        break
                    # Another member; if it is not gzip, zlib says so.
                    d = zlib.decompressobj(wbits)
                while True:
                    piece = d.decompress(data, INFLATE_OUT)
                    out.write(piece)
                    data = d.unconsumed_tail
                    # A full piece may leave output inside the inflater
                    # even when all input is taken.
                    if d.eof or (not data and len(piece) < INFLATE_OUT):
                        break
                data = d.unused_data if d.eof else b""
        if not d.eof:
            raise Failure(f"{src.name}: unexpected end of file")
    except zlib.error as e:
        detail = str(e).split(": ", 1)[-1]
        raise Failure(f"{src.name}: not valid {fmt_name} data ({detail})") from None
