"""`main`: the operands in order, stdin, and the signals that end a run."""
from __future__ import annotations

import os
import signal
import stat
import sys
import time

from collections.abc import Iterator

from . import jobs, listing, signals
from .errors import ERROR, OK, WARNING, Failure, PipeClosed, Signalled
from .files import do_file, format_for, refuse_output_as_input, walk
from .options import Options, parse
from .report import Reporter
from .streams import Sink, Source


def do_stdin(opts: Options, rep: Reporter) -> None:
    fmt, _ = format_for(opts, None)
    if not opts.force:
        if not opts.decompress and os.isatty(1):
            raise Failure("compressed data not written to a terminal; use -f to force")
        if opts.decompress and os.isatty(0):
            raise Failure("compressed data not read from a terminal; use -f to force")
    if opts.test or opts.listing:
        listing.examine(opts, rep, "-")
        return
    if sys.stdin is None:
        raise Failure("stdin: Bad file descriptor")
    refuse_output_as_input(0, "stdin")
    src = Source(sys.stdin.buffer, "stdin")
    out = Sink(1, "stdout")
    # A regular file as stdin gives its time stamp, as with gzip; a pipe has none.
    try:
        st = os.fstat(0)
        mtime = st.st_mtime if stat.S_ISREG(st.st_mode) else 0
    except OSError:
        mtime = 0
    start = time.monotonic()
    frames, found = jobs.run(opts, src, out, fmt, rep.progress("stdin", None), None, mtime, to_stdout=True)
    rep.summary(opts.decompress, "stdin", src.count, out.count, frames, time.monotonic() - start, "")
    if found is not None and found.garbage:
        raise Failure("stdin: decompression OK, trailing garbage ignored", WARNING)


def operands(opts: Options) -> Iterator[tuple[str | Failure, bool]]:
    """The operands in order, with -r the files in each directory in their
    place; True marks a file found in a directory."""
    for name in opts.files or ["-"]:
        if opts.recursive and name != "-" and os.path.isdir(name) and not os.path.islink(name):
            yield from ((path, True) for path in walk(name))
        else:
            yield name, False


def _die_of_sigpipe(argv: list[str] | None) -> int:
    """Ends the way gzip does when its reader goes: killed by SIGPIPE, which
    a shell reports as 141 and `set -o pipefail` passes on. Called from
    inside a program (argv given), it returns that status instead."""
    if argv is None:
        try:
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
    return 128 + signal.SIGPIPE


def _hold_standard_descriptors() -> None:
    """A standard descriptor the command was started without (`2>&-`) gets a
    stand-in that refuses what it is not for, so that no file opened later
    takes its number: stderr's messages would go into it, and an input
    opened as descriptor 1 would look like the command's own stdout. A
    write to the stand-in for stdout still fails as it would have."""
    for fd, flags in ((0, os.O_WRONLY), (1, os.O_RDONLY), (2, os.O_RDONLY)):
        try:
            os.fstat(fd)
        except OSError:
            try:
                held = os.open(os.devnull, flags)
                if held != fd:
                    os.dup2(held, fd, inheritable=False)
                    os.close(held)
            except OSError:
                pass


def main(argv: list[str] | None = None) -> int:
    """The command. Called with argv, as from another program, it puts the
    signal handlers it replaced back before it returns; as the program
    itself (argv None), it ignores those signals from then on, so that one
    that comes as the interpreter exits is dropped rather than shown as a
    traceback or let kill the process."""
    opts = parse(argv)
    _hold_standard_descriptors()
    rep = Reporter(opts.quiet, opts.verbose)
    previous = signals.start()
    status = OK
    listing.start()
    try:
        names = operands(opts)
        while True:
            try:
                item = next(names, None)
                if item is None:
                    break
                # A signal that came while the last operand was finished
                # stops the run here, before the next one.
                signals.check()
                name, nested = item
                if isinstance(name, Failure):
                    raise name
                if name == "-":
                    do_stdin(opts, rep)
                else:
                    do_file(opts, rep, name, nested)
            except Failure as e:
                rep.error(str(e))
                # An error outweighs any number of warnings.
                status = ERROR if ERROR in (status, e.status) else e.status
            except MemoryError:
                rep.error(f"{name}: out of memory")
                status = ERROR
        if opts.listing:
            listing.finish(opts, rep)
        # A signal after the last operand was done stopped nothing: the
        # status is what the operands earned.
    except PipeClosed:
        return _die_of_sigpipe(argv)
    except KeyboardInterrupt:
        signals.taken()
        rep.error("interrupted")
        return 128 + signal.SIGINT
    except Signalled as e:
        signals.taken()
        rep.error(f"terminated by {signal.Signals(e.signum).name}")
        return 128 + e.signum
    finally:
        if argv is not None:
            signals.restore(previous)
        else:
            signals.ignore(previous)
    return status
