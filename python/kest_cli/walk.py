"""The operands in order, and -r's walk through directories."""
import errno
import os

from . import messages
from .errors import Failure
from .report import shown

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator

    from .options import Options

# The longest path the system takes, terminating zero included.
_PATH_MAX = os.pathconf("/", "PC_PATH_MAX") if hasattr(os, "pathconf") else 4096


def operands(opts: "Options") -> "Iterator[tuple[str | Failure, bool]]":
    """The operands in order, with -r the files in each directory in their
    place; True marks a file found in a directory."""
    for name in opts.files or ["-"]:
        if opts.recursive and name != "-" and os.path.isdir(name) and not os.path.islink(name):
            yield from ((path, True) for path in walk(name))
        else:
            yield name, False


def walk(top: str) -> "Iterator[str | Failure]":
    """The files under directory top, in name order, each directory's files
    before its subdirectories. Symbolic links are given as they are, for the
    checks to refuse; a directory that cannot be read gives its failure,
    and the walk goes on. The directories still to visit are kept in a list
    rather than on the call stack, so that no depth is too deep; each
    directory is read whole and closed before the next, so that none holds
    a descriptor while the walk is below it."""
    pending = [iter([top])]
    while pending:
        path = next(pending[-1], None)
        if path is None:
            pending.pop()
            continue
        try:
            with os.scandir(path) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError as e:
            yield Failure(messages.SYSTEM.format(name=shown(path), reason=e.strerror))
            continue
        subdirectories = []
        too_long = False
        for entry in entries:
            # Deeper than a path can reach: the whole directory is told of
            # once, rather than each of its files.
            if len(os.fsencode(entry.path)) >= _PATH_MAX:
                too_long = True
                continue
            try:
                if entry.is_dir(follow_symlinks=False):
                    subdirectories.append(entry.path)
                    continue
            except OSError:
                pass
            yield entry.path
        if too_long:
            yield Failure(messages.SYSTEM.format(name=shown(path), reason=os.strerror(errno.ENAMETOOLONG)))
        pending.append(iter(subdirectories))
