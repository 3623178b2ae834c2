"""GzipReader: a gzip file read as a binary file, with Python's zlib.

Without an index it streams: any gzip file, several members too (zero bytes
after a member are padding, as gzip reads them), each member's CRC-32 and
size checked at its end, in time linear in the file's size; seek() goes
forward by reading and backward by reading again from the start, as gzip's
does. With an index (PATH.gzidx or PATH.gzi beside a path, or index=),
reading starts at the segment that holds the position: a seek costs at most
one segment of inflating, the size is known at once, and threads=N inflates
the segments ahead of the reader in N threads (zlib releases the
interpreter lock). Data read from the middle of a member cannot be checked
against its CRC-32; reading a member from its start to its end still is."""
from __future__ import annotations

import io
import operator
import os
import warnings
from gzip import BadGzipFile
from collections.abc import Callable
from typing import BinaryIO

from . import bgzf_blocks
from .index import Index
from .indexed import Chain, PRead, Segments, load_index, pread_of
from .members import TRUNCATED, Members
from .read_ahead import Forked, ReadAhead, never_blocks

# Compressed bytes read at a time while streaming, and the most output one
# step gives: a small file that inflates enormously stays in bounded memory.
STREAM_IN = 128 << 10
STREAM_OUT = 1 << 20
# How much peek() shows at most.
_PEEK = 1 << 16
# Index files looked for beside a path, in this order.
INDEX_SUFFIXES = (".gzidx", ".gzi")


def _threads(threads: object) -> int:
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError("threads must be an int")
    if threads == -1:
        if hasattr(os, "sched_getaffinity"):
            return len(os.sched_getaffinity(0))
        return os.cpu_count() or 1
    if threads < -1:
        raise ValueError("threads must be -1 (every CPU), 0 or more")
    return max(threads, 1)


def _beside(path: str | bytes) -> list[str | bytes]:
    """The index files looked for beside path, in order."""
    if isinstance(path, bytes):
        return [path + suffix.encode() for suffix in INDEX_SUFFIXES]
    return [path + suffix for suffix in INDEX_SUFFIXES]


