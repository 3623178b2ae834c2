"""glibc's malloc told to keep freed memory for reuse, once per process.

The calls' inputs (1 MiB each) and the compressors' buffers glibc's malloc
hands back to the kernel as soon as they are freed; each segment then
faults its pages in anew, and the page faults of all threads queue on one
lock. Keeping freed memory below a little over the call size for reuse
makes the command's -p 8 about a fifth faster, and a cluster task (whose
worker process Dask starts with a low trim threshold) about a quarter.
Memory stays bounded by the segments in flight. A call's result is made at
the room the call may need (an eighth more than its input) and cut to size:
above the mark it gets pages of its own, so that the cut gives the rest
back rather than leave holes that no next room fits (about 15 MiB more at
-p 8); only the pages written are ever faulted in. One arena for all
threads: each thread's own would keep its own free megabytes (about 7 MiB
more at -p 8), and the few allocations per megabyte of input make no
contention on one."""
from __future__ import annotations

import os

from .segments import CALL_SIZE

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
    mallopt(M_MMAP_THRESHOLD, CALL_SIZE + (64 << 10))
    mallopt(M_TRIM_THRESHOLD, 256 << 20)
    mallopt(M_ARENA_MAX, 1)
