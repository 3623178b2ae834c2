"""glibc's malloc told to keep freed memory for reuse, once per process.

The calls' inputs (1 MiB each), the compressors' buffers and the results
glibc's malloc hands back to the kernel as soon as they are freed; each
segment then faults its pages in anew (a page fault for every 4 KiB of
output: a sixth of the CPU time at -p 4), and the page faults of all
threads queue on one lock. Keeping freed memory for reuse makes the
command's -p 8 about a fifth faster, and a cluster task (whose worker
process Dask starts with a low trim threshold) about a quarter. Memory
stays bounded by the segments in flight. Each thread keeps its own arena:
a call's result is made at the room the call may need and then cut to
size, and in one arena shared by all threads the holes those cuts leave
interleave and no next room fits them (about 10 MiB more at -p 8).

The setting itself is the private extension's (mallopt, where the C library
is glibc): through ctypes, its import and that of os cost a threaded run of
the command about a sixth of its start-up."""
from __future__ import annotations

_memory_kept = False


def keep_freed_memory() -> None:
    global _memory_kept
    if _memory_kept:
        return
    _memory_kept = True
    from ._native import keep_freed_memory as keep
    keep()