def _seekable(fileobj: BinaryIO) -> bool:
    try:
        return bool(fileobj.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _position(fileobj: BinaryIO) -> int | None:
    """Where the data starts in fileobj, if it can be found again."""
    if not _seekable(fileobj):
        return None
    try:
        return fileobj.tell()
    except OSError:
        return None


class _Stream:
    """The members of the file, inflated in order from where it started."""

    def __init__(self, fileobj: BinaryIO, origin: int | None, ahead: bool = False) -> None:
        self._fp = fileobj
        self._origin = origin
        self._ahead: ReadAhead | None = None
        self._use_thread = ahead
        self.mtime: int | None = None
        self.rewind(first=True)

    def rewind(self, first: bool = False) -> None:
        self.stop()
        # Reading an index may have moved the file: go back even at first.
        if self._origin is not None:
            self._fp.seek(self._origin)
        elif not first:
            raise io.UnsupportedOperation("cannot seek backwards: the file is not seekable")
        self.members = Members(self._reads())
        if self._use_thread:
            self._ahead = ReadAhead(self._produce)

    def _reads(self) -> Callable[[], bytes]:
        """The read the members are fed by. A thread reading ahead reads by
        position from the descriptor, never through the file object: a fork
        while it was inside the object's read would leave the child that
        object's lock held for ever."""
        fp = self._fp
        if self._use_thread and self._origin is not None:
            try:
                fd = fp.fileno()
            except (AttributeError, OSError, ValueError):
                fd = -1
            if fd >= 0:
                at = self._origin

                def pread() -> bytes:
                    nonlocal at
                    piece = os.pread(fd, STREAM_IN, at)
                    at += len(piece)
                    return piece
                return pread
        return lambda: fp.read(STREAM_IN)

    def _produce(self) -> tuple[bytes, int | None]:
        piece = self.members.read(STREAM_OUT)
        if not piece and not self.members.ended:
            raise EOFError(TRUNCATED)
        return piece, self.members.mtime

    def next(self) -> bytes:
        """The next chunk (b"" at the end); Forked in a child whose parent
        was reading ahead."""
        piece, mtime = self._produce() if self._ahead is None else self._ahead.take()
        if mtime is not None:
            self.mtime = mtime
        return piece

    def stop(self) -> None:
        if self._ahead is not None:
            self._ahead.stop()
            self._ahead = None


class GzipReader(io.BufferedIOBase):
    """A gzip file opened for reading: a path (str, bytes or os.PathLike)
    or a binary file object. threads: how many threads inflate ahead of
    the reader when the file has an index (-1: every CPU; 0 and 1: none);
    without one, any number above 1 gives one thread that inflates ahead
    (for a regular or in-memory file, whose reads never wait).
    index: None looks for PATH.gzidx, then PATH.gzi, beside a path (one
    that does not fit the file is ignored with a warning); True requires
    one there (FileNotFoundError, or ValueError if it does not fit); False
    uses none; otherwise the index itself (an Index, a path, bytes or a
    binary file object), which must fit the file (ValueError). With
    threads, a BGZF file needs no index: its blocks are found by their
    headers."""

    def __init__(self, filename_or_fileobj: str | bytes | os.PathLike[str] | os.PathLike[bytes] | BinaryIO,
                 *, threads: int = 1, index: object = None) -> None:
        self._fp: BinaryIO | None = None
        self._owned = False
        self._segments: Segments | None = None
        self._stream: _Stream | None = None
        nthreads = _threads(threads)
        source = filename_or_fileobj
        path: str | bytes | None = None
        if isinstance(source, (str, bytes, os.PathLike)):
            path = os.fspath(source)
            self._fp = open(path, "rb")
            self._owned = True
            self.name: str | bytes = path
        elif hasattr(source, "read"):
            self._fp = source
            name = getattr(source, "name", "")
            self.name = name if isinstance(name, (str, bytes)) else ""
        else:
            raise TypeError("filename must be a str or bytes object, or a file")
        self.mode = "rb"
        self._mtime: int | None = None
        self._chunk = b""
        self._off = 0
        self._base = 0  # the uncompressed offset of _chunk[0]
        self._seg = -1
        self._chain = Chain()
        # What a segment that fails does: None raises; "warn" and "quiet"
        # read on without the index, "warn" with a warning.
        self._fallback: str | None = None
        self._threads = nthreads
        self._origin = _position(self._fp)
        self._size: int | None = None
        try:
            self._open_index(path, index)
        except BaseException:
            self.close()
            raise
        if self._segments is None:
            self._stream = _Stream(self._fp, self._origin, nthreads > 1 and never_blocks(self._fp))

    def _open_index(self, path: str | bytes | None, index: object) -> None:
        if index is False:
            return
        assert self._fp is not None
        if index is True:
            # An index beside the path is required.
            if path is None:
                raise ValueError("index=True looks beside a path: pass the index itself with a file object")
            for beside in _beside(path):
                if os.path.exists(beside):
                    pread, size = pread_of(self._fp)
                    self._use(load_index(beside, pread, size), pread)
                    return
            raise FileNotFoundError(f"no index beside {os.fsdecode(path)} (.gzidx or .gzi)")
        if index is not None:
            pread, size = pread_of(self._fp)
            self._use(load_index(index, pread, size), pread)
            return
        if path is not None:
            for beside in _beside(path):
                if os.path.exists(beside):
                    try:
                        pread, size = pread_of(self._fp)
                        self._use(load_index(beside, pread, size), pread)
                    except (ValueError, OSError, EOFError) as e:
                        warnings.warn(f"{os.fsdecode(beside)}: index ignored: {e}", UserWarning, stacklevel=4)
                        continue
                    self._fallback = "warn"
                    return
        if self._threads > 1 and _seekable(self._fp):
            # BGZF needs no index for threads: its blocks say their sizes.
            pread, size = pread_of(self._fp)
            scanned = bgzf_blocks.scan(pread, size)
            if scanned is not None:
                self._use(scanned, pread)
                self._fallback = "quiet"

    def _use(self, index: Index, pread: PRead) -> None:
        if index.members:
            index = bgzf_blocks.coarsen(index)
        self._segments = Segments(pread, index, self._threads, os.fsdecode(self.name))
        self._size = index.uncompressed_size
        self._mtime = int.from_bytes(pread(4, 4), "little")

    # -- the chunk under the position --

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file.")

    def _segment(self, i: int) -> None:
        """Makes segment i the chunk."""
        segs = self._segments
        assert segs is not None
        forward = i == self._seg + 1
        try:
            seg = segs.get(i, forward)
        except (BadGzipFile, EOFError) as e:
            if self._fallback is None:
                raise
            # A stale index beside the file (or a file that only looked
            # like BGZF): read the data itself instead.
            if self._fallback == "warn":
                warnings.warn(f"index ignored: {e}", UserWarning, stacklevel=4)
            self._fall_back(segs.start(i))
            return
        if not forward:
            self._chain.value = (0, 0) if i == 0 else None
        self._chain.take(seg)
        self._seg = i
        self._base = segs.start(i)
        self._chunk = seg.data
        self._off = 0

    def _fall_back(self, position: int) -> None:
        assert self._segments is not None and self._fp is not None
        self._segments.close()
        self._segments = None
        self._fallback = None
        self._size = None
        self._stream = _Stream(self._fp, self._origin)
        self._chunk, self._off, self._base = b"", 0, 0
        self._forward_to(position)
        # The chunk starts at the position, as one that _advance gives.
        self._base += self._off
        self._chunk, self._off = self._chunk[self._off:], 0

    def _advance(self) -> bool:
        """The next chunk after the current one; False at the end."""
        self._base += len(self._chunk)
        self._chunk, self._off = b"", 0
        while self._segments is not None:
            if self._seg + 1 >= self._segments.count:
                return False
            self._segment(self._seg + 1)
            if self._chunk:
                return True
        if self._chunk:  # what the fall-back to streaming read
            return True
        assert self._stream is not None
        try:
            self._chunk = self._stream.next()
        except Forked:
            # The thread that read ahead stayed in the parent: read the
            # data again, from the start, up to here.
            target = self._base
            self._stream.rewind()
            self._base = 0
            self._forward_to(target)
            self._base += self._off
            self._chunk, self._off = self._chunk[self._off:], 0
            return bool(self._chunk)
        if self._stream.mtime is not None:
            self._mtime = self._stream.mtime
        if not self._chunk:
            self._size = self._base
            return False
        return True

    def _forward_to(self, target: int) -> None:
        while self._base + len(self._chunk) <= target:
            if not self._advance():
                break
        self._off = min(target - self._base, len(self._chunk))

    # -- io.BufferedIOBase --

    @property
    def index(self) -> Index | None:
        """The index that reading goes by (None: the file is streamed)."""
        return None if self._segments is None else self._segments.index

    @property
    def mtime(self) -> int | None:
        """The time stamp of the last member header read (None before)."""
        return self._mtime

    def readable(self) -> bool:
        self._check_open()
        return True

    def seekable(self) -> bool:
        self._check_open()
        return True

    def writable(self) -> bool:
        self._check_open()
        return False

    def fileno(self) -> int:
        self._check_open()
        assert self._fp is not None
        return self._fp.fileno()

    def tell(self) -> int:
        self._check_open()
        return self._base + self._off

    def read(self, size: int | None = -1) -> bytes:
        self._check_open()
        if size is None or size < 0:
            parts = [self._chunk[self._off:]] if self._off < len(self._chunk) else []
            self._off = len(self._chunk)
            while self._advance():
                parts.append(self._chunk)
                self._off = len(self._chunk)
            return b"".join(parts)
        parts = []
        while size > 0:
            if self._off >= len(self._chunk) and not self._advance():
                break
            take = self._take(size)
            parts.append(take)
            size -= len(take)
        return b"".join(parts)

    def _take(self, size: int) -> bytes:
        chunk, off = self._chunk, self._off
        if off == 0 and size >= len(chunk):
            self._off = len(chunk)
            return chunk
        self._off = min(off + size, len(chunk))
        return chunk[off:self._off]

    def read1(self, size: int = -1) -> bytes:
        """At most size bytes (any size < 0: what the current chunk holds,
        a whole segment with an index) with at most one step of inflating."""
        self._check_open()
        if self._off >= len(self._chunk) and not self._advance():
            return b""
        return self._take(len(self._chunk) if size is None or size < 0 else size)

    def readinto(self, b: bytearray | memoryview) -> int:  # type: ignore[override]
        self._check_open()
        out = memoryview(b).cast("B")
        got = 0
        while got < len(out):
            if self._off >= len(self._chunk) and not self._advance():
                break
            n = min(len(out) - got, len(self._chunk) - self._off)
            out[got:got + n] = memoryview(self._chunk)[self._off:self._off + n]
            self._off += n
            got += n
        return got

    def readinto1(self, b: bytearray | memoryview) -> int:  # type: ignore[override]
        self._check_open()
        out = memoryview(b).cast("B")
        if self._off >= len(self._chunk) and not self._advance():
            return 0
        n = min(len(out), len(self._chunk) - self._off)
        out[:n] = memoryview(self._chunk)[self._off:self._off + n]
        self._off += n
        return n

    def peek(self, size: int = 0) -> bytes:
        self._check_open()
        if self._off >= len(self._chunk) and not self._advance():
            return b""
        return self._chunk[self._off:self._off + max(size, _PEEK)]

    def readline(self, size: int | None = -1) -> bytes:
        if size is None or size < 0:
            # The common case first: the line ends in this chunk. (A closed
            # reader has an empty chunk, so it takes the long way.)
            chunk, off = self._chunk, self._off
            nl = chunk.find(b"\n", off)
            if nl >= 0:
                self._off = nl + 1
                return chunk[off:nl + 1]
        return self._readline(size)

    def _readline(self, size: int | None) -> bytes:
        self._check_open()
        limit = -1 if size is None else size
        parts = []
        while limit != 0:
            if self._off >= len(self._chunk) and not self._advance():
                break
            chunk, off = self._chunk, self._off
            end = len(chunk) if limit < 0 else min(len(chunk), off + limit)
            nl = chunk.find(b"\n", off, end)
            if nl >= 0:
                end = nl + 1
            parts.append(chunk[off:end])
            self._off = end
            if nl >= 0:
                break
            if limit > 0:
                limit -= end - off
        return b"".join(parts)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check_open()
        offset = operator.index(offset)
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self.tell() + offset
        elif whence == io.SEEK_END:
            target = self._known_size() + offset
        else:
            raise ValueError(f"Invalid whence ({whence}, should be 0, 1 or 2)")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        if self._base <= target < self._base + len(self._chunk):
            self._off = target - self._base
            return target
        segs = self._segments
        if segs is not None:
            if target >= segs.index.uncompressed_size:
                segs.drop()
                self._seg = segs.count - 1
                self._chunk, self._off, self._base = b"", 0, segs.index.uncompressed_size
                self._chain.value = None
                return self._base
            self._segment(segs.index.find(target))
            self._forward_to(target)
            return self.tell()
        assert self._stream is not None
        if target < self._base + self._off:
            self._stream.rewind()
            self._chunk, self._off, self._base = b"", 0, 0
        self._forward_to(target)
        return self.tell()

    def _known_size(self) -> int:
        """The uncompressed size: from the index, or by reading to the end
        (where the position then is)."""
        while self._size is None and self._advance():
            pass
        assert self._size is not None
        return self._size

    def __iter__(self) -> GzipReader:
        self._check_open()
        return self

    def __next__(self) -> bytes:
        chunk, off = self._chunk, self._off
        nl = chunk.find(b"\n", off)
        if nl >= 0:
            self._off = nl + 1
            return chunk[off:nl + 1]
        line = self._readline(-1)
        if not line:
            raise StopIteration
        return line

    def readlines(self, hint: int | None = -1) -> list[bytes]:
        return super().readlines(-1 if hint is None else hint)

    def close(self) -> None:
        if self.closed:
            return
        try:
            if self._segments is not None:
                self._segments.close()
            if self._stream is not None:
                self._stream.stop()
            if self._owned and self._fp is not None:
                self._fp.close()
        finally:
            self._fp = None
            self._chunk = b""
            super().close()

    def __repr__(self) -> str:
        return f"<kest_gzip {self.name!r} 0x{id(self):x}>"


def decompress(data: bytes | bytearray | memoryview, *, threads: int = 1) -> bytes:
    """All the members of gzip data, inflated and checked, in time linear
    in the data's size (trailing zero padding allowed, as gzip reads it)."""
    with GzipReader(io.BytesIO(data), threads=threads) as f:
        return f.read()
