"""Reading a gzip file through its index: the checks before the index is
used, and the segments between consecutive points, each inflated alone
(in a thread pool when asked) and checked before any of its bytes is used.

A segment must consume exactly its compressed range and give exactly the
length the index says; between kest segments the range must end with the
empty stored block 00 00 FF FF and leave the inflater on a byte-aligned
block boundary; between BGZF blocks it must end where a member ends."""
from __future__ import annotations

import os
import threading
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from gzip import BadGzipFile
from typing import BinaryIO, NamedTuple

from . import bgzf_blocks, gzi, gzidx
from ._native import crc32_combine
from .index import Index
from .members import HEADER_MAX, TRUNCATED, Members, parse_header

_EMPTY_STORED = b"\x00\x00\xff\xff"
# The most output between two points that the reader takes: a segment is
# inflated whole, and checked, before any of it is handed out.
MAX_SEGMENT = 64 << 20

PRead = Callable[[int, int], bytes]


class IndexMismatch(BadGzipFile):
    """The file does not hold what its index says."""


class Segment(NamedTuple):
    """One inflated segment. first: CRC-32 and size of the output up to the
    end of the member it started in (or all of it); first_end: that
    member's trailer (crc, size) if it ends here; open: CRC-32 and size of
    a member that starts in this segment and goes on past it."""

    data: bytes
    first: tuple[int, int] | None
    first_end: tuple[int, int] | None
    open: tuple[int, int] | None


def pread_of(fileobj: BinaryIO) -> tuple[PRead, int]:
    """A thread-safe positional read of fileobj, and the file's size."""
    try:
        fd = fileobj.fileno()
        size = os.fstat(fd).st_size
    except (AttributeError, OSError, ValueError):
        fd = -1
    if fd >= 0:
        def pread(offset: int, n: int) -> bytes:
            parts = []
            while n > 0:
                piece = os.pread(fd, n, offset)
                if not piece:
                    break
                parts.append(piece)
                offset += len(piece)
                n -= len(piece)
            return b"".join(parts)
        return pread, size
    lock = threading.Lock()

    def locked_read(offset: int, n: int) -> bytes:
        with lock:
            fileobj.seek(offset)
            return fileobj.read(n)
    with lock:
        size = fileobj.seek(0, os.SEEK_END)
    return locked_read, size


def load_index(source: object, pread: PRead, size: int) -> Index:
    """The index given as an Index, a path, bytes or a binary file object,
    checked against the file: ValueError if it is not this file's."""
    if isinstance(source, Index):
        index = source
    else:
        if isinstance(source, (str, bytes, os.PathLike)) and not isinstance(source, bytes):
            with open(source, "rb") as f:
                raw = f.read()
        elif isinstance(source, (bytes, bytearray, memoryview)):
            raw = bytes(source)
        elif hasattr(source, "read"):
            raw = source.read()
            if not isinstance(raw, bytes):
                raise TypeError("index file object must be binary")
        else:
            raise TypeError(f"index must be a path, bytes, a binary file object or an Index, not {type(source).__name__}")
        if raw[:len(gzidx.MAGIC)] == gzidx.MAGIC:
            index = gzidx.loads(raw)
        else:
            points = gzi.load_points(raw)
            index = Index(size, bgzf_blocks.size_from(pread, points[-1], size), points, members=True)
    check_index(index, pread, size)
    return index


def check_index(index: Index, pread: PRead, size: int) -> None:
    if index.compressed_size != size:
        raise ValueError(f"index is for a file of {index.compressed_size} bytes, not {size}")
    # A segment is held whole until it is checked, in each thread.
    ends = [u for _, u in index.points[1:]] + [index.uncompressed_size]
    if max(b - a for (_, a), b in zip(index.points, ends)) > MAX_SEGMENT:
        raise ValueError(f"index points are more than {MAX_SEGMENT >> 20} MiB of data apart")
    if not index.members:
        # The first point is where the first member's header ends.
        start = index.points[0][0]
        try:
            # parse_header takes no header longer than this.
            parsed = parse_header(pread(0, min(start, HEADER_MAX + 2)), 0)
        except BadGzipFile:
            parsed = None
        if parsed is None or parsed[0] != start:
            raise ValueError("index does not start at the end of the file's gzip header")


