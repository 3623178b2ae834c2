"""File operands: the checks before one is touched, the output written to a
temporary file beside its target, and the atomic commit after which the
input may go."""
from __future__ import annotations

import errno
import os
import stat
import tempfile
import time
from collections.abc import Iterator

from . import jobs, listing
from .errors import WARNING, Failure
from .formats import FORMATS
from .inflate import Inflated
from .options import Options
from .report import Progress, Reporter
from .streams import Sink, Source


def suffix_of(opts: Options, fmt: str) -> str:
    return opts.suffix or FORMATS[fmt][1]


def format_for(opts: Options, name: str | None) -> tuple[str, str | None]:
    """The format to use and, for a file name, the name of its output
    (None when -d finds no suffix it knows). -S names the suffix to write,
    and the first one -d looks for."""
    if not opts.decompress:
        fmt = opts.format or "gzip"
        return fmt, None if name is None else name + suffix_of(opts, fmt)
    candidates = [opts.format] if opts.format else list(FORMATS)
    if name is not None:
        base = os.path.basename(name)
        if opts.suffix and len(base) > len(opts.suffix) and base.endswith(opts.suffix):
            return opts.format or "gzip", name[: -len(opts.suffix)]
        for fmt in candidates:
            suffix = FORMATS[fmt][1]
            if len(base) > len(suffix) and base.endswith(suffix):
                return fmt, name[: -len(suffix)]
            if fmt == "gzip" and len(base) > 4 and base.endswith(".tgz"):
                return fmt, name[:-4] + ".tar"
    return opts.format or "gzip", None


def walk(name: str) -> Iterator[str | Failure]:
    """The files under directory name for -r, in name order, each
    directory's files before its subdirectories. Symbolic links are given
    as they are, for do_file to refuse; a directory that cannot be read
    gives its failure, and the walk goes on."""
    try:
        entries = sorted(os.scandir(name), key=lambda e: e.name)
    except OSError as e:
        yield Failure(f"{name}: {e.strerror}")
        return
    subdirectories = []
    for entry in entries:
        try:
            if entry.is_dir(follow_symlinks=False):
                subdirectories.append(entry.path)
                continue
        except OSError:
            pass
        yield entry.path
    for path in subdirectories:
        yield from walk(path)


