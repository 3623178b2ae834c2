"""The segment pipeline: segments compressed in worker threads (or in the
calling thread), written in input order, joined by a container's rules.

It knows nothing of the container. A Framing says what goes first (the
header), how a worker encodes one segment (which also gives the segment's
check value), how check values combine, and what goes last (the trailer).
For a joined container (gzip, zlib), the segments are one deflate stream:
each segment's end, as the encoder's flush wrote it, is held back until it
is known whether more follows; if so, its final block is replaced by an
empty stored block (segments.open_end) and the next segment follows on a
byte boundary. Otherwise (BGZF) every segment is a run of complete members.

At most one segment per thread and two more are in flight (submitted and
not yet written; two for one thread), or up to three per thread for segments that
the workers read themselves, which hold nothing until started (sixteen
less the threads at most, one per thread at least); so
memory stays bounded whatever the input size, and a segment's input is
dropped call by call as the worker encodes it."""
from __future__ import annotations

import _thread
import posix

# Threads, typing, dataclasses and the like are not imported before they are
# needed: the kest command writes every small file through this pipeline,
# and their import would cost it more than compressing one.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any, ContextManager, Union

    # A segment's input: its calls, or a function that a worker calls to
    # get them (to read the input in the workers: an iterator of the calls
    # is read one call at a time as the worker encodes them).
    Calls = Union[Sequence[bytes], Callable[[], Iterable[bytes]]]

from .segments import open_end

# The end of a deflate stream whose segments were all opened: an empty final
# fixed-Huffman block (BFINAL 1, BTYPE 01, end-of-block), from a byte
# boundary.
FINAL_EMPTY_BLOCK = b"\x03\x00"


class Encoded(tuple[list[bytes], bytes, int, int, tuple[tuple[int, int], ...]]):
    """One segment as a worker encoded it. parts: the bytes to write in
    order; end: for a joined container, the end of the deflate stream as the
    flush wrote it (pending bits and an empty final block), else b"";
    check: the segment's check value; size: its input's length; points:
    (compressed, uncompressed) offsets into the segment where a reader can
    start: the segment's start for a joined container, each member's start
    for BGZF."""

    __slots__ = ()

    def __new__(cls, parts: list[bytes], end: bytes, check: int, size: int,
                points: tuple[tuple[int, int], ...]) -> Encoded:
        return super().__new__(cls, (parts, end, check, size, points))

    @property
    def parts(self) -> list[bytes]:
        return self[0]

    @property
    def end(self) -> bytes:
        return self[1]

    @property
    def check(self) -> int:
        return self[2]

    @property
    def size(self) -> int:
        return self[3]

    @property
    def points(self) -> tuple[tuple[int, int], ...]:
        return self[4]


class Framing:
    """A container, as the pipeline drives it. encode(calls, level) runs in
    a worker and takes the calls one at a time (segments.each_call); combine(check,
    segment_check, segment_size) -> the check of both; trailer(check,
    total_size) -> the container's last bytes. segment_size and call_size
    are how the writer cuts its input. Not to be changed once made."""

    __slots__ = ("header", "encode", "initial_check", "combine", "trailer", "joined", "segment_size", "call_size")

    def __init__(self, header: bytes, encode: Callable[[Iterable[bytes], int], Encoded], initial_check: int,
                 combine: Callable[[int, int, int], int], trailer: Callable[[int, int], bytes], joined: bool,
                 segment_size: int, call_size: int) -> None:
        self.header = header
        self.encode = encode
        self.initial_check = initial_check
        self.combine = combine
        self.trailer = trailer
        self.joined = joined
        self.segment_size = segment_size
        self.call_size = call_size

    def replace(self, **changes: Any) -> Framing:
        """A copy with the fields named changed."""
        fields = {name: getattr(self, name) for name in self.__slots__}
        return Framing(**{**fields, **changes})


class _Unguarded:
    """A wait that nothing cuts short."""

    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


