"""Sources and sinks: descriptors that name themselves in error messages."""
from __future__ import annotations

import os
from typing import BinaryIO

from . import signals
from .errors import Failure, PipeClosed

# Input goes to compress() in calls of this size. Matches never reach across
# calls, so larger calls compress a little better; beyond 1 MiB the gain is
# gone and the call's output buffer only grows.
CHUNK = 1 << 20


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        # A pipe or a terminal can hold a write for ever: a signal ends it.
        with signals.interruptible():
            n = os.write(fd, view)
        view = view[n:]


class Sink:
    """An output descriptor that names itself in error messages."""

    def __init__(self, fd: int, name: str) -> None:
        self.fd = fd
        self.name = name
        self.count = 0

    def write(self, data: bytes) -> None:
        try:
            _write_all(self.fd, data)
        except BrokenPipeError:
            raise PipeClosed() from None
        except OSError as e:
            raise Failure(f"{self.name}: {e.strerror or e}") from None
        self.count += len(data)


class Source:
    """An input stream read in whole chunks, so that a pipe and a file give
    the same calls to the compressor and so the same bytes."""

    def __init__(self, stream: BinaryIO, name: str, size_hint: int | None = None) -> None:
        self.stream = stream
        self.name = name
        self.count = 0
        self.eof = False
        # The size of a regular file when it was opened, which -p reads
        # by offset; None for a pipe or a device.
        self.size_hint = size_hint

    def read(self, n: int = CHUNK) -> bytes:
        if self.eof:
            return b""
        try:
            # A pipe, a terminal or a FIFO can keep a read waiting for ever:
            # a signal ends it.
            with signals.interruptible():
                data = self.stream.read(n)
        except OSError as e:
            raise Failure(f"{self.name}: {e.strerror or e}") from None
        if len(data) < n:
            self.eof = True
        self.count += len(data)
        return data

    def pread(self, offset: int, n: int) -> bytes:
        """Reads at offset, without the stream's position (so from any
        thread); a short result means the end of the file."""
        data = b""
        try:
            while len(data) < n:
                piece = os.pread(self.stream.fileno(), n - len(data), offset + len(data))
                if not piece:
                    break
                data += piece
        except OSError as e:
            raise Failure(f"{self.name}: {e.strerror or e}") from None
        return data
