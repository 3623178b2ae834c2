"""glibc's malloc told to keep freed memory for reuse, once per process.

Every segment gets a new compressor, whose output buffer (over a MiB) and
results glibc's malloc hands back to the kernel as soon as they are freed;
each segment then faults its pages in anew, and the page faults of all
threads queue on one lock. Keeping freed memory for reuse makes the
command's -p 8 about a fifth faster, and a cluster task (whose worker
process Dask starts with a low trim threshold) about a quarter. Memory
stays bounded by the segments in flight. One arena for all threads: each
thread's own would keep its own free megabytes (about 7 MiB more at -p 8),
and the few allocations per megabyte of input make no contention on one."""
from __future__ import annotations

import os

_memory_kept = False


def keep_freed_memory() -> None:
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
