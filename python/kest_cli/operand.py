"""One operand, as the command works on it: its name, what was opened and
its status, the source it is read from, its format and target, and its
progress bar."""
import posix
import stat

from . import messages, signals
from .checks import system_failure
from .errors import Failure
from .streams import Source

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .report import Progress, Reporter


class Operand:
    """path: the file's name as given (None for stdin); shown: the name as
    messages show it; target: the output's name (None: stdout, or -d found
    no suffix); opened: the status of what was opened, which counts from
    then on, whatever the name comes to name."""

    __slots__ = ("path", "shown", "fmt", "target", "fd", "opened", "source", "bar", "owned", "replace")

    def __init__(self, path: str | None, shown: str, fmt: str, target: str | None, fd: int,
                 opened: "posix.stat_result", rep: "Reporter", owned: bool) -> None:
        self.path = path
        self.shown = shown
        self.fmt = fmt
        self.target = target
        self.fd = fd
        self.opened = opened
        self.source = _source(fd, shown, opened, owned)
        self.bar: Progress = rep.progress(shown, self.source.size_hint)
        self.owned = owned
        # A file in the way of the output may be replaced (-f, or the user
        # said so).
        self.replace = False

    @property
    def mtime(self) -> float:
        """The time stamp for a gzip header: a regular file's (stdin too, as
        gzip has it); a pipe has none."""
        if not stat.S_ISREG(self.opened.st_mode):
            return 0
        return self.opened.st_mtime

    def close(self) -> None:
        if self.owned:
            self.owned = False
            posix.close(self.fd)
        else:
            self.source.settle()

    def __enter__(self) -> "Operand":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _source(fd: int, shown: str, opened: "posix.stat_result", owned: bool) -> Source:
    """A regular file is read by offset with -p, from where its input
    begins: the start of a file opened here, stdin's current offset (a
    shell may hand it over part read); its size is what lies past that
    when it was opened. Anything else is read in turn."""
    if not stat.S_ISREG(opened.st_mode):
        return Source(fd, shown)
    start = 0
    if not owned:
        try:
            start = posix.lseek(fd, 0, 1)  # SEEK_CUR (os has the names)
        except OSError:
            return Source(fd, shown)
    return Source(fd, shown, max(opened.st_size - start, 0), start)


def open_file(path: str, shown: str, fmt: str, target: str | None, rep: "Reporter") -> "Operand":
    try:
        # Opening a FIFO waits for a writer.
        with signals.interruptible():
            fd = posix.open(path, posix.O_RDONLY | posix.O_CLOEXEC | posix.O_NOCTTY)
    except OSError as e:
        raise system_failure(shown, e) from None
    try:
        opened = posix.fstat(fd)
    except OSError as e:
        posix.close(fd)
        raise system_failure(shown, e) from None
    return Operand(path, shown, fmt, target, fd, opened, rep, owned=True)


def open_stdin(fmt: str, rep: "Reporter") -> "Operand":
    try:
        opened = posix.fstat(0)
    except OSError:
        raise Failure(messages.NO_STDIN) from None
    return Operand(None, "stdin", fmt, None, 0, opened, rep, owned=False)
