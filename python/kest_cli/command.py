"""`main`: the operands in order, stdin, and the signals that end a run."""
from __future__ import annotations

import os
import signal
import sys
import time
from typing import NoReturn

from . import jobs
from .errors import ERROR, OK, Failure, Signalled
from .files import do_file, format_for
from .options import Options, parse
from .report import Reporter
from .streams import Sink, Source


def _on_signal(signum: int, frame: object) -> NoReturn:
    raise Signalled(signum)


def do_stdin(opts: Options, rep: Reporter) -> None:
    fmt, _ = format_for(opts, None)
    if not opts.force:
        if not opts.decompress and os.isatty(1):
            raise Failure("compressed data not written to a terminal; use -f to force")
        if opts.decompress and os.isatty(0):
            raise Failure("compressed data not read from a terminal; use -f to force")
    if sys.stdin is None:
        raise Failure("stdin: Bad file descriptor")
    src = Source(sys.stdin.buffer, "stdin")
    out = Sink(1, "stdout")
    start = time.monotonic()
    jobs.run(opts, src, out, fmt, rep.progress("stdin", None))
    rep.summary(opts.decompress, "stdin", src.count, out.count, time.monotonic() - start, "")


def main(argv: list[str] | None = None) -> int:
    opts = parse(argv)
    rep = Reporter(opts.quiet, opts.verbose)
    previous = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        try:
            previous[signum] = signal.signal(signum, _on_signal)
        except (ValueError, OSError):
            pass  # not the main thread
    status = OK
    try:
        for name in opts.files or ["-"]:
            try:
                if name == "-":
                    do_stdin(opts, rep)
                else:
                    do_file(opts, rep, name)
            except Failure as e:
                rep.error(str(e))
                # An error outweighs any number of warnings.
                status = ERROR if ERROR in (status, e.status) else e.status
            except MemoryError:
                rep.error(f"{name}: out of memory")
                status = ERROR
    except KeyboardInterrupt:
        rep.error("interrupted")
        return 128 + signal.SIGINT
    except Signalled as e:
        rep.error(f"terminated by {signal.Signals(e.signum).name}")
        return 128 + e.signum
    finally:
        # main() may run inside a larger program.
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    return status
