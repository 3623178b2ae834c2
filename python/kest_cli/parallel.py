"""Compression: the input in segments, compressed in worker threads (or in
this thread when there is one segment or less), joined in input order into
one stream of the chosen container. One path for every format and thread
count, so the output depends on the input alone."""
from __future__ import annotations

import collections
import os
import queue
import threading
from typing import Any, Callable, Generic, TypeVar

import kest
from kest_gzip.segments import open_end

from . import signals
from .frames import Frame
from .report import Progress
from .streams import CHUNK, Sink, Source

T = TypeVar("T")

# The unit of work. Segments start at fixed offsets whatever the number of
# threads, so the output depends on the input alone.
SEGMENT = 4 << 20

# What a worker returns for one segment: its deflate data but the end, the
# end as flush() wrote it (without the module's trailer), the segment's
# check value and its size.
Compressed = tuple[list[bytes], bytes, int, int]


def _segment(next_chunk: Callable[[int], bytes], level: int, frame: Frame) -> Compressed:
    """The module's stream of one segment without its frame: the encoder
    takes the check value as it goes, faster than a second pass would. The
    module's header comes with the first call, even an empty one, which
    changes nothing else. next_chunk(done) gives the segment's next call
    (b"" at its end); each is dropped once compressed, so a worker holds one
    call's input at a time."""
    c = kest.compressobj(level, frame.module_format)
    c.compress(b"")
    parts = []
    size = 0
    while size < SEGMENT:
        data = next_chunk(size)
        n = len(data)
        if n:
            parts.append(c.compress(data))
        # Dropped before the next read, which would otherwise be a second
        # call's input held at once.
        del data
        size += n
        if n < CHUNK:
            break  # the end of the input
    end = c.flush()
    return parts, end[:len(end) - frame.tail_bytes], frame.check_of(end), size


def _segment_at(src: Source, offset: int, level: int, frame: Frame) -> Compressed:
    """A segment of a regular file, read by the worker at its offset."""
    return _segment(lambda done: src.pread(offset + done, min(CHUNK, SEGMENT - done)), level, frame)


def _segment_of(chunks: list[bytes], level: int, frame: Frame) -> Compressed:
    """A segment read from a pipe by the main thread."""
    chunks.reverse()
    return _segment(lambda done: chunks.pop() if chunks else b"", level, frame)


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


_memory_kept = False


def _keep_freed_memory() -> None:
    """Every segment gets a new compressor, whose output buffer (over a MiB)
    and results glibc's malloc hands back to the kernel as soon as they are
    freed; each segment then faults its pages in anew, and the page faults
    of all threads queue on one lock. Keeping freed memory for reuse makes
    -p 8 about a fifth faster. Memory stays bounded by the segments in
    flight. One arena for all threads: each thread's own would keep its own
    free megabytes (about 7 MiB more at -p 8), and the few allocations per
    megabyte of input make no contention on one."""
    global _memory_kept
    if _memory_kept:
        return
    _memory_kept = True
    try:
        os.confstr("CS_GNU_LIBC_VERSION")
        import ctypes
        mallopt = ctypes.CDLL(None).mallopt
    except (ValueError, OSError, AttributeError, ImportError):
        return  # not glibc
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD, M_ARENA_MAX = -1, -3, -8
    mallopt(M_MMAP_THRESHOLD, 32 << 20)  # glibc's largest
    mallopt(M_TRIM_THRESHOLD, 256 << 20)
    mallopt(M_ARENA_MAX, 1)


def module_header(level: int, frame: Frame) -> bytes:
    """What the module writes before a stream's data: the zlib header that
    the command writes too."""
    return kest.compressobj(level, frame.module_format).compress(b"")


def compress(src: Source, out: Sink, level: int, threads: int, frame: Frame, head: bytes, bar: Progress) -> None:
    """Writes one stream: head, the segments' deflate data in input order,
    and the frame's trailer with the check value and size of the whole.

    Each segment is its own raw deflate stream. Every one but the last has
    its final block replaced by an empty stored block (open_end), so the
    segments read as one stream that ends with the last segment's final
    block. A segment's end is held back until the next segment shows that
    more input followed: an input that ends on a segment boundary leaves an
    empty segment after it, and the full one before it is then the last.

    Workers compress while this thread writes what they finished, in order,
    so the encoder never waits for a write. At most two segments per thread
    are in flight, so memory stays bounded whatever the input size. With
    several workers, a regular file is read by the workers themselves, at
    the segment's offset, so that one thread reading does not limit many
    compressing; a pipe, or the input of one worker, is read here. Both cut
    the same segments. An input of one segment
    or less is compressed in this thread: there is nothing to overlap."""
    if src.size_hint is not None and src.size_hint < SEGMENT:
        pool: _Pool = _Inline()
    else:
        _keep_freed_memory()
        pool = _Pool()
    pending: collections.deque[_Job[Compressed]] = collections.deque()
    offset = 0
    # One worker: this thread reads the next segment while it compresses
    # the last, so that the encoder's thread spends no time on reads.
    sequential = src.size_hint is None or threads == 1
    # A segment for each worker and two waiting: enough to keep every worker
    # busy while the oldest one is written (or late), few enough that the
    # finished segments waiting for it stay few.
    in_flight = threads + 2

    def submit() -> None:
        nonlocal offset
        if sequential:
            chunks = []
            size = 0
            while size < SEGMENT and (data := src.read(min(CHUNK, SEGMENT - size))):
                chunks.append(data)
                size += len(data)
            pending.append(pool.submit(_segment_of, chunks, level, frame))
        else:
            pending.append(pool.submit(_segment_at, src, offset, level, frame))
        offset += SEGMENT

    def more() -> bool:
        # Past the size seen at the start (a file that grows), one segment
        # at a time until one comes back short.
        if sequential:
            return not src.eof
        return offset < (src.size_hint or 0) or not pending

    check = frame.start
    total = 0
    held: bytes | None = None
    try:
        pool.start(threads)
        out.write(head)
        while True:
            while len(pending) < in_flight and more():
                submit()
            if not pending:
                break
            parts, end, segment_check, size = pending.popleft().wait()
            if size or held is None:
                if held is not None:
                    out.write(open_end(held))
                for part in parts:
                    out.write(part)
                held = end
                check = frame.combine(check, segment_check, size)
                total += size
            if not sequential:
                src.count += size
            bar.advance(size)
            if size < SEGMENT:
                # The end of the input: whatever is in flight lies past it.
                break
    finally:
        pool.close()
    assert held is not None
    out.write(held)
    out.write(frame.end(check, total))
