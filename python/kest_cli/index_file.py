"""The index beside an output (--index): its name, and its commit, which
follows the output's: written unnamed (or under a hidden temporary name) in
its directory and named only once complete, never over a file in the way
without -f."""
import os

from . import commit, signals
from .checks import exists, system_failure
from .report import shown

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .options import Options


def index_path(opts: "Options", target: str | None) -> str | None:
    """Where the index of an output goes: --index=PATH, else beside the
    target (FILE.gz.gzidx; BGZF: FILE.gz.gzi); None without --index or
    when there is no file to put it beside."""
    if opts.decompress or not opts.index:
        return None
    if opts.index_path is not None:
        return opts.index_path
    if target is None:
        return None
    return target + (".gzi" if opts.bgzf else ".gzidx")


def refuse_in_the_way(opts: "Options", path: str | None) -> None:
    """Before anything is written: an index name that is taken is replaced
    only with -f, as the output is."""
    if path is not None and not opts.force and os.path.lexists(path):
        raise exists(path)


def write_index(path: str, data: bytes, force: bool, like: "os.stat_result | None", sync: bool) -> None:
    """Puts data in place as path, whole or not at all. like: the input's
    status, whose owner and permissions the index takes, as the output
    does."""
    directory = os.path.dirname(path) or "."
    fd = commit.open_unnamed(directory)
    if fd is not None:
        try:
            _fill(fd, path, data, like, sync)
            commit.commit_unnamed(fd, path, force)
        finally:
            os.close(fd)
        return
    with signals.catching_all():
        fd, tmp = commit.open_named(directory, path)
        committed = False
        try:
            try:
                _fill(fd, path, data, like, sync)
            finally:
                os.close(fd)
            commit.commit(tmp, path, force)
            committed = True
        finally:
            if not committed:
                commit.unlink_quietly(tmp)


def _fill(fd: int, path: str, data: bytes, like: "os.stat_result | None", sync: bool) -> None:
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view):]
    except OSError as e:
        raise system_failure(shown(path), e) from None
    if like is not None:
        commit.settle(fd, like, shown(path), sync=sync)
    elif sync:
        try:
            os.fsync(fd)
        except OSError as e:
            raise system_failure(shown(path), e) from None
