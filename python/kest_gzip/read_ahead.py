"""Inflating ahead of the reader in one thread, for a file without an
index: the next chunks are ready while the caller works on this one (zlib
inflates without the interpreter lock). Only for sources whose reads never
wait for a writer (regular files, in-memory files), so that stopping the
thread never waits long."""
from __future__ import annotations

import io
import os
import queue
import stat
import threading
from collections.abc import Callable
from typing import BinaryIO

# Chunks held ready at most (each up to 1 MiB of output).
DEPTH = 4


def never_blocks(fileobj: BinaryIO) -> bool:
    """Whether reading fileobj can never wait on another process."""
    if isinstance(fileobj, io.BytesIO):
        return True
    try:
        return stat.S_ISREG(os.fstat(fileobj.fileno()).st_mode)
    except (AttributeError, OSError, ValueError):
        return False


class Forked(Exception):
    """The reading thread stayed in the parent: the child starts over."""


class ReadAhead:
    """produce() called in a thread of its own until it returns a chunk of
    b"" or raises; take() hands the results out in order, the last one (or
    the error) for ever after."""

    def __init__(self, produce: Callable[[], tuple[bytes, int | None]]) -> None:
        self._produce = produce
        self._q: queue.Queue[tuple[tuple[bytes, int | None] | None, BaseException | None]] = queue.Queue(DEPTH)
        self._stop = threading.Event()
        self._last: tuple[tuple[bytes, int | None] | None, BaseException | None] | None = None
        self._pid = os.getpid()
        self._thread = threading.Thread(target=self._run, name="kest_gzip-read-ahead", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            item: tuple[tuple[bytes, int | None] | None, BaseException | None]
            try:
                item = (self._produce(), None)
            except BaseException as e:  # handed to the reader, raised there
                item = (None, e)
            while not self._stop.is_set():
                try:
                    self._q.put(item, timeout=0.05)
                    break
                except queue.Full:
                    continue
            if item[1] is not None or (item[0] is not None and not item[0][0]):
                return

    def take(self) -> tuple[bytes, int | None]:
        if self._pid != os.getpid():
            raise Forked
        item = self._last if self._last is not None else self._q.get()
        result, error = item
        if error is not None or (result is not None and not result[0]):
            self._last = item
        if error is not None:
            raise error
        assert result is not None
        return result

    def stop(self) -> None:
        """Ends the thread; what it had inflated is dropped."""
        self._stop.set()
        if self._pid != os.getpid():
            return
        while self._thread.is_alive():
            try:
                self._q.get(timeout=0.05)
            except queue.Empty:
                pass
        self._thread.join()
