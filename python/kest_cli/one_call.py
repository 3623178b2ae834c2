"""An input of one encoder call (every small file), compressed in this
thread through the module's own stream, without the segment pipeline.

The pipeline writes such an input as one segment of one call, and encodes
that segment through a stream too (kest_gzip.segments.encode_calls): the
stream's deflate data between the container's header and a trailer of the
stream's own check value and size. So the stream's output, its fixed gzip
header replaced by the command's, is the same bytes. The pipeline, its
framings and the command's compress job are imported only by an input of
more: together they cost a small file's run more than compressing it."""
import kest

from .formats import FORMATS
from .streams import CHUNK

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .report import Progress
    from .streams import Sink, Source

# The stream's own gzip header (no name, no time stamp), which the
# command's replaces; zlib's and raw deflate's are the containers' own.
_GZIP_HEADER_SIZE = 10


def compress(src: "Source", out: "Sink", level: int, fmt_name: str, header: bytes, bar: "Progress") -> int | None:
    """Writes the container of an input of at most one call, header being
    the command's gzip header (unused for zlib and raw deflate); returns
    the bytes of its header and trailer. None, having written nothing, for
    an input of more: what was read of it is put back for the pipeline."""
    if src.size_hint is not None and src.size_hint >= CHUNK:
        return None
    data = src.read(CHUNK)
    if len(data) == CHUNK:
        src.unread(data)
        return None
    c = kest.compressobj(level, FORMATS[fmt_name][0])
    head = c.compress(b"")
    body = c.compress(data)
    del data
    end = c.flush()
    if fmt_name == "gzip":
        if len(head) != _GZIP_HEADER_SIZE:
            raise AssertionError("the module's header is not the one expected")
        head = header
    out.write(b"".join((head, body, end)))
    bar.advance(src.count)
    return len(head) + {"gzip": 8, "zlib": 4}.get(fmt_name, 0)
