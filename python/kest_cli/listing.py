"""-t and -l: a compressed file read whole, nothing written but a report.

-l prints what gzip -l prints, in the same columns, but from reading the
whole file rather than its last eight bytes: the uncompressed size of a
file of several members (or of one over 4 GiB) is then the true one, and
the CRC-32 shown is that of all of the data."""
import os
import stat
import sys
import time
import zlib

from . import messages, operand
from .errors import WARNING, Failure, PipeClosed
from .inflate import decompress
from .naming import format_for, restored_name
from .report import saved, shown, write_bytes
from .streams import Sink

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .options import Options
    from .report import Reporter

_HEADER = "         compressed        uncompressed  ratio uncompressed_name"
_HEADER_VERBOSE = "method  crc     date  time           compressed        uncompressed  ratio uncompressed_name"


class _Counter(Sink):
    """Counts the data and takes its CRC-32; keeps nothing."""

    def __init__(self, name: str, crc: bool) -> None:
        super().__init__(-1, name)
        self.crc = 0 if crc else None

    def write(self, data: bytes) -> None:
        self.count += len(data)
        if self.crc is not None:
            self.crc = zlib.crc32(data, self.crc)


class _Table:
    def __init__(self) -> None:
        self.rows = 0
        self.compressed = 0
        self.uncompressed = 0
        self.frames = 0


_table = _Table()


def start() -> None:
    global _table
    _table = _Table()


def _print(line: str) -> None:
    try:
        write_bytes(sys.stdout, line + "\n")
    except BrokenPipeError:
        raise PipeClosed() from None
    except OSError as e:
        raise Failure(f"stdout: {e.strerror or e}") from None


def examine(opts: "Options", rep: "Reporter", name: str | None) -> None:
    """Tests (-t) or lists (-l) one operand; None is stdin."""
    fmt, target = format_for(opts, name)
    if name is None:
        op = operand.open_stdin(fmt, rep)
    else:
        op = operand.open_file(name, shown(name), fmt, target, rep)
    with op:
        st = op.opened
        if stat.S_ISDIR(st.st_mode):
            raise Failure(messages.DIRECTORY_TESTED.format(name=op.shown), WARNING)
        out = _Counter(op.shown, crc=opts.listing and rep.verbose > 0)
        try:
            found = decompress(op.source, out, fmt, op.bar)
        finally:
            op.bar.close()
    if opts.listing:
        size = st.st_size if stat.S_ISREG(st.st_mode) and not found.garbage else op.source.count
        listed = None
        if opts.name:
            listed = restored_name(os.path.dirname(name or ""), found)
        if listed is None:
            listed = "stdout" if name is None else target or name
        _row(opts, rep, size, out.count, found.frames, listed, out.crc,
             found.header.mtime if found.header is not None and found.header.mtime else st.st_mtime)
    elif rep.verbose:
        rep.info(f"{op.shown}:\t OK")
    if found.garbage:
        raise Failure(messages.GARBAGE.format(name=op.shown, kept=""), WARNING)


def _row(opts: "Options", rep: "Reporter", compressed: int, uncompressed: int, frames: int, name: str,
         crc: int | None, mtime: float) -> None:
    if _table.rows == 0 and not opts.quiet:
        _print(_HEADER_VERBOSE if rep.verbose else _HEADER)
    _table.rows += 1
    _table.compressed += compressed
    _table.uncompressed += uncompressed
    _table.frames += frames
    sizes = f"{compressed:19d} {uncompressed:19d} {saved(uncompressed, compressed - frames)} {name}"
    if rep.verbose:
        date = time.strftime("%b %d %H:%M", time.localtime(mtime))
        sizes = f"defla {crc or 0:08x} {date} {sizes}"
    _print(sizes)


def finish(opts: "Options", rep: "Reporter") -> None:
    """The totals line, after more than one file, as gzip prints it."""
    t = _table
    if t.rows > 1:
        line = f"{t.compressed:19d} {t.uncompressed:19d} {saved(t.uncompressed, t.compressed - t.frames)} (totals)"
        _print(" " * 28 + line if rep.verbose else line)