class _Job:
    """One segment for a worker. Its end is a plain lock that the worker
    releases: waiting for it can be cut short by a signal and holds nothing,
    where a condition variable's lock could be left held by the waiter."""

    __slots__ = ("calls", "level", "encode", "result", "error", "done", "collected", "failed")

    def __init__(self, encode: Callable[[Iterable[bytes], int], Encoded], calls: Calls, level: int,
                 failed: Callable[[], None] | None = None) -> None:
        self.encode = encode
        self.failed = failed  # told at once, from the worker, of an error
        self.calls = calls
        self.level = level
        self.result: Encoded | None = None
        self.error: BaseException | None = None
        self.done = _thread.allocate_lock()
        self.done.acquire()
        self.collected = False  # the waiter holds the lock: the job is done

    def ready(self) -> bool:
        """Whether the job is done, without waiting."""
        if not self.collected:
            self.collected = self.done.acquire(blocking=False)
        return self.collected

    def wait(self, waiting: Callable[[], ContextManager[Any]]) -> Encoded:
        if not self.collected:
            with waiting():
                self.done.acquire()
            self.collected = True
        if self.error is not None:
            raise self.error
        assert self.result is not None
        return self.result

    def run(self) -> None:
        try:
            calls = self.calls
            self.calls = ()
            self.result = self.encode(calls() if callable(calls) else list(calls), self.level)
        except BaseException as e:  # handed to the thread that waits for it
            self.error = e
            if self.failed is not None:
                self.failed()
        finally:
            self.done.release()


class _Workers:
    """Daemon threads fed through a queue: an unclosed pipeline's threads
    never hold up the interpreter's exit (a pipeline is closed at exit by its
    owner instead)."""

    def __init__(self, n: int) -> None:
        import queue
        import threading
        self.jobs: queue.SimpleQueue[_Job | None] = queue.SimpleQueue()
        self.stopping = False
        self.threads = [threading.Thread(target=self._work, name=f"kest_gzip-{i}", daemon=True) for i in range(n)]
        started = []
        try:
            for t in self.threads:
                t.start()
                started.append(t)
        except BaseException:
            self.threads = started
            self.close()
            raise

    def _work(self) -> None:
        while (job := self.jobs.get()) is not None:
            if self.stopping:
                job.calls = ()
                job.done.release()  # dropped: nobody waits for it
            else:
                job.run()

    def submit(self, job: _Job) -> None:
        self.jobs.put(job)

    def close(self) -> None:
        """Drops the jobs not started and joins the threads, which end with
        the segment they are on."""
        self.stopping = True
        for _ in self.threads:
            self.jobs.put(None)
        import threading
        for t in self.threads:
            if t is not threading.current_thread():
                t.join()
        self.threads = []


def thread_count(threads: int) -> int:
    """threads as the pipeline takes it: N >= 1 workers, 0 for none (the
    calling thread encodes), -1 for one per CPU this process may run on."""
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an integer, not {type(threads).__name__}")
    if threads == -1:
        return len(posix.sched_getaffinity(0)) if hasattr(posix, "sched_getaffinity") else posix.cpu_count() or 1
    if threads < 0:
        raise ValueError("threads must be -1, 0 or a positive number")
    return threads


