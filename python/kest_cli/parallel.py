"""gzip output: the input in segments, compressed in a thread pool (or in
this thread with one thread), joined into one gzip member in input order."""
from __future__ import annotations

import collections
import os
import queue
import threading
from typing import Any, Callable, Generic, TypeVar

import kest

from . import signals
from kest_gzip.segments import crc32_combine, gzip_trailer as trailer, open_end

from .gzip_member import header
from .report import Progress
from .streams import CHUNK, Sink, Source

T = TypeVar("T")

# The unit of work. Segments start at fixed offsets whatever the number of
# threads, so the output depends on the input alone.
SEGMENT = 4 << 20

# The header of the module's gzip streams: no name, no time stamp.
MODULE_HEADER = header()

# What a worker returns for one segment: its raw deflate data but the end,
# the end as flush() wrote it, its CRC-32 and its size.
Compressed = tuple[list[bytes], bytes, int, int]


def _segment(chunks: list[bytes], level: int) -> Compressed:
    """The module's gzip stream of the segment without its frame: the
    encoder takes the CRC-32 as it goes, faster than a second pass would.
    The frame is fixed: the header comes with the first call, even an empty
    one, which changes nothing else; the trailer is the last 8 bytes."""
    c = kest.compressobj(level, kest.KEST_FMT_GZIP)
    if c.compress(b"") != MODULE_HEADER:
        raise AssertionError("the module's gzip header is not the one expected")
    parts = [c.compress(chunk) for chunk in chunks]
    end = c.flush()
    crc = int.from_bytes(end[-8:-4], "little")
    return parts, end[:-8], crc, sum(map(len, chunks))


def _segment_at(src: Source, offset: int, level: int) -> Compressed:
    chunks = []
    size = 0
    while size < SEGMENT:
        data = src.pread(offset + size, min(CHUNK, SEGMENT - size))
        if not data:
            break
        chunks.append(data)
        size += len(data)
    return _segment(chunks, level)


class _Job(Generic[T]):
    """One call for a worker. Its end is a plain lock that the worker
    releases: a wait for it that a signal cuts short holds nothing, where a
    future's condition can be left locked by the waiter, with the worker
    then stuck on it for ever."""

    def __init__(self, fn: Callable[..., T], args: tuple[Any, ...]) -> None:
        self.fn = fn
        self.args = args
        self.result: T | None = None
        self.error: BaseException | None = None
        self.done = threading.Lock()
        self.done.acquire()

    def run(self) -> None:
        try:
            self.result = self.fn(*self.args)
        except BaseException as e:
            self.error = e
        finally:
            self.done.release()

    def wait(self) -> T:
        with signals.interruptible():
            self.done.acquire()
        if self.error is not None:
            raise self.error
        assert self.result is not None
        return self.result


class _Pool:
    """Worker threads fed through a queue. Starting and stopping them runs
    outside any interruptible point: both are short, and a signal in their
    middle could leave a thread that no one joins or one that never starts."""

    def __init__(self) -> None:
        self.jobs: queue.SimpleQueue[_Job[Any] | None] = queue.SimpleQueue()
        self.threads: list[threading.Thread] = []
        self.stopping = False

    def start(self, n: int) -> None:
        for i in range(n):
            t = threading.Thread(target=self._work, name=f"kest-{i}")
            t.start()
            self.threads.append(t)

    def _work(self) -> None:
        while (job := self.jobs.get()) is not None:
            if self.stopping:
                job.done.release()  # dropped: nobody waits for it
            else:
                job.run()

    def submit(self, fn: Callable[..., T], *args: Any) -> _Job[T]:
        job = _Job(fn, args)
        self.jobs.put(job)
        return job

    def close(self) -> None:
        """Drops the work not started and joins the threads, which end
        within the segment they are on."""
        self.stopping = True
        for _ in self.threads:
            self.jobs.put(None)
        for t in self.threads:
            t.join()


class _Inline(_Pool):
    """One thread: each segment is compressed when it is submitted."""

    def start(self, n: int) -> None:
        pass

    def submit(self, fn: Callable[..., T], *args: Any) -> _Job[T]:
        job = _Job(fn, args)
        job.run()
        return job


def _keep_freed_memory() -> None:
    """Every segment gets a new compressor, whose output buffer (over a MiB)
    and results glibc's malloc hands back to the kernel as soon as they are
    freed; each segment then faults its pages in anew, and the page faults
    of all threads queue on one lock. Keeping freed memory for reuse makes
    -p 8 about a fifth faster. Memory stays bounded by the segments in
    flight."""
    try:
        os.confstr("CS_GNU_LIBC_VERSION")
        import ctypes
        mallopt = ctypes.CDLL(None).mallopt
    except (ValueError, OSError, AttributeError, ImportError):
        return  # not glibc
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
    mallopt(M_MMAP_THRESHOLD, 32 << 20)  # glibc's largest
    mallopt(M_TRIM_THRESHOLD, 256 << 20)


def compress_gzip(src: Source, out: Sink, level: int, threads: int, head: bytes, bar: Progress) -> None:
    """Writes one gzip member: head, the segments' deflate data in input
    order, and a trailer with the CRC-32 and size of the whole input.

    Each segment is its own raw deflate stream. Every one but the last has
    its final block replaced by an empty stored block (open_end), so the
    segments read as one stream that ends with the last segment's final
    block. A segment's end is held back until the next segment shows that
    more input followed: an input that ends on a segment boundary leaves an
    empty segment after it, and the full one before it is then the last.

    At most two segments per thread are in flight, so memory stays bounded
    whatever the input size. A regular file is read by the workers
    themselves, at the segment's offset, so that one thread reading does
    not limit many compressing; a pipe is read here. Both cut the same
    segments."""
    if threads > 1:
        _keep_freed_memory()
        pool = _Pool()
    else:
        pool = _Inline()
    pending: collections.deque[_Job[Compressed]] = collections.deque()
    offset = 0

    def submit() -> None:
        nonlocal offset
        if src.size_hint is None:
            chunks = []
            size = 0
            while size < SEGMENT and (data := src.read(min(CHUNK, SEGMENT - size))):
                chunks.append(data)
                size += len(data)
            pending.append(pool.submit(_segment, chunks, level))
        else:
            pending.append(pool.submit(_segment_at, src, offset, level))
        offset += SEGMENT

    def more() -> bool:
        # Past the size seen at the start (a file that grows), one segment
        # at a time until one comes back short.
        if src.size_hint is None:
            return not src.eof
        return offset < src.size_hint or not pending

    crc = 0
    total = 0
    held: bytes | None = None
    try:
        pool.start(threads)
        out.write(head)
        while True:
            while len(pending) < 2 * threads and more():
                submit()
            if not pending:
                break
            parts, end, segment_crc, size = pending.popleft().wait()
            if size or held is None:
                if held is not None:
                    out.write(open_end(held))
                for part in parts:
                    out.write(part)
                held = end
                crc = crc32_combine(crc, segment_crc, size)
                total += size
            if src.size_hint is not None:
                src.count += size
            bar.advance(size)
            if size < SEGMENT:
                # The end of the input: whatever is in flight lies past it.
                break
    finally:
        pool.close()
    assert held is not None
    out.write(held)
    out.write(trailer(crc, total))
