"""Removing an input once its output is in place and on disk.

An input goes only once its output is durable, and only if its name still
names the file that was read, with the size and time it was read with. By
default outputs are made durable a batch at a time: the inputs of the
batch wait, the file system is synced once, then they are removed. Whatever
stops the run in between (a signal, a crash, the power) leaves each input
beside its complete output, never neither. --synchronous syncs each output
and its directory before its input goes; --no-sync removes at once, with
no sync at all, as gzip does."""
from __future__ import annotations

import os

from . import messages
from .errors import WARNING, Failure
from .report import shown

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

# A batch is synced once it holds this many inputs or this much data, or
# has waited this long: more in a batch is fewer syncs, and a longer wait
# before any input goes.
BATCH_FILES = 1024
BATCH_BYTES = 256 << 20
BATCH_SECONDS = 2.0


class Read:
    """One input whose output is in place: what to remove, and what it must
    still be for that."""

    __slots__ = ("name", "target", "dev", "ino", "size", "mtime_ns", "decompressing", "done")

    def __init__(self, name: str, target: str, opened: os.stat_result, size: int, decompressing: bool,
                 done: Callable[[], None]) -> None:
        self.name = name
        self.target = target
        self.dev, self.ino = opened.st_dev, opened.st_ino
        # The size is what was read; the time is the one the file had when
        # it was opened: a write since then changed it.
        self.size = size
        self.mtime_ns = opened.st_mtime_ns
        self.decompressing = decompressing
        # What to report once the input is gone.
        self.done = done


def remove(item: Read) -> None:
    """Removes the input, unless the name now names another file (or none),
    or the file has another size or time than what was read: then whatever
    was added or changed is only there, and the input stays."""
    name, target = shown(item.name), shown(item.target)
    job = "decompressing" if item.decompressing else "compressing"
    try:
        named = os.stat(item.name)
    except FileNotFoundError:
        raise Failure(messages.REMOVED.format(name=name, job=job, target=target), WARNING) from None
    except OSError as e:
        raise Failure(messages.NOT_REMOVED.format(name=name, reason=e.strerror, target=target)) from None
    if (named.st_dev, named.st_ino) != (item.dev, item.ino):
        raise Failure(messages.REPLACED.format(name=name, job=job, target=target), WARNING)
    if named.st_size != item.size or named.st_mtime_ns != item.mtime_ns:
        raise Failure(messages.CHANGED.format(name=name, job=job, target=target), WARNING)
    try:
        os.unlink(item.name)
    except FileNotFoundError:
        raise Failure(messages.REMOVED.format(name=name, job=job, target=target), WARNING) from None
    except OSError as e:
        raise Failure(messages.NOT_REMOVED.format(name=name, reason=e.strerror, target=target)) from None


def sync_directory(path: str) -> None:
    """Puts a directory's entries on disk: an output's name is durable only
    then."""
    try:
        dfd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    except OSError:
        pass  # not every file system can sync a directory


def _syncfs() -> Callable[[int], int] | None:
    """The system's syncfs(), which writes back one file system, or None."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        fn = libc.syncfs
    except (ImportError, OSError, AttributeError):
        return None
    fn.argtypes = [ctypes.c_int]

    def syncfs(fd: int) -> int:
        if fn(fd) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
        return 0
    return syncfs


def sync_outputs(targets: list[str]) -> None:
    """Makes the outputs named (their data and their names) durable: each
    file system they are on is synced once. OSError if one could not be."""
    syncfs = _syncfs()
    if syncfs is None:
        os.sync()  # every file system, but only once
        return
    seen = set()
    for directory in dict.fromkeys(os.path.dirname(t) or "." for t in targets):
        dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            dev = os.fstat(dfd).st_dev
            if dev not in seen:
                seen.add(dev)
                syncfs(dfd)
        finally:
            os.close(dfd)


class Removals:
    """The inputs waiting for their outputs to be durable. report(failure)
    tells of an input that was kept, and gives the status it earns."""

    def __init__(self, mode: str, report: Callable[[Failure], None]) -> None:
        self.mode = mode
        self.report = report
        self.waiting: list[Read] = []
        self.bytes = 0
        self.since = 0.0

    def output_synced(self) -> bool:
        """Whether each output is to be synced as it is finished."""
        return self.mode == "each"

    def add(self, item: Read) -> None:
        if self.mode != "batch":
            if self.mode == "each":
                sync_directory(os.path.dirname(item.target) or ".")
            self._remove(item)
            return
        import time
        now = time.monotonic()
        if not self.waiting:
            self.since = now
        self.waiting.append(item)
        self.bytes += item.size
        if len(self.waiting) >= BATCH_FILES or self.bytes >= BATCH_BYTES or now - self.since >= BATCH_SECONDS:
            self.flush()

    def flush(self) -> None:
        """Syncs the outputs waiting, then removes their inputs; an input
        whose output could not be made durable is kept."""
        waiting, self.waiting, self.bytes = self.waiting, [], 0
        if not waiting:
            return
        try:
            sync_outputs([item.target for item in waiting])
        except OSError as e:
            for item in waiting:
                self.report(Failure(messages.NOT_REMOVED.format(
                    name=shown(item.name), reason=e.strerror, target=shown(item.target))))
            return
        for item in waiting:
            self._remove(item)

    def _remove(self, item: Read) -> None:
        try:
            remove(item)
        except Failure as e:
            self.report(e)
        else:
            item.done()

