"""The checks before an operand is touched: what kind of file it is, what
its name says, what is in the way of its output, and what a terminal may
not be given."""
import posix
import stat

from . import messages, paths
from .errors import WARNING, Failure
from .naming import compressed_suffix, known_suffixes
from .report import shown

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .options import Options
    from .report import Reporter


def system_failure(name: str, e: "OSError") -> "Failure":
    return Failure(messages.SYSTEM.format(name=name, reason=e.strerror or e))


def exists(target: str) -> "Failure":
    return Failure(messages.EXISTS.format(name=shown(target)), WARNING)


def terminal(opts: "Options", reading_stdin: bool) -> None:
    """Compressed data neither goes to nor comes from a terminal without -f."""
    if opts.force:
        return
    if not opts.decompress and posix.isatty(1):
        raise Failure(messages.TERMINAL_OUT)
    if reading_stdin and opts.decompress and posix.isatty(0):
        raise Failure(messages.TERMINAL_IN)


def refuse_output_as_input(fd: int, shown_name: str) -> None:
    """Refuses to read a file that is also standard output: `kest -c f >> f`
    would read its own output and grow the file without end."""
    try:
        source, output = posix.fstat(fd), posix.fstat(1)
    except OSError:
        return
    if stat.S_ISREG(output.st_mode) and (source.st_dev, source.st_ino) == (output.st_dev, output.st_ino):
        raise Failure(messages.OUTPUT_IS_INPUT.format(name=shown_name))


# What the checks make of a file operand: pass it over (a file found by -r
# that is not for this run, or one that already has the suffix, which gzip
# only tells of), go on, or go on and replace the file in the way of its
# output (the user said so at the prompt).
SKIP, GO, REPLACE = 0, 1, 2


def file_operand(opts: "Options", rep: "Reporter", name: str, shown_name: str, fmt: str, target: str | None,
                 nested: bool) -> int:
    """The checks on a file operand by its name, before it is opened."""
    try:
        lst = posix.lstat(name)
    except OSError as e:
        raise system_failure(shown_name, e) from None
    if stat.S_ISLNK(lst.st_mode) and not (opts.force or opts.stdout):
        raise Failure(messages.SYMLINK.format(name=shown_name))
    try:
        st = posix.stat(name)
    except OSError as e:
        raise system_failure(shown_name, e) from None
    if stat.S_ISDIR(st.st_mode):
        raise Failure(messages.DIRECTORY.format(name=shown_name), WARNING)
    if opts.stdout:
        terminal(opts, reading_stdin=False)
        return GO
    if not stat.S_ISREG(st.st_mode):
        raise Failure(messages.SPECIAL.format(name=shown_name), WARNING)
    quiet_skip = nested and rep.verbose < 1
    if opts.decompress and target is None:
        if quiet_skip:
            return SKIP
        suffixes = ", ".join(known_suffixes(opts))
        raise Failure(messages.UNKNOWN_SUFFIX.format(name=shown_name, suffixes=suffixes), WARNING)
    if not opts.decompress and not opts.force:
        known = compressed_suffix(opts, fmt, name)
        if known is not None:
            if not quiet_skip:
                rep.error(messages.HAS_SUFFIX.format(name=shown_name, suffix=known))
            return SKIP
    if st.st_nlink > 1 and not opts.keep and not opts.force:
        raise Failure(messages.HARD_LINKS.format(name=shown_name, links=st.st_nlink - 1), WARNING)
    assert target is not None
    return target_in_the_way(opts, rep, target)


def target_in_the_way(opts: "Options", rep: "Reporter", target: str) -> int:
    """An output name already taken: a directory is never replaced, a file
    only with -f or, on a terminal, once the user says so (-d -N names its
    output only once it has read the header, and checks then)."""
    if not paths.lexists(target) or opts.force or (opts.decompress and opts.name):
        if paths.isdir(target):
            raise Failure(messages.TARGET_IS_DIRECTORY.format(name=shown(target)))
        return GO
    _ask_to_replace(rep, target)
    return REPLACE


def restored_in_the_way(rep: "Reporter", target: str) -> bool:
    """-d -N: the name the header gave, known only once the data is out.
    Taken already, it is asked about as any output in the way is (on a
    terminal; refused elsewhere); True: the user said to replace it."""
    if not paths.lexists(target):
        return False
    _ask_to_replace(rep, target)
    return True


def _ask_to_replace(rep: "Reporter", target: str) -> None:
    """Returns once the user said on a terminal to replace target, which is
    taken; raises Failure otherwise."""
    if paths.isdir(target) or not _asking():
        raise exists(target)
    if rep.ask(messages.EXISTS_ASK.format(name=shown(target))):
        return
    rep.tell(messages.NOT_OVERWRITTEN)
    # Told already: the status is a warning's, the message none.
    raise Failure("", WARNING)


def _asking() -> bool:
    """Whether a question may be put: stdin is a terminal, and the command
    runs in its foreground (not in the background, where reading it would
    stop the job)."""
    try:
        return posix.isatty(0) and posix.tcgetpgrp(0) == posix.getpgrp()
    except OSError:
        return False
