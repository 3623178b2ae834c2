"""File operands: the checks before one is touched, the output written to a
temporary file beside its target, and the atomic commit after which the
input may go."""
from __future__ import annotations

import errno
import os
import stat
import tempfile
import time

from . import jobs
from .errors import WARNING, Failure
from .formats import FORMATS
from .options import Options
from .report import Progress, Reporter
from .streams import Sink, Source


def format_for(opts: Options, name: str | None) -> tuple[str, str | None]:
    """The format to use and, for a file name, the name of its output
    (None when -d finds no suffix it knows)."""
    if not opts.decompress:
        fmt = opts.format or "gzip"
        return fmt, None if name is None else name + FORMATS[fmt][1]
    candidates = [opts.format] if opts.format else list(FORMATS)
    if name is not None:
        base = os.path.basename(name)
        for fmt in candidates:
            suffix = FORMATS[fmt][1]
            if len(base) > len(suffix) and base.endswith(suffix):
                return fmt, name[: -len(suffix)]
            if fmt == "gzip" and len(base) > 4 and base.endswith(".tgz"):
                return fmt, name[:-4] + ".tar"
    return opts.format or "gzip", None


def do_file(opts: Options, rep: Reporter, name: str) -> None:
    fmt, target = format_for(opts, name)
    to_stdout = opts.stdout

    try:
        lst = os.lstat(name)
    except OSError as e:
        raise Failure(f"{name}: {e.strerror}") from None
    if stat.S_ISLNK(lst.st_mode) and not (opts.force or to_stdout):
        raise Failure(f"{name}: is a symbolic link -- ignored (use -f to follow it)", WARNING)
    try:
        st = os.stat(name)
    except OSError as e:
        raise Failure(f"{name}: {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise Failure(f"{name}: is a directory -- ignored")
    if not stat.S_ISREG(st.st_mode) and not to_stdout:
        raise Failure(f"{name}: not a regular file -- ignored (use -c to read it)")

    if not to_stdout:
        if opts.decompress and target is None:
            suffixes = ", ".join(FORMATS[f][1] for f in ([opts.format] if opts.format else FORMATS))
            raise Failure(f"{name}: unknown suffix (expected {suffixes}) -- ignored", WARNING)
        if not opts.decompress and not opts.force:
            base = os.path.basename(name)
            for suffix in [f[1] for f in FORMATS.values()] + [".tgz"]:
                if base.endswith(suffix) and len(base) > len(suffix):
                    raise Failure(f"{name}: already has the {suffix} suffix -- unchanged "
                                  "(use -f to compress it again)", WARNING)
        if st.st_nlink > 1 and not opts.keep and not opts.force:
            raise Failure(f"{name}: has {st.st_nlink - 1} other link(s) -- unchanged (use -k or -f)", WARNING)
        assert target is not None
        if os.path.lexists(target) and not opts.force:
            raise Failure(f"{target}: already exists; not overwritten (use -f to overwrite)")
        if os.path.isdir(target):
            raise Failure(f"{target}: is a directory; not overwritten")
    elif not opts.decompress and not opts.force and os.isatty(1):
        raise Failure("compressed data not written to a terminal; use -f to force")

    try:
        stream = open(name, "rb")
    except OSError as e:
        raise Failure(f"{name}: {e.strerror}") from None
    with stream:
        regular = stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
        src = Source(stream, name, st.st_size if regular else None)
        bar = rep.progress(name, src.size_hint)
        if to_stdout:
            out = Sink(1, "stdout")
            start = time.monotonic()
            jobs.run(opts, src, out, fmt, bar)
            rep.summary(opts.decompress, name, src.count, out.count, time.monotonic() - start, "")
            return
        assert target is not None
        _to_file(opts, rep, name, st, src, target, fmt, bar)


def _to_file(opts: Options, rep: Reporter, name: str, st: os.stat_result, src: Source, target: str,
             fmt: str, bar: Progress) -> None:
    directory = os.path.dirname(target) or "."
    try:
        fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(target)[:64] + ".", suffix=".kest-tmp",
                                   dir=directory)
    except OSError as e:
        raise Failure(f"{target}: {e.strerror}") from None
    committed = False
    try:
        written = False
        try:
            out = Sink(fd, target)
            start = time.monotonic()
            jobs.run(opts, src, out, fmt, bar)
            seconds = time.monotonic() - start
            settle(fd, st, target, sync=not opts.keep)
            written = True
        finally:
            try:
                os.close(fd)
            except OSError as e:
                # Some file systems report a failed write only here.
                if written:
                    raise Failure(f"{target}: {e.strerror}") from None
        commit(tmp, target, opts.force)
        committed = True
    finally:
        if not committed:
            try:
                os.unlink(tmp)
            except OSError:
                pass

    what = " -- created " + target
    if not opts.keep:
        try:
            dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)
        except OSError:
            pass  # not every file system can sync a directory
        try:
            os.unlink(name)
        except OSError as e:
            raise Failure(f"{name}: {e.strerror}; {target} is complete and {name} is kept") from None
        what = " -- replaced with " + target
    rep.summary(opts.decompress, name, src.count, out.count, seconds, what)


def settle(fd: int, st: os.stat_result, target: str, sync: bool) -> None:
    """Gives the output the input's owner, permissions and times and, when
    the input is about to be removed, puts it on disk first."""
    try:
        try:
            os.fchown(fd, st.st_uid, st.st_gid)
        except OSError:
            pass  # another owner is beyond this user's rights; keep ours
        os.fchmod(fd, stat.S_IMODE(st.st_mode))
        os.utime(fd, ns=(st.st_atime_ns, st.st_mtime_ns))
        if sync:
            os.fsync(fd)
    except OSError as e:
        raise Failure(f"{target}: {e.strerror}") from None


def commit(tmp: str, target: str, force: bool) -> None:
    """Puts the finished output in place. Without -f a hard link does it,
    which fails rather than replace a file that appeared meanwhile."""
    try:
        if force:
            os.replace(tmp, target)
            return
        try:
            os.link(tmp, target)
        except OSError as e:
            if e.errno == errno.EEXIST:
                raise Failure(f"{target}: already exists; not overwritten (use -f to overwrite)") from None
            if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.EXDEV):
                raise
            # No hard links here: check, then rename.
            if os.path.lexists(target):
                raise Failure(f"{target}: already exists; not overwritten (use -f to overwrite)") from None
            os.rename(tmp, target)
        else:
            os.unlink(tmp)
    except OSError as e:
        raise Failure(f"{target}: {e.strerror}") from None