def do_file(opts: Options, rep: Reporter, name: str, nested: bool = False) -> None:
    """One file operand, or one file found by -r (nested: files that are
    not for this run, by their suffix, are passed over in silence, as gzip
    -r does)."""
    fmt, target = format_for(opts, name)
    if opts.test or opts.listing:
        if not (nested and target is None):
            listing.examine(opts, rep, name)
        return
    to_stdout = opts.stdout

    try:
        lst = os.lstat(name)
    except OSError as e:
        raise Failure(f"{name}: {e.strerror}") from None
    if stat.S_ISLNK(lst.st_mode) and not (opts.force or to_stdout):
        raise Failure(f"{name}: is a symbolic link -- ignored (use -f to follow it)")
    try:
        st = os.stat(name)
    except OSError as e:
        raise Failure(f"{name}: {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise Failure(f"{name}: is a directory -- ignored (use -r to go into it)", WARNING)
    if not stat.S_ISREG(st.st_mode) and not to_stdout:
        raise Failure(f"{name}: not a regular file -- ignored (use -c to read it)", WARNING)

    if not to_stdout:
        if opts.decompress and target is None:
            if nested and rep.verbose < 1:
                return
            expected = [FORMATS[f][1] for f in ([opts.format] if opts.format else FORMATS)]
            suffixes = ", ".join([opts.suffix] + expected if opts.suffix else expected)
            raise Failure(f"{name}: unknown suffix (expected {suffixes}) -- ignored", WARNING)
        if not opts.decompress and not opts.force:
            base = os.path.basename(name)
            for known in [suffix_of(opts, fmt)] + [f[1] for f in FORMATS.values()] + [".tgz"]:
                if base.endswith(known) and len(base) > len(known):
                    if nested and rep.verbose < 1:
                        return
                    # gzip tells, and goes on with status 0.
                    rep.error(f"{name}: already has the {known} suffix -- unchanged "
                              "(use -f to compress it again)")
                    return
        if st.st_nlink > 1 and not opts.keep and not opts.force:
            raise Failure(f"{name}: has {st.st_nlink - 1} other link(s) -- unchanged (use -k or -f)", WARNING)
        assert target is not None
        if os.path.lexists(target) and not opts.force and not (opts.decompress and opts.name):
            raise Failure(f"{target}: already exists; not overwritten (use -f to overwrite)", WARNING)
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
            frames, found = jobs.run(opts, src, out, fmt, bar, name, st.st_mtime, to_stdout=True)
            rep.summary(opts.decompress, name, src.count, out.count, frames, time.monotonic() - start, "")
            _garbage(name, found)
            return
        assert target is not None
        _to_file(opts, rep, name, st, src, target, fmt, bar)


def _garbage(name: str, found: Inflated | None, kept: str = "") -> None:
    if found is not None and found.garbage:
        raise Failure(f"{name}: decompression OK, trailing garbage ignored{kept}", WARNING)


def restored_name(directory: str, found: Inflated | None) -> str | None:
    """-N: the name stored in the gzip header, in the input's directory; a
    stored directory part is dropped. None when there is no usable name."""
    if found is None or found.header is None or not found.header.name:
        return None
    base = os.path.basename(os.fsdecode(found.header.name))
    if base in ("", ".", ".."):
        return None
    return os.path.join(directory, base) if directory else base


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
            frames, found = jobs.run(opts, src, out, fmt, bar, name, st.st_mtime)
            seconds = time.monotonic() - start
            mtime_ns = st.st_mtime_ns
            if opts.decompress and opts.name:
                target = restored_name(os.path.dirname(target), found) or target
                if found is not None and found.header is not None and found.header.mtime:
                    mtime_ns = found.header.mtime * 1_000_000_000
            settle(fd, st, target, sync=not opts.keep, mtime_ns=mtime_ns)
            written = True
        finally:
            try:
                os.close(fd)
            except OSError as e:
                # Some file systems report a failed write only here.
                if written:
                    raise Failure(f"{target}: {e.strerror}") from None
        if os.path.isdir(target):
            raise Failure(f"{target}: is a directory; not overwritten")
        commit(tmp, target, opts.force)
        committed = True
    finally:
        if not committed:
            try:
                os.unlink(tmp)
            except OSError:
                pass

    what = " -- created " + target
    # Trailing garbage: the data is out, but the input keeps what follows.
    keep = opts.keep or (found is not None and found.garbage)
    if not keep:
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
    rep.summary(opts.decompress, name, src.count, out.count, frames, seconds, what)
    _garbage(name, found, f"; {name} is kept" if not opts.keep else "")


def settle(fd: int, st: os.stat_result, target: str, sync: bool, mtime_ns: int | None = None) -> None:
    """Gives the output the input's owner, permissions (but never the
    set-user-ID and set-group-ID bits, which would hand the owner's rights
    to whatever the output holds) and times, and, when the input is about
    to be removed, puts it on disk first."""
    try:
        try:
            os.fchown(fd, st.st_uid, st.st_gid)
        except OSError:
            pass  # another owner is beyond this user's rights; keep ours
        os.fchmod(fd, stat.S_IMODE(st.st_mode) & ~(stat.S_ISUID | stat.S_ISGID))
        os.utime(fd, ns=(st.st_atime_ns, st.st_mtime_ns if mtime_ns is None else mtime_ns))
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
                raise Failure(f"{target}: already exists; not overwritten (use -f to overwrite)",
                              WARNING) from None
            if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.EXDEV):
                raise
            # No hard links here: check, then rename.
            if os.path.lexists(target):
                raise Failure(f"{target}: already exists; not overwritten (use -f to overwrite)",
                              WARNING) from None
            os.rename(tmp, target)
        else:
            os.unlink(tmp)
    except OSError as e:
        raise Failure(f"{target}: {e.strerror}") from None
