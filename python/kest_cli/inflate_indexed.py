"""Decompression through an index beside the file (FILE.gz.gzidx, or BGZF's
FILE.gz.gzi): kest_gzip's reader inflates its segments in threads. The
bytes written are those of plain decompression; an index that does not fit
the file is passed over, and one that fits but whose segments do not read
as it says is dropped in the middle, the output started again without it
where it can be."""
import os
from gzip import BadGzipFile

from .errors import Failure
from .gzip_member import parse_header
from .inflate import HEADER_MAX, INFLATE_OUT, Inflated
from .report import Progress
from .streams import Sink, Source

# The bytes of a BGZF block's header and trailer, and of its last block.
_BGZF_FRAMES = 18 + 8
_BGZF_EOF = 28


def _index_beside(path: str, fd: int) -> object | None:
    """The index beside path that fits the file open as fd, or None."""
    from kest_gzip.indexed import load_index, pread_of
    for suffix in (".gzidx", ".gzi"):
        beside = path + suffix
        if not os.path.isfile(beside):
            continue
        with open(fd, "rb", closefd=False) as f:
            pread, size = pread_of(f)
            try:
                return load_index(beside, pread, size)
            except (ValueError, OSError, EOFError):
                continue
    return None


def _rewind(out: "Sink") -> bool:
    """Starts the output again, if it is a file of its own (an unnamed or
    temporary file beside the target): True if it could be."""
    try:
        import stat
        if out.fd == 1 or not stat.S_ISREG(os.fstat(out.fd).st_mode):
            return False
        os.ftruncate(out.fd, 0)
        os.lseek(out.fd, 0, os.SEEK_SET)
    except OSError:
        return False
    out.count = 0
    return True


def decompress_indexed(src: "Source", out: "Sink", path: str, threads: int, bar: "Progress") -> "Inflated | None":
    """Inflates src through the index beside path with threads; None when
    there is no index that fits (or it failed before anything could be
    kept), so that plain decompression runs instead."""
    from kest_gzip.reader import GzipReader
    size = src.size_hint
    if size is None:
        return None
    index = _index_beside(path, src.fd)
    if index is None:
        return None
    from kest_gzip.index import Index
    assert isinstance(index, Index)
    head = os.pread(src.fd, min(size, HEADER_MAX), 0)
    try:
        h = parse_header(head)
    except ValueError:
        return None
    if h is None:
        return None
    info = Inflated()
    info.header = h
    if index.members:
        info.members = len(index.points)
        info.frames = _BGZF_FRAMES * info.members + _BGZF_EOF
    else:
        info.members = 1
        info.frames = h.length + 8
    done = 0
    try:
        with open(src.fd, "rb", closefd=False) as f, GzipReader(f, threads=threads, index=index) as r:
            while piece := r.read(INFLATE_OUT):
                out.write(piece)
                done += len(piece)
                bar.advance(done * size // max(index.uncompressed_size, 1) - bar.done)
    except (BadGzipFile, EOFError, ValueError, OSError) as e:
        if isinstance(e, OSError) and not isinstance(e, BadGzipFile):
            raise Failure(f"{src.name}: {e.strerror or e}") from None
        # The index fitted the file but not its data: inflate without it.
        if _rewind(out):
            bar.done = 0
            return None
        raise Failure(f"{src.name}: not valid gzip data ({e})") from None
    src.count = size
    return info
