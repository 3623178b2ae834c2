"""Where an operand's output goes: stdout, or a file that is put in place
whole once it is complete, after which the input may go."""
import posix
import time

from . import jobs, messages, paths, signals
from .checks import refuse_output_as_input, restored_in_the_way, system_failure
from .errors import WARNING, Failure
from .naming import restored_name
from .report import shown
from .streams import Sink

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .inflate import Inflated
    from .operand import Operand
    from .options import Options
    from .removal import Removals
    from .report import Reporter


def _garbage(op: "Operand", found: "Inflated | None", kept: str = "") -> None:
    if found is not None and found.garbage:
        raise Failure(messages.GARBAGE.format(name=op.shown, kept=kept), WARNING)


def _index_path(opts: "Options", target: str | None) -> str | None:
    """Where --index puts the output's index, or None: a run without an
    index does not even import what writes one."""
    if not opts.index:
        return None
    from . import index_file
    return index_file.index_path(opts, target)


def _refuse_index_in_the_way(opts: "Options", target: str | None) -> str | None:
    path = _index_path(opts, target)
    if path is not None:
        from . import index_file
        index_file.refuse_in_the_way(opts, path)
    return path


def to_stdout(opts: "Options", rep: "Reporter", op: "Operand") -> None:
    """A file or stdin to stdout."""
    refuse_output_as_input(op.fd, op.shown)
    path = _refuse_index_in_the_way(opts, None)
    out = Sink(1, "stdout")
    start = time.monotonic()
    index: list[bytes] = []
    frames, found = jobs.run(opts, op, out, to_stdout=True, index=index if path else None)
    if path is not None:
        from . import index_file
        index_file.write_index(path, index[0], opts.force, None, sync=False)
    rep.summary(opts.decompress, op.shown, op.source.count, out.count, frames, time.monotonic() - start, "")
    _garbage(op, found)


def to_file(opts: "Options", rep: "Reporter", op: "Operand", removals: "Removals") -> None:
    """A file to its target, beside it until complete; then, unless -k,
    the input goes once the output is durable."""
    from . import commit
    assert op.target is not None
    _refuse_index_in_the_way(opts, op.target)
    directory = paths.dirname(op.target) or "."
    fd = commit.open_unnamed(directory)
    if fd is not None:
        _write_and_commit(opts, rep, op, removals, fd, None)
        return
    # A named temporary file: every signal that can be caught must unwind,
    # so that it is removed.
    with signals.catching_all():
        fd, tmp = commit.open_named(directory, op.target)
        _write_and_commit(opts, rep, op, removals, fd, tmp)


def _write_and_commit(opts: "Options", rep: "Reporter", op: "Operand", removals: "Removals", fd: int,
                      tmp: str | None) -> None:
    """Writes the output into fd (an unnamed file, or the temporary file
    tmp), puts it in place as the target, then hands the input over for
    removal if it is to go."""
    from . import commit
    from .removal import Read
    assert op.path is not None and op.target is not None
    target = op.target
    # Trailing garbage: the data is out, but the input keeps what follows.
    keep = opts.keep
    committed = False
    try:
        written = False
        try:
            out = Sink(fd, shown(target))
            start = time.monotonic()
            index: list[bytes] = []
            frames, found = jobs.run(opts, op, out, index=index if opts.index and not opts.decompress else None)
            seconds = time.monotonic() - start
            keep = keep or (found is not None and found.garbage)
            mtime_ns = op.opened.st_mtime_ns
            if opts.decompress and opts.name:
                target = restored_name(paths.dirname(target), found) or target
                if not (opts.force or op.replace) and restored_in_the_way(rep, target):
                    op.replace = True
                if found is not None and found.header is not None and found.header.mtime:
                    mtime_ns = found.header.mtime * 1_000_000_000
            commit.settle(fd, op.opened, shown(target), sync=not keep and removals.output_synced(),
                          mtime_ns=mtime_ns)
            written = True
            if paths.isdir(target):
                raise Failure(messages.TARGET_IS_DIRECTORY.format(name=shown(target)))
            # The last point at which a signal stops the operand. From here
            # to its end (output in place, input handed over) the steps are
            # short, and a signal waits for them.
            signals.check()
            if tmp is None:
                commit.commit_unnamed(fd, target, opts.force or op.replace)
                committed = True
        finally:
            try:
                posix.close(fd)
            except OSError as e:
                # Some file systems report a failed write only here.
                if written:
                    if committed:
                        commit.unlink_quietly(target)
                    raise system_failure(shown(target), e) from None
        if tmp is not None:
            commit.commit(tmp, target, opts.force or op.replace)
            committed = True
    finally:
        if tmp is not None and not committed:
            commit.unlink_quietly(tmp)
    path = _index_path(opts, target)
    if path is not None:
        # After the output, which is in place; the input goes only once both are.
        from . import index_file
        index_file.write_index(path, index[0], opts.force, op.opened, sync=not keep and removals.output_synced())

    def summary(what: str) -> None:
        rep.summary(opts.decompress, op.shown, op.source.count, out.count, frames, seconds,
                    f" -- {what} {shown(target)}")

    if keep:
        summary("created")
        _garbage(op, found, messages.KEPT.format(name=op.shown) if not opts.keep else "")
        return
    removals.add(Read(op.path, target, op.opened, op.source.count, opts.decompress,
                      lambda: summary("replaced with")))
