"""Sources and sinks: descriptors read and written whole, that name
themselves in error messages.

A descriptor may be non-blocking (a parent that set O_NONBLOCK on a shared
pipe, as event loops do): a read then fails with EAGAIN rather than wait,
and a write may take only part of the data. Neither is the end of anything:
the end of the input is a read of zero bytes, and only that. Until a
descriptor is ready, the command waits for it with poll."""
import posix

from . import signals
from .errors import Failure, PipeClosed

# Input goes to compress() in calls of this size. Matches never reach across
# calls, so larger calls compress a little better; beyond 1 MiB the gain is
# gone and the call's output buffer only grows.
CHUNK = 1 << 20


def _wait(fd: int, writing: bool) -> None:
    """Waits until fd, which would block, is ready (or closed: the next
    call then says so)."""
    import select
    poller = select.poll()
    poller.register(fd, select.POLLOUT if writing else select.POLLIN)
    # A pipe or a terminal can keep it waiting for ever: a signal ends it.
    with signals.interruptible():
        poller.poll()


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        try:
            with signals.interruptible():
                n = posix.write(fd, view)
        except BlockingIOError:
            _wait(fd, writing=True)
            continue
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
    """An input descriptor read in whole chunks, so that a pipe and a file
    give the same calls to the compressor and so the same bytes."""

    def __init__(self, fd: int, name: str, size_hint: int | None = None, start: int = 0) -> None:
        self.fd = fd
        self.name = name
        self.count = 0
        self.eof = False
        # Read ahead and put back (unread): the next read's first bytes.
        self._back = b""
        # The size of a regular file when it was opened, from start on,
        # which -p reads by offset; None for a pipe or a device.
        self.size_hint = size_hint
        # Where the input begins in the file: stdin may come part read
        # (offsets given to pread count from here).
        self.start = start
        # Read by offset (pread): the descriptor's position did not move.
        self._by_offset = False

    def read(self, n: int = CHUNK) -> bytes:
        """n bytes, fewer only at the end of the input."""
        parts = []
        wanted = n
        if self._back:
            parts.append(self._back[:n])
            self._back = self._back[n:]
            wanted -= len(parts[0])
        try:
            while wanted and not self.eof:
                try:
                    # A pipe, a terminal or a FIFO can keep a read waiting
                    # for ever: a signal ends it.
                    with signals.interruptible():
                        piece = posix.read(self.fd, wanted)
                except BlockingIOError:
                    _wait(self.fd, writing=False)
                    continue
                if not piece:
                    self.eof = True
                    break
                parts.append(piece)
                wanted -= len(piece)
        except OSError as e:
            raise Failure(f"{self.name}: {e.strerror or e}") from None
        data = parts[0] if len(parts) == 1 else b"".join(parts)
        self.count += len(data)
        return data

    def unread(self, data: bytes) -> None:
        """Puts data, the last bytes read, back: the next read starts with
        them."""
        self._back = data + self._back
        self.count -= len(data)

    def pread(self, offset: int, n: int) -> bytes:
        """Reads at offset (from start), without the descriptor's position
        (so from any thread); a short result means the end of the file."""
        data = b""
        at = self.start + offset
        try:
            while len(data) < n:
                piece = posix.pread(self.fd, n - len(data), at + len(data))
                if not piece:
                    break
                data += piece
        except OSError as e:
            raise Failure(f"{self.name}: {e.strerror or e}") from None
        self._by_offset = True
        return data

    def settle(self) -> None:
        """Leaves a descriptor read by offset where reading it in turn
        would have: past the bytes counted as read (those compressed; a
        file that shrank ends where the first short read found its end,
        whatever workers read past it), so that whoever shares it (the
        next command of a shell's group) goes on from there."""
        if self._by_offset:
            self._by_offset = False
            try:
                posix.lseek(self.fd, self.start + self.count, 0)  # SEEK_SET
            except OSError as e:
                raise Failure(f"{self.name}: {e.strerror or e}") from None