class Segments:
    """The segments of a file by its index, inflated in the calling thread
    or, ahead of a reader going forward, in `threads` worker threads."""

    def __init__(self, pread: PRead, index: Index, threads: int, name: str = "") -> None:
        self.index = index
        self._pread = pread
        self._threads = threads
        self._name = name
        self.bounds = index.points + ((index.compressed_size, index.uncompressed_size),)
        self.count = len(index.points)
        self._pool: ThreadPoolExecutor | None = None
        self._pool_pid = 0
        self._ahead: dict[int, Future[Segment]] = {}

    def start(self, i: int) -> int:
        return self.bounds[i][1]

    def decode(self, i: int) -> Segment:
        """Segment i, inflated and checked; IndexMismatch or the error of
        its data (BadGzipFile, EOFError) if it is not what the index says."""
        (c0, u0), (c1, u1) = self.bounds[i], self.bounds[i + 1]
        data = self._pread(c0, c1 - c0)
        if len(data) != c1 - c0:
            raise EOFError(TRUNCATED)
        expected = u1 - u0
        fed = [data]
        in_deflate = not self.index.members
        m = Members(lambda: fed.pop() if fed else b"", in_deflate=in_deflate, feed_max=max(len(data), 1))
        parts = []
        got = 0
        while True:
            piece = m.read(expected - got + 1)
            if not piece:
                break
            got += len(piece)
            parts.append(piece)
            if got > expected:
                break
        last = i + 1 == self.count
        if got != expected:
            self._mismatch(c0, f"gives {got if got <= expected else 'more than'} bytes, not {expected}")
        if last or self.index.members:
            if not m.ended:
                if last:
                    raise EOFError(TRUNCATED)
                self._mismatch(c0, "does not end where a member ends")
        elif not (m.in_member and data.endswith(_EMPTY_STORED) and m.at_block_boundary()):
            self._mismatch(c0, "does not end on a block boundary")
        if not in_deflate:
            return Segment(b"".join(parts), None, None, None)
        if m.first_end is None:
            return Segment(b"".join(parts), (m.crc, m.size), None, None)
        crc, usize, tcrc, tsize = m.first_end
        return Segment(b"".join(parts), (crc, usize), (tcrc, tsize),
                       (m.crc, m.size) if m.in_member else None)

    def _mismatch(self, offset: int, what: str) -> None:
        raise IndexMismatch(f"{self._name or 'gzip file'}: the segment at byte {offset} {what}: the file does not match its index")

    def get(self, i: int, forward: bool) -> Segment:
        """Segment i. forward: the reader goes on from segment i - 1, so the
        next ones are inflated ahead of it in the worker threads."""
        if self._pool is not None and self._pool_pid != os.getpid():
            # A forked child: the parent's workers and what they were
            # inflating did not come along.
            self._pool = None
            self._ahead.clear()
        future = self._ahead.pop(i, None)
        if not forward:
            self.drop()
        if self._threads > 1 and forward:
            pool = self._workers()
            for j in range(i + 1, min(i + 1 + self._threads, self.count)):
                if j not in self._ahead:
                    self._ahead[j] = pool.submit(self.decode, j)
        if future is not None:
            return future.result()
        return self.decode(i)

    def _workers(self) -> ThreadPoolExecutor:
        if self._pool is None:
            self._pool = ThreadPoolExecutor(self._threads, thread_name_prefix="kest_gzip-reader")
            self._pool_pid = os.getpid()
        return self._pool

    def drop(self) -> None:
        """Forgets the segments inflated ahead."""
        for future in self._ahead.values():
            future.cancel()
        self._ahead.clear()

    def close(self) -> None:
        self.drop()
        if self._pool is not None and self._pool_pid == os.getpid():
            self._pool.shutdown(wait=True, cancel_futures=True)
        self._pool = None


class Chain:
    """The CRC-32 of the member being read, from its start, while the
    reader takes the segments in order; None once a seek skipped part of
    it. Checked against the member's trailer."""

    def __init__(self) -> None:
        self.value: tuple[int, int] | None = (0, 0)

    def take(self, seg: Segment) -> None:
        if seg.first is None:
            return
        if self.value is not None:
            crc, size = self.value
            self.value = (crc32_combine(crc, seg.first[0], seg.first[1]), size + seg.first[1])
        if seg.first_end is not None:
            if self.value is not None:
                crc, size = self.value
                if crc != seg.first_end[0]:
                    raise BadGzipFile(f"CRC check failed {hex(seg.first_end[0])} != {hex(crc)}")
                if size & 0xFFFFFFFF != seg.first_end[1]:
                    raise BadGzipFile("Incorrect length of data produced")
            self.value = seg.open
