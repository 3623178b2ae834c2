"""`main`: the operands in order, each to stdout or to its file, and the
signals that end a run."""
import posix
import sys

from . import checks, messages, operand, output, paths, signals
from .errors import OK, Failure, PipeClosed, Signalled, worse
from .naming import format_for
from .options import Options, parse
from .report import Reporter, shown

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator

    from .removal import Removals


def do_stdin(opts: "Options", rep: "Reporter") -> None:
    fmt, _ = format_for(opts, None)
    checks.terminal(opts, reading_stdin=True)
    if opts.test or opts.listing:
        from . import listing
        listing.examine(opts, rep, None)
        return
    with operand.open_stdin(fmt, rep) as op:
        output.to_stdout(opts, rep, op)


def do_file(opts: "Options", rep: "Reporter", removals: "Removals | None", name: str, nested: bool = False) -> None:
    """One file operand, or one file found by -r (nested: files that are
    not for this run, by their suffix, are passed over in silence, as gzip
    -r does)."""
    fmt, target = format_for(opts, name)
    if opts.test or opts.listing:
        if not (nested and target is None):
            from . import listing
            listing.examine(opts, rep, name)
        return
    shown_name = shown(name)
    verdict = checks.file_operand(opts, rep, name, shown_name, fmt, target, nested)
    if verdict == checks.SKIP:
        return
    with operand.open_file(name, shown_name, fmt, None if opts.stdout else target, rep) as op:
        op.replace = verdict == checks.REPLACE
        if opts.stdout:
            output.to_stdout(opts, rep, op)
        else:
            assert removals is not None
            output.to_file(opts, rep, op, removals)


def _operands(opts: "Options") -> "Iterator[tuple[str | Failure, bool]]":
    if opts.recursive:
        from .walk import operands
        return operands(opts)
    return ((name, False) for name in opts.files or ["-"])


def _die_of_sigpipe(argv: list[str] | None) -> int:
    """Ends the way gzip does when its reader goes: killed by SIGPIPE, which
    a shell reports as 141 and `set -o pipefail` passes on. Called from
    inside a program (argv given), it returns that status instead."""
    import signal
    if argv is None:
        try:
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        posix.kill(posix.getpid(), signal.SIGPIPE)
    return 128 + signal.SIGPIPE


def _hold_standard_descriptors() -> None:
    """A standard descriptor the command was started without (`2>&-`) gets a
    stand-in that refuses what it is not for, so that no file opened later
    takes its number: stderr's messages would go into it, and an input
    opened as descriptor 1 would look like the command's own stdout. A
    write to the stand-in for stdout still fails as it would have."""
    for fd, flags in ((0, posix.O_WRONLY), (1, posix.O_RDONLY), (2, posix.O_RDONLY)):
        try:
            posix.fstat(fd)
        except OSError:
            try:
                held = posix.open(paths.DEVNULL, flags)
                if held != fd:
                    posix.dup2(held, fd, inheritable=False)
                    posix.close(held)
            except OSError:
                pass


def run(argv: list[str] | None, previous: "dict[int, signals._Handler]") -> int:
    """The command (kest_cli.main), once it has taken the signals over
    (previous: the handlers it replaced)."""
    try:
        return _run(argv)
    finally:
        if argv is not None:
            signals.restore(previous)
        else:
            signals.ignore(previous)


def _run(argv: list[str] | None) -> int:
    opts = parse(argv)
    _hold_standard_descriptors()
    rep = Reporter(opts.quiet, opts.verbose)
    status = OK

    def kept(failure: "Failure") -> None:
        nonlocal status
        rep.error(str(failure))
        status = worse(status, failure.status)

    # Only a run that writes files removes inputs.
    removals: Removals | None = None
    if opts.files and not (opts.stdout or opts.test or opts.listing):
        from .removal import Removals
        removals = Removals(opts.sync, kept)
    if opts.test or opts.listing:
        from . import listing
        listing.start()
    try:
        # A signal that came while the command started stops it here.
        signals.check()
        try:
            names = _operands(opts)
            while True:
                name: str | Failure = "-"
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
                        do_file(opts, rep, removals, name, nested)
                except Failure as e:
                    kept(e)
                except MemoryError:
                    kept(Failure(messages.OUT_OF_MEMORY.format(name="stdin" if name == "-" else shown(str(name)))))
            if opts.listing:
                from . import listing
                listing.finish(opts, rep)
            # A signal after the last operand was done stopped nothing: the
            # status is what the operands earned.
        finally:
            # Whatever ends the run, the inputs whose outputs are complete
            # go once those are durable.
            if removals is not None:
                removals.flush()
    except PipeClosed:
        return _die_of_sigpipe(argv)
    except KeyboardInterrupt:
        signals.taken()
        rep.error(messages.INTERRUPTED)
        return 128 + signals.SIGINT
    except Signalled as e:
        signals.taken()
        rep.error(messages.TERMINATED.format(signal=signals.name(e.signum)))
        return 128 + e.signum
    return status
