"""Decompression with Python's zlib."""
import zlib

from .errors import Failure
from .formats import FORMATS
from .gzip_member import MAGIC, Header, parse_header
from .report import Progress
from .streams import Sink, Source

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

# Decompression hands out at most this much at a time, so that a small file
# that inflates enormously still runs in bounded memory.
INFLATE_OUT = 1 << 20
# A gzip header longer than this (a name or comment without its end) is
# taken as corrupt rather than read into memory whole.
HEADER_MAX = 1 << 20


class Inflated:
    """What decompressing found besides the data."""

    def __init__(self) -> None:
        # The bytes of headers and trailers, which the -v ratio leaves out.
        self.frames = 0
        self.members = 0
        # The first gzip member's header: the name and time stamp it holds.
        self.header: Header | None = None
        # Bytes after the end of the data that begin no member; not written.
        self.garbage = False


def _compressed(fmt_name: str, data: bytes) -> bool:
    """Whether data starts as the format does. Raw deflate has no mark."""
    if fmt_name == "gzip":
        return data[:2] == MAGIC[:2]
    if fmt_name == "zlib":
        return len(data) >= 2 and data[0] & 0x0F == 8 and (data[0] << 8 | data[1]) % 31 == 0
    return True


def _header(name: str, data: bytes, more: "Callable[[], bytes]") -> "tuple[Header, bytes]":
    """The gzip header at the start of data, read here for its name, time
    and length (the inflater reads it again), and data with what more()
    added to complete it."""
    while True:
        try:
            h = parse_header(data)
        except ValueError:
            raise Failure(f"{name}: not in gzip format") from None
        if h is not None:
            return h, data
        piece = more() if len(data) <= HEADER_MAX else b""
        if not piece:
            raise Failure(f"{name}: unexpected end of file")
        data += piece


def decompress(src: "Source", out: "Sink", fmt_name: str, bar: "Progress", passthrough: bool = False) -> "Inflated":
    """Inflates with Python's zlib, which also checks each gzip member's
    CRC-32 and size. A gzip file may hold several members, and zero bytes
    between or after them are padding (as gzip reads them). Other bytes
    after the end of the data are trailing garbage: the data before them is
    written and the caller warns. passthrough (-f): input that is not
    compressed, and trailing garbage, is copied as it is, as gzip -f does."""
    wbits = FORMATS[fmt_name][2]
    info = Inflated()

    def more() -> bytes:
        piece = src.read()
        bar.advance(len(piece))
        return piece

    data = more()
    if passthrough and not _compressed(fmt_name, data):
        while data:
            out.write(data)
            data = more()
        return info
    try:
        while True:
            if fmt_name == "gzip":
                h, data = _header(src.name, data, more)
                if info.header is None:
                    info.header = h
                info.frames += h.length + 8
            elif fmt_name == "zlib":
                info.frames += 6
            d = zlib.decompressobj(wbits)
            while True:
                piece = d.decompress(data, INFLATE_OUT)
                out.write(piece)
                data = d.unconsumed_tail
                if d.eof:
                    break
                # A full piece may leave output inside the inflater even
                # when all input is taken.
                if not data and len(piece) < INFLATE_OUT:
                    data = more()
                    if not data:
                        raise Failure(f"{src.name}: unexpected end of file")
            info.members += 1
            data = d.unused_data
            if fmt_name == "gzip":
                data = data.lstrip(b"\0")
                while len(data) < 2 and not src.eof:
                    data = (data + more()).lstrip(b"\0")
                if not data:
                    return info
                if data[:2] == MAGIC[:2]:
                    continue
            elif not data:
                data = more()
                if not data:
                    return info
            break
    except zlib.error as e:
        detail = str(e).split(": ", 1)[-1]
        raise Failure(f"{src.name}: not valid {fmt_name} data ({detail})") from None
    # Trailing garbage: data holds its start.
    if passthrough:
        while data:
            out.write(data)
            data = more()
    else:
        info.garbage = True
    return info
