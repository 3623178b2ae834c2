"""Messages and the progress bar on stderr."""
import posix
import sys
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TextIO

# Inputs above this size get a progress bar on a terminal.
PROGRESS_MIN = 8 << 20

_ESCAPES = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f", "\r": "\\r"}


def _escape(ch: str) -> str:
    if ch in _ESCAPES:
        return _ESCAPES[ch]
    if "\udc80" <= ch <= "\udcff":
        raw = bytes([ord(ch) - 0xDC00])  # a byte that is not UTF-8, as os.fsdecode keeps it
    else:
        raw = ch.encode("utf-8", "surrogatepass")
    return "".join(f"\\{b:03o}" for b in raw)


def _printable(ch: str) -> bool:
    # A byte that is not UTF-8 (os.fsdecode keeps it as a surrogate) goes
    # out as itself, as gzip prints it: in a terminal of the name's own
    # encoding it is a letter. Not the C1 range, 0x80 to 0x9f, which an
    # 8-bit terminal takes for control codes.
    return ch.isprintable() or "\udca0" <= ch <= "\udcff"


def shown(name: str) -> str:
    """A file name as it may go to a terminal. A name with a control
    character, an escape sequence or a line break is quoted the way ls
    shows it ('a'$'\\n''b'), which a shell reads back as the same name;
    any other name is shown as it is."""
    if name.isprintable() or all(map(_printable, name)):
        return name
    parts = []
    i = 0
    while i < len(name):
        j = i
        if _printable(name[i]):
            while j < len(name) and _printable(name[j]):
                j += 1
            parts.append("'" + name[i:j].replace("'", "'\\''") + "'")
        else:
            while j < len(name) and not _printable(name[j]):
                j += 1
            parts.append("$'" + "".join(map(_escape, name[i:j])) + "'")
        i = j
    return "".join(parts)


def saved(plain: int, packed: int) -> str:
    """The space saved, as gzip prints it: the deflate data (headers and
    trailers not counted) against the uncompressed size, 0.0% when empty."""
    return f"{100 * (plain - packed) / plain if plain else 0:5.1f}%"


def encoded(text: str) -> bytes:
    """text as the bytes it stands for: a file name that is not UTF-8 came
    in with its bytes escaped (surrogateescape) and goes out as them."""
    return text.encode("utf-8", "surrogateescape")


def write_bytes(stream: "TextIO", text: str) -> None:
    buffer = getattr(stream, "buffer", None)
    if buffer is None:
        stream.write(text)  # a stream with no bytes below it
    else:
        stream.flush()
        buffer.write(encoded(text))
    stream.flush()


class Reporter:
    def __init__(self, quiet: bool, verbose: int) -> None:
        self.quiet = quiet
        self.verbose = 0 if quiet else verbose
        try:
            self.tty = not quiet and posix.isatty(2)
        except OSError:
            self.tty = False

    def _write(self, text: str) -> None:
        stream = sys.stderr
        if stream is None:
            return  # started with stderr closed
        try:
            write_bytes(stream, text)
        except (OSError, ValueError, AttributeError):
            pass  # nowhere left to tell

    def error(self, message: str) -> None:
        if not self.quiet and message:
            self._write(f"kest: {message}\n")

    def tell(self, line: str) -> None:
        """A line as it is, even with -q: the end of a question's answer."""
        self._write(line + "\n")

    def ask(self, question: str) -> bool:
        """Puts a question on stderr and reads the answer, a line, from
        stdin (a terminal): True for one that begins with y or Y, as gzip
        takes it. A signal ends the wait, as any wait."""
        from . import signals
        self._write(f"kest: {question}")
        answer = b""
        while not answer.endswith(b"\n"):
            try:
                with signals.interruptible():
                    piece = posix.read(0, 1)
            except BlockingIOError:
                import select
                with signals.interruptible():
                    select.select([0], [], [])
                continue
            except OSError:
                break
            if not piece:
                break
            answer += piece
        return answer[:1] in (b"y", b"Y")

    def info(self, message: str) -> None:
        if self.verbose:
            self._write(message + "\n")

    def progress(self, label: str, total: int | None) -> "Progress":
        return Progress(self, label, total)

    def summary(self, decompressing: bool, name: str, read: int, written: int, frames: int,
                seconds: float, what: str) -> None:
        """The -v line for one operand, as gzip writes it: the name, a tab,
        the space saved and what became of the input. frames: the bytes of
        headers and trailers on the compressed side. -vv puts the sizes and
        the speed before what became of the input."""
        if not self.verbose:
            return
        plain, packed = (written, read) if decompressing else (read, written)
        line = f"{name}:\t{saved(plain, packed - frames)}"
        if self.verbose > 1:
            speed = f"{plain / seconds / 1e6:,.1f} MB/s" if seconds > 0 else "- MB/s"
            line += f" ({read:,} -> {written:,} bytes, {speed})"
        self.info(line + what)


class Progress:
    """A one-line bar on stderr, redrawn at most ten times a second."""

    def __init__(self, reporter: "Reporter", label: str, total: int | None) -> None:
        self.reporter = reporter
        self.label = label
        self.total = total
        self.done = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.drawn = False
        # An unknown size (a pipe) gets a bar once it has passed the limit.
        self.enabled = reporter.tty and (total is None or total > PROGRESS_MIN)

    def advance(self, n: int) -> None:
        self.done += n
        if not self.enabled or (self.total is None and self.done <= PROGRESS_MIN):
            return
        now = time.monotonic()
        if now - self.last < 0.1:
            return
        self.last = now
        try:
            width = posix.get_terminal_size(2).columns
        except OSError:
            width = 0
        width = width or 80  # a terminal that does not know its size
        speed = self.done / max(now - self.start, 1e-9) / 1e6
        mb = self.done / 1e6
        if self.total:
            fraction = min(self.done / self.total, 1.0)
            tail = f" {fraction:4.0%} {mb:,.0f}/{self.total / 1e6:,.0f} MB {speed:,.0f} MB/s"
        else:
            fraction = None
            tail = f" {mb:,.0f} MB {speed:,.0f} MB/s"
        label = self.label if len(self.label) <= 30 else "..." + self.label[-27:]
        room = width - 1 - len(label) - len(tail) - 3
        if room >= 10 and fraction is not None:
            filled = int(room * fraction)
            line = f"{label} [{'=' * filled}{' ' * (room - filled)}]{tail}"
        else:
            line = f"{label}{tail}"
        self.reporter._write("\r" + line[: width - 1] + "\x1b[K")
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            self.reporter._write("\r\x1b[K")
            self.drawn = False