class SegmentPipeline:
    """Writes one container through sink: the header at once, then each
    submitted segment in order, then at close() the end and the trailer.

    sink(data) must write all of data. waiting() is entered around every
    wait for a worker (the command makes its signals stop the wait there).
    short_ends: a segment shorter than the framing's segment size ends the
    input (the segments after it are dropped). failed() is called from a
    worker as soon as its segment fails; background_failed then holds, and
    drain() raises that segment's error.
    After any exception the pipeline is broken: it writes nothing more, and
    abort() releases its threads.

    position and size: the bytes written to sink and the input taken so far;
    points: the (compressed, uncompressed) offsets of every place where a
    reader can start, in order."""

    def __init__(self, sink: Callable[[bytes], object], framing: Framing, *, level: int, threads: int,
                 waiting: Callable[[], ContextManager[Any]] = _Unguarded,
                 short_ends: bool = False, failed: Callable[[], None] | None = None) -> None:
        self._sink = sink
        # Called from a worker the moment its segment fails, so that the
        # owner's next call can raise the error (background_failed, drain)
        # without waiting for that segment's turn.
        self._failed = failed
        self.background_failed = False
        self._framing = framing
        self._level = level
        self._waiting = waiting
        self._threads = thread_count(threads)
        # A segment for each worker and two more (two in all for one, so
        # that it compresses the next while the last is written): while
        # this thread waits for the oldest, or fills and copies the next
        # segment's calls, every worker that finishes finds another one
        # queued instead of waiting for it (segments of one input differ
        # threefold in time). Threads=4 writes 1.3x faster than with one
        # per worker. A segment holds at most its input and its output
        # (both about a segment, stored), so the two more keep the peak
        # within two segments per thread and 16 MiB.
        self._in_flight = 2 if self._threads <= 1 else self._threads + 2
        # A segment that its worker reads itself (its calls a function)
        # holds nothing until a worker starts it, so more of those go
        # ahead, up to three times the workers: a worker done with its
        # segment goes on to the next instead of waiting for a slower one
        # before it to be written (segments of one input differ threefold
        # in time), and while this thread writes, the workers still have
        # segments queued. Each that finishes early waits with its output
        # (about 1.2 MiB), and each worker keeps its arena (about 3 MiB), so
        # the workers and these segments together stay at sixteen: -p 4
        # goes twelve ahead (5% faster than eight), -p 8 eight, under
        # 48 MiB.
        self._in_flight_read = max(2, self._threads, min(3 * self._threads, 16 - self._threads))
        # Started with the first segment for them: a small output never
        # starts a thread.
        self._workers: _Workers | None = None
        # In input order; a few segments at most.
        self._pending: list[_Job] = []
        self._held: bytes | None = None  # the last segment's end, not yet written
        self._opened = False  # a segment was written with its end opened
        self._check = framing.initial_check
        # Segments read by the workers themselves, at their offsets, from a
        # file that may shrink meanwhile: the first one that comes back
        # short is the end of the input, and those after it are dropped.
        self._short_ends = short_ends
        self._ended = False
        self.size = 0
        self.position = 0
        self.points: list[tuple[int, int]] = []
        self.error: BaseException | None = None
        self.finished = False
        try:
            self._write(framing.header)
        except BaseException:
            self.abort()
            raise

    def _worker_failed(self) -> None:
        self.background_failed = True
        if self._failed is not None:
            self._failed()

    def _write(self, data: bytes) -> None:
        if data:
            self._sink(data)
            self.position += len(data)

    def _guard(self) -> None:
        if self.error is not None:
            raise ValueError("the output failed earlier and is incomplete")
        if self.finished:
            raise ValueError("the output is finished")

    def submit(self, calls: Calls, *, inline: bool = False) -> None:
        """Takes one segment's input (the encoder's calls, or a function that
        returns them), encodes it in a worker or, with no threads or inline,
        here, and writes whatever segments are done in order, waiting while
        too many are in flight. The last segment is best encoded inline:
        this thread would only wait for it."""
        self._guard()
        try:
            job = _Job(self._framing.encode, calls, self._level, self._worker_failed)
            if inline or not self._threads:
                job.run()
            else:
                if self._workers is None:
                    self._workers = _Workers(self._threads)
                self._workers.submit(job)
            self._pending.append(job)
            limit = self._in_flight_read if callable(calls) else self._in_flight
            while self._pending and (len(self._pending) >= limit or self._pending[0].ready()):
                self._write_oldest()
        except BaseException as e:
            self._fail(e)
            raise

    def _write_oldest(self) -> None:
        result = self._pending[0].wait(self._waiting)
        self._pending.pop(0)
        self._put(result)

    def _put(self, r: Encoded) -> None:
        if self._ended or (r.size == 0 and (self.points or self._opened)):
            return  # nothing to add: an empty segment after data, or past the end
        self._ended = self._short_ends and r.size < self._framing.segment_size
        if self._held is not None:
            self._write(open_end(self._held))
            self._held = None
        start_c, start_u = self.position, self.size
        for c, u in r.points:
            self.points.append((start_c + c, start_u + u))
        for part in r.parts:
            self._write(part)
        if self._framing.joined:
            self._held = r.end
        self._check = self._framing.combine(self._check, r.check, r.size)
        self.size += r.size

    def drain(self) -> None:
        """Writes every segment in flight."""
        self._guard()
        try:
            while self._pending:
                self._write_oldest()
        except BaseException as e:
            self._fail(e)
            raise

    def flush(self) -> None:
        """Writes every segment in flight and makes what is written a whole
        that a reader can inflate: the last segment's end is opened, so the
        next segment starts on a byte boundary."""
        self.drain()
        try:
            if self._held is not None:
                self._write(open_end(self._held))
                self._held = None
                self._opened = True
        except BaseException as e:
            self._fail(e)
            raise

    def close(self) -> None:
        """Writes the segments in flight, the end of the stream and the
        trailer, and stops the threads."""
        self.drain()
        try:
            if self._framing.joined and self._held is None:
                if self._opened:
                    self._write(FINAL_EMPTY_BLOCK)
                else:
                    # No input at all: one empty segment.
                    self._put(self._framing.encode([b""], self._level))
            if self._held is not None:
                self._write(self._held)
                self._held = None
            self._write(self._framing.trailer(self._check, self.size))
            self.finished = True
        except BaseException as e:
            self._fail(e)
            raise
        finally:
            self._stop()

    def _fail(self, e: BaseException) -> None:
        if self.error is None:
            self.error = e
        self.abort()

    def abort(self) -> None:
        """Stops the threads and drops the segments in flight; writes
        nothing."""
        self._pending.clear()
        self._stop()

    def _stop(self) -> None:
        workers, self._workers = self._workers, None
        if workers is not None:
            workers.close()
