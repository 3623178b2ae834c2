"""Compression with -p: independent segments in a thread pool, each one
gzip member, written in input order."""
from __future__ import annotations

import collections
import os
from concurrent.futures import Future, ThreadPoolExecutor

import kest

from .report import Progress
from .streams import CHUNK, Sink, Source

# The unit of work with -p: each segment becomes one gzip member.
SEGMENT = 4 << 20


def _member(chunks: list[bytes], level: int) -> tuple[list[bytes], int]:
    c = kest.compressobj(level, kest.KEST_FMT_GZIP)
    parts = [c.compress(chunk) for chunk in chunks]
    parts.append(c.flush())
    return parts, sum(map(len, chunks))


def _member_at(src: Source, offset: int, level: int) -> tuple[list[bytes], int]:
    chunks = []
    size = 0
    while size < SEGMENT:
        data = src.pread(offset + size, min(CHUNK, SEGMENT - size))
        if not data:
            break
        chunks.append(data)
        size += len(data)
    return _member(chunks, level)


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


def compress_parallel(src: Source, out: Sink, level: int, threads: int, bar: Progress) -> None:
    """Segments of SEGMENT bytes are compressed in parallel, each into its
    own gzip member, and written in input order; a gzip reader takes the
    members as one stream. At most two segments per thread are in flight,
    so memory stays bounded whatever the input size.

    A regular file is read by the workers themselves, at the segment's
    offset, so that one thread reading does not limit many compressing; a
    pipe is read here. Both cut the same segments, so the output depends
    only on the input."""
    _keep_freed_memory()
    pool = ThreadPoolExecutor(threads, thread_name_prefix="kest")
    pending: collections.deque[Future[tuple[list[bytes], int]]] = collections.deque()
    offset = 0

    def submit() -> None:
        nonlocal offset
        if src.size_hint is None:
            chunks = []
            size = 0
            while size < SEGMENT and (data := src.read(min(CHUNK, SEGMENT - size))):
                chunks.append(data)
                size += len(data)
            pending.append(pool.submit(_member, chunks, level))
        else:
            pending.append(pool.submit(_member_at, src, offset, level))
        offset += SEGMENT

    def more() -> bool:
        # Past the size seen at the start (a file that grows), one segment
        # at a time until one comes back short.
        if src.size_hint is None:
            return not src.eof
        return offset < src.size_hint or not pending

    try:
        first = True
        while True:
            while len(pending) < 2 * threads and more():
                submit()
            if not pending:
                break
            parts, size = pending.popleft().result()
            if size or first:
                # An empty input is still one (empty) member.
                for part in parts:
                    out.write(part)
            first = False
            if src.size_hint is not None:
                src.count += size
            bar.advance(size)
            if size < SEGMENT:
                # The end of the input: whatever is in flight lies past it.
                break
    finally:
        # Work not started is dropped; the segments running end within
        # milliseconds.
        pool.shutdown(wait=True, cancel_futures=True)
