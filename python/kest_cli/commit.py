"""The output file: written unnamed (or under a hidden temporary name)
beside its target, given the input's owner, permissions and times, and
named only once it is complete, never over a file that is in the way
without -f."""
import errno
import posix
import stat

from . import paths, signals
from .checks import exists, system_failure
from .report import shown


def open_unnamed(directory: str) -> int | None:
    """An unnamed file in directory, written to and then linked in as the
    target once complete: nothing of it can be left behind, whatever ends
    the process, SIGKILL included. None where the system or the file
    system offers no such file (or refuses it: the named temporary file
    then reports why)."""
    if not hasattr(posix, "O_TMPFILE") or not paths.isdir("/proc/self/fd"):
        return None
    try:
        return posix.open(directory, posix.O_TMPFILE | posix.O_WRONLY | posix.O_CLOEXEC, 0o600)
    except OSError:
        return None


def open_named(directory: str, target: str) -> tuple[int, str]:
    """A hidden temporary file beside target, for where no unnamed one can
    be had; the caller removes it unless it is committed."""
    import tempfile
    try:
        return tempfile.mkstemp(prefix="." + paths.basename(target)[:64] + ".", suffix=".kest-tmp",
                                dir=directory)
    except OSError as e:
        raise system_failure(shown(target), e) from None


def settle(fd: int, st: "posix.stat_result", target: str, sync: bool, mtime_ns: int | None = None) -> None:
    """Gives the output the input's owner, permissions (but never the
    set-user-ID and set-group-ID bits, which would hand the owner's rights
    to whatever the output holds) and times, and, with sync, puts it on
    disk."""
    try:
        try:
            posix.fchown(fd, st.st_uid, st.st_gid)
        except OSError:
            pass  # another owner is beyond this user's rights; keep ours
        posix.fchmod(fd, stat.S_IMODE(st.st_mode) & ~(stat.S_ISUID | stat.S_ISGID))
        posix.utime(fd, ns=(st.st_atime_ns, st.st_mtime_ns if mtime_ns is None else mtime_ns))
        if sync:
            posix.fsync(fd)
    except OSError as e:
        raise system_failure(target, e) from None


def commit_unnamed(fd: int, target: str, force: bool) -> None:
    """Links the unnamed file fd in as target. Without -f the link fails
    rather than replace a file that appeared meanwhile. With -f a file in
    the way is replaced in one rename, from a hidden name that exists only
    while every signal is held back, so that none can leave it behind."""
    directory, base = paths.dirname(target) or ".", paths.basename(target)
    # A descriptor's entry under /proc is a symbolic link to the file; with
    # a src_dir_fd, os.link is linkat() with AT_SYMLINK_FOLLOW, which links
    # the file itself (plain link() would try to link the /proc entry).
    source = f"/proc/self/fd/{fd}"
    try:
        dfd = posix.open(directory, posix.O_RDONLY | posix.O_DIRECTORY | posix.O_CLOEXEC)
        try:
            try:
                posix.link(source, base, src_dir_fd=dfd, dst_dir_fd=dfd)
                return
            except FileExistsError:
                if not force:
                    raise exists(target) from None
            with signals.blocked():
                while True:
                    hidden = f".{base[:64]}.{posix.urandom(6).hex()}.kest-tmp"
                    try:
                        posix.link(source, hidden, src_dir_fd=dfd, dst_dir_fd=dfd)
                        break
                    except FileExistsError:
                        continue
                try:
                    posix.replace(hidden, base, src_dir_fd=dfd, dst_dir_fd=dfd)
                except OSError:
                    posix.unlink(hidden, dir_fd=dfd)
                    raise
        finally:
            posix.close(dfd)
    except OSError as e:
        raise system_failure(shown(target), e) from None


def commit(tmp: str, target: str, force: bool) -> None:
    """Puts the finished temporary file tmp in place. Without -f a hard link
    does it, which fails rather than replace a file that appeared meanwhile."""
    try:
        if force:
            posix.replace(tmp, target)
            return
        try:
            posix.link(tmp, target)
        except OSError as e:
            if e.errno == errno.EEXIST:
                raise exists(target) from None
            if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.EXDEV):
                raise
            # No hard links here: check, then rename.
            if paths.lexists(target):
                raise exists(target) from None
            posix.rename(tmp, target)
        else:
            posix.unlink(tmp)
    except OSError as e:
        raise system_failure(shown(target), e) from None


def unlink_quietly(path: str) -> None:
    try:
        posix.unlink(path)
    except OSError:
        pass
