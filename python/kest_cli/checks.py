"""The checks before an operand is touched: what kind of file it is, what
its name says, what is in the way of its output, and what a terminal may
not be given."""
from __future__ import annotations

import os
import stat

from . import messages
from .errors import WARNING, Failure
from .naming import compressed_suffix, known_suffixes
from .report import shown

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .options import Options
    from .report import Reporter


def system_failure(name: str, e: OSError) -> Failure:
    return Failure(messages.SYSTEM.format(name=name, reason=e.strerror or e))


def exists(target: str) -> Failure:
    return Failure(messages.EXISTS.format(name=shown(target)), WARNING)


def terminal(opts: Options, reading_stdin: bool) -> None:
    """Compressed data neither goes to nor comes from a terminal without -f."""
    if opts.force:
        return
    if not opts.decompress and os.isatty(1):
        raise Failure(messages.TERMINAL_OUT)
    if reading_stdin and opts.decompress and os.isatty(0):
        raise Failure(messages.TERMINAL_IN)


def refuse_output_as_input(fd: int, shown_name: str) -> None:
    """Refuses to read a file that is also standard output: `kest -c f >> f`
    would read its own output and grow the file without end."""
    try:
        source, output = os.fstat(fd), os.fstat(1)
    except OSError:
        return
    if stat.S_ISREG(output.st_mode) and (source.st_dev, source.st_ino) == (output.st_dev, output.st_ino):
        raise Failure(messages.OUTPUT_IS_INPUT.format(name=shown_name))


def file_operand(opts: Options, rep: Reporter, name: str, shown_name: str, fmt: str, target: str | None,
                 nested: bool) -> bool:
    """The checks on a file operand by its name, before it is opened. False:
    pass it over (a file found by -r that is not for this run, or one that
    already has the suffix, which gzip only tells of)."""
    try:
        lst = os.lstat(name)
    except OSError as e:
        raise system_failure(shown_name, e) from None
    if stat.S_ISLNK(lst.st_mode) and not (opts.force or opts.stdout):
        raise Failure(messages.SYMLINK.format(name=shown_name))
    try:
        st = os.stat(name)
    except OSError as e:
        raise system_failure(shown_name, e) from None
    if stat.S_ISDIR(st.st_mode):
        raise Failure(messages.DIRECTORY.format(name=shown_name), WARNING)
    if opts.stdout:
        terminal(opts, reading_stdin=False)
        return True
    if not stat.S_ISREG(st.st_mode):
        raise Failure(messages.SPECIAL.format(name=shown_name), WARNING)
    quiet_skip = nested and rep.verbose < 1
    if opts.decompress and target is None:
        if quiet_skip:
            return False
        suffixes = ", ".join(known_suffixes(opts))
        raise Failure(messages.UNKNOWN_SUFFIX.format(name=shown_name, suffixes=suffixes), WARNING)
    if not opts.decompress and not opts.force:
        known = compressed_suffix(opts, fmt, name)
        if known is not None:
            if not quiet_skip:
                rep.error(messages.HAS_SUFFIX.format(name=shown_name, suffix=known))
            return False
    if st.st_nlink > 1 and not opts.keep and not opts.force:
        raise Failure(messages.HARD_LINKS.format(name=shown_name, links=st.st_nlink - 1), WARNING)
    assert target is not None
    target_in_the_way(opts, target)
    return True


def target_in_the_way(opts: Options, target: str) -> None:
    """An output name already taken: a directory is never replaced, a file
    only with -f (-d -N names its output only once it has read the header,
    and checks then)."""
    if os.path.lexists(target) and not opts.force and not (opts.decompress and opts.name):
        raise exists(target)
    if os.path.isdir(target):
        raise Failure(messages.TARGET_IS_DIRECTORY.format(name=shown(target)))
