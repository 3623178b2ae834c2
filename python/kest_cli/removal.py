"""Removing an input once its output is in place and on disk.

An input goes only once its output is durable, and only if its name still
names the file that was read, with the size and time it was read with. By
default outputs are made durable a batch at a time: the inputs of the
batch wait, the file system is synced once, then they are removed. Whatever
stops the run in between (a signal, a crash, the power) leaves each input
beside its complete output, never neither. --synchronous syncs each output
and its directory before its input goes; --no-sync removes without any
sync, as gzip does (a batch at a time as well, since removals too wait on
the disk)."""
import posix

from . import messages, paths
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

    def __init__(self, name: str, target: str, opened: "posix.stat_result", size: int, decompressing: bool,
                 done: "Callable[[], None]") -> None:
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


def remove(item: "Read") -> None:
    """Removes the input, unless the name now names another file (or none),
    or the file has another size or time than what was read: then whatever
    was added or changed is only there, and the input stays."""
    name, target = shown(item.name), shown(item.target)
    job = "decompressing" if item.decompressing else "compressing"
    try:
        named = posix.stat(item.name)
    except FileNotFoundError:
        raise Failure(messages.REMOVED.format(name=name, job=job, target=target), WARNING) from None
    except OSError as e:
        raise Failure(messages.NOT_REMOVED.format(name=name, reason=e.strerror, target=target)) from None
    if (named.st_dev, named.st_ino) != (item.dev, item.ino):
        raise Failure(messages.REPLACED.format(name=name, job=job, target=target), WARNING)
    if named.st_size != item.size or named.st_mtime_ns != item.mtime_ns:
        raise Failure(messages.CHANGED.format(name=name, job=job, target=target), WARNING)
    try:
        posix.unlink(item.name)
    except FileNotFoundError:
        raise Failure(messages.REMOVED.format(name=name, job=job, target=target), WARNING) from None
    except OSError as e:
        raise Failure(messages.NOT_REMOVED.format(name=name, reason=e.strerror, target=target)) from None


def sync_directory(path: str) -> None:
    """Puts a directory's entries on disk: an output's name is durable only
    then."""
    try:
        dfd = posix.open(path, posix.O_RDONLY | posix.O_DIRECTORY | posix.O_CLOEXEC)
        try:
            posix.fsync(dfd)
        finally:
            posix.close(dfd)
    except OSError:
        pass  # not every file system can sync a directory


def _syncfs() -> "Callable[[int], int] | None":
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
            raise OSError(err, posix.strerror(err))
        return 0
    return syncfs


def sync_outputs(targets: list[str]) -> None:
    """Makes the outputs named (their data and their names) durable: each
    file system they are on is synced once. OSError if one could not be."""
    syncfs = _syncfs()
    if syncfs is None:
        posix.sync()  # every file system, but only once
        return
    seen = set()
    for directory in dict.fromkeys(paths.dirname(t) or "." for t in targets):
        dfd = posix.open(directory, posix.O_RDONLY | posix.O_DIRECTORY | posix.O_CLOEXEC)
        try:
            dev = posix.fstat(dfd).st_dev
            if dev not in seen:
                seen.add(dev)
                syncfs(dfd)
        finally:
            posix.close(dfd)


def _settle(waiting: "list[Read]", sync: bool) -> "list[tuple[Read, Failure | None]]":
    """Syncs the outputs of a batch (unless not sync), then removes their
    inputs; each input with what kept it, if anything: an input whose
    output could not be made durable is kept."""
    try:
        if sync:
            sync_outputs([item.target for item in waiting])
    except OSError as e:
        return [(item, Failure(messages.NOT_REMOVED.format(
            name=shown(item.name), reason=e.strerror, target=shown(item.target)))) for item in waiting]
    return [(item, _removed(item)) for item in waiting]


class _Batch:
    """One batch synced and removed in a thread of its own, while the run
    goes on with the next operands: the sync and the removals wait on the
    disk (a removal can take as long as compressing a small file), and the
    next outputs need neither. The signals that end a run go to the main
    thread, which tells of the batch once it is done."""

    def __init__(self, waiting: "list[Read]", sync: bool) -> None:
        import _thread
        self.settled: list[tuple[Read, Failure | None]] | BaseException = []
        self.done = _thread.allocate_lock()
        self.done.acquire()
        _thread.start_new_thread(self._run, (waiting, sync))

    def _run(self, waiting: "list[Read]", sync: bool) -> None:
        try:
            from . import signals
            signals.leave_to_main_thread()
            self.settled = _settle(waiting, sync)
        except BaseException as e:
            self.settled = e
        finally:
            self.done.release()

    def wait(self) -> "list[tuple[Read, Failure | None]]":
        """The batch's inputs and what kept each, once every one is settled
        (a signal meanwhile waits for that)."""
        self.done.acquire()
        if isinstance(self.settled, BaseException):
            raise self.settled
        return self.settled


class Removals:
    """The inputs waiting for their outputs to be durable. report(failure)
    tells of an input that was kept, and gives the status it earns."""

    def __init__(self, mode: str, report: "Callable[[Failure], None]") -> None:
        self.mode = mode
        self.report = report
        self.waiting: list[Read] = []
        self.bytes = 0
        self.since = 0.0
        # The batch being synced and removed, one at most.
        self.batch: _Batch | None = None

    def output_synced(self) -> bool:
        """Whether each output is to be synced as it is finished."""
        return self.mode == "each"

    def add(self, item: "Read") -> None:
        if self.mode == "each":
            sync_directory(paths.dirname(item.target) or ".")
            self._tell(item, _removed(item))
            return
        # Batches for --no-sync too, without the sync: their removals wait
        # on the disk as well, beside the next batch's work.
        import time
        now = time.monotonic()
        if not self.waiting:
            self.since = now
        self.waiting.append(item)
        self.bytes += item.size
        if len(self.waiting) >= BATCH_FILES or self.bytes >= BATCH_BYTES or now - self.since >= BATCH_SECONDS:
            self.flush(wait=False)

    def flush(self, wait: bool = True) -> None:
        """Hands the outputs waiting on, to be synced before their inputs are
        removed, once the batch before is done and told of. With wait (the
        end of the run), returns once this batch too is done and told of."""
        self._finish_batch()
        waiting, self.waiting, self.bytes = self.waiting, [], 0
        if not waiting:
            return
        if wait:
            for item, failure in _settle(waiting, self.mode == "batch"):
                self._tell(item, failure)
        else:
            self.batch = _Batch(waiting, self.mode == "batch")

    def _finish_batch(self) -> None:
        batch, self.batch = self.batch, None
        if batch is not None:
            for item, failure in batch.wait():
                self._tell(item, failure)

    def _tell(self, item: "Read", failure: "Failure | None") -> None:
        if failure is not None:
            self.report(failure)
        else:
            item.done()


def _removed(item: "Read") -> "Failure | None":
    """Removes the input now; what kept it, if anything."""
    try:
        remove(item)
    except Failure as e:
        return e
    return None
