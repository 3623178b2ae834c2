"""File operands: the checks before one is touched, the output written to a
temporary file beside its target, the atomic commit, and the checks after
which the input may go."""
from __future__ import annotations

import errno
import os
import stat
import tempfile
import time
from collections.abc import Iterator

from . import jobs, listing, signals
from .errors import WARNING, Failure
from .formats import FORMATS
from .inflate import Inflated
from .options import Options
from .report import Progress, Reporter, shown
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
        yield Failure(f"{shown(name)}: {e.strerror}")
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
    shown_name = shown(name)
    shown_target = "" if target is None else shown(target)

    try:
        lst = os.lstat(name)
    except OSError as e:
        raise Failure(f"{shown_name}: {e.strerror}") from None
    if stat.S_ISLNK(lst.st_mode) and not (opts.force or to_stdout):
        raise Failure(f"{shown_name}: is a symbolic link -- ignored (use -f to follow it)")
    try:
        st = os.stat(name)
    except OSError as e:
        raise Failure(f"{shown_name}: {e.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise Failure(f"{shown_name}: is a directory -- ignored (use -r to go into it)", WARNING)
    if not stat.S_ISREG(st.st_mode) and not to_stdout:
        raise Failure(f"{shown_name}: not a regular file -- ignored (use -c to read it)", WARNING)

    if not to_stdout:
        if opts.decompress and target is None:
            if nested and rep.verbose < 1:
                return
            expected = [FORMATS[f][1] for f in ([opts.format] if opts.format else FORMATS)]
            suffixes = ", ".join([opts.suffix] + expected if opts.suffix else expected)
            raise Failure(f"{shown_name}: unknown suffix (expected {suffixes}) -- ignored", WARNING)
        if not opts.decompress and not opts.force:
            base = os.path.basename(name)
            for known in [suffix_of(opts, fmt)] + [f[1] for f in FORMATS.values()] + [".tgz"]:
                if base.endswith(known) and len(base) > len(known):
                    if nested and rep.verbose < 1:
                        return
                    # gzip tells, and goes on with status 0.
                    rep.error(f"{shown_name}: already has the {known} suffix -- unchanged "
                              "(use -f to compress it again)")
                    return
        if st.st_nlink > 1 and not opts.keep and not opts.force:
            raise Failure(f"{shown_name}: has {st.st_nlink - 1} other link(s) -- unchanged (use -k or -f)", WARNING)
        assert target is not None
        if os.path.lexists(target) and not opts.force and not (opts.decompress and opts.name):
            raise Failure(f"{shown_target}: already exists; not overwritten (use -f to overwrite)", WARNING)
        if os.path.isdir(target):
            raise Failure(f"{shown_target}: is a directory; not overwritten")
    elif not opts.decompress and not opts.force and os.isatty(1):
        raise Failure("compressed data not written to a terminal; use -f to force")

    try:
        # Opening a FIFO waits for a writer.
        with signals.interruptible():
            stream = open(name, "rb")
    except OSError as e:
        raise Failure(f"{shown_name}: {e.strerror}") from None
    with stream:
        # From here on, what was opened counts, whatever the name now names.
        opened = os.fstat(stream.fileno())
        regular = stat.S_ISREG(opened.st_mode)
        src = Source(stream, shown_name, opened.st_size if regular else None)
        bar = rep.progress(shown_name, src.size_hint)
        if to_stdout:
            refuse_output_as_input(stream.fileno(), shown_name)
            out = Sink(1, "stdout")
            start = time.monotonic()
            frames, found = jobs.run(opts, src, out, fmt, bar, name, opened.st_mtime, to_stdout=True)
            rep.summary(opts.decompress, shown_name, src.count, out.count, frames, time.monotonic() - start, "")
            _garbage(shown_name, found)
            return
        assert target is not None
        _to_file(opts, rep, name, opened, src, target, fmt, bar)


def refuse_output_as_input(fd: int, shown_name: str) -> None:
    """Refuses to read a file that is also standard output: `kest -c f >> f`
    would read its own output and grow the file without end."""
    try:
        source, output = os.fstat(fd), os.fstat(1)
    except OSError:
        return
    if stat.S_ISREG(output.st_mode) and (source.st_dev, source.st_ino) == (output.st_dev, output.st_ino):
        raise Failure(f"{shown_name}: input file is output file")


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


def _to_file(opts: Options, rep: Reporter, name: str, opened: os.stat_result, src: Source, target: str,
             fmt: str, bar: Progress) -> None:
    directory = os.path.dirname(target) or "."
    fd = open_unnamed(directory)
    if fd is not None:
        _write_and_commit(opts, rep, name, opened, src, target, fmt, bar, fd, None)
        return
    # A named temporary file: every signal that can be caught must unwind,
    # so that it is removed.
    with signals.catching_all():
        try:
            fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(target)[:64] + ".", suffix=".kest-tmp",
                                       dir=directory)
        except OSError as e:
            raise Failure(f"{shown(target)}: {e.strerror}") from None
        _write_and_commit(opts, rep, name, opened, src, target, fmt, bar, fd, tmp)


def _write_and_commit(opts: Options, rep: Reporter, name: str, opened: os.stat_result, src: Source,
                      target: str, fmt: str, bar: Progress, fd: int, tmp: str | None) -> None:
    """Writes the output into fd (an unnamed file, or the temporary file
    tmp), puts it in place as target, then removes the input if it is
    still the file that was read, whole and unchanged."""
    shown_name = shown(name)
    committed = False
    try:
        written = False
        try:
            out = Sink(fd, shown(target))
            start = time.monotonic()
            frames, found = jobs.run(opts, src, out, fmt, bar, name, opened.st_mtime)
            seconds = time.monotonic() - start
            mtime_ns = opened.st_mtime_ns
            if opts.decompress and opts.name:
                target = restored_name(os.path.dirname(target), found) or target
                if found is not None and found.header is not None and found.header.mtime:
                    mtime_ns = found.header.mtime * 1_000_000_000
            shown_target = shown(target)
            settle(fd, opened, shown_target, sync=not opts.keep, mtime_ns=mtime_ns)
            written = True
            if os.path.isdir(target):
                raise Failure(f"{shown_target}: is a directory; not overwritten")
            # The last point at which a signal stops the operand. From here
            # to its end (output in place, input removed) the steps are
            # short, and a signal waits for them.
            signals.check()
            if tmp is None:
                commit_unnamed(fd, target, opts.force)
                committed = True
        finally:
            try:
                os.close(fd)
            except OSError as e:
                # Some file systems report a failed write only here.
                if written:
                    if committed:
                        _unlink_quietly(target)
                    raise Failure(f"{shown(target)}: {e.strerror}") from None
        if tmp is not None:
            commit(tmp, target, opts.force)
            committed = True
    finally:
        if tmp is not None and not committed:
            _unlink_quietly(tmp)

    what = " -- created " + shown_target
    # Trailing garbage: the data is out, but the input keeps what follows.
    keep = opts.keep or (found is not None and found.garbage)
    if not keep:
        directory = os.path.dirname(target) or "."
        try:
            dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)
        except OSError:
            pass  # not every file system can sync a directory
        remove_input(src.stream.fileno(), name, opened, src.count, target, opts.decompress)
        what = " -- replaced with " + shown_target
    rep.summary(opts.decompress, shown_name, src.count, out.count, frames, seconds, what)
    _garbage(shown_name, found, f"; {shown_name} is kept" if not opts.keep else "")


def remove_input(fd: int, name: str, opened: os.stat_result, count: int, target: str, decompressing: bool) -> None:
    """Removes the input once its output is in place, unless the name now
    names another file (or none), or the file has another size or time than
    what was read: then whatever was added or changed is only there, and
    the input stays."""
    shown_name, shown_target = shown(name), shown(target)
    job = "decompressing" if decompressing else "compressing"
    complete = f"{shown_target} is complete for what was read"
    now = os.fstat(fd)
    try:
        named = os.stat(name)
    except FileNotFoundError:
        raise Failure(f"{shown_name}: removed while {job}; {complete}", WARNING) from None
    except OSError as e:
        raise Failure(f"{shown_name}: {e.strerror}; {shown_target} is complete and {shown_name} is kept") from None
    if (named.st_dev, named.st_ino) != (now.st_dev, now.st_ino):
        raise Failure(f"{shown_name}: replaced while {job} -- the new file is kept; {complete}", WARNING)
    if now.st_size != count or now.st_mtime_ns != opened.st_mtime_ns:
        raise Failure(f"{shown_name}: changed while {job} -- kept; {complete}", WARNING)
    try:
        os.unlink(name)
    except FileNotFoundError:
        raise Failure(f"{shown_name}: removed while {job}; {complete}", WARNING) from None
    except OSError as e:
        raise Failure(f"{shown_name}: {e.strerror}; {shown_target} is complete and {shown_name} is kept") from None


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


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


def open_unnamed(directory: str) -> int | None:
    """An unnamed file in directory, written to and then linked in as the
    target once complete: nothing of it can be left behind, whatever ends
    the process, SIGKILL included. None where the system or the file
    system offers no such file (or refuses it: the named temporary file
    then reports why)."""
    if not hasattr(os, "O_TMPFILE") or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        return os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600)
    except OSError:
        return None


def commit_unnamed(fd: int, target: str, force: bool) -> None:
    """Links the unnamed file fd in as target. Without -f the link fails
    rather than replace a file that appeared meanwhile. With -f a file in
    the way is replaced in one rename, from a hidden name that exists only
    while every signal is held back, so that none can leave it behind."""
    directory, base = os.path.dirname(target) or ".", os.path.basename(target)
    # A descriptor's entry under /proc is a symbolic link to the file; with
    # a src_dir_fd, os.link is linkat() with AT_SYMLINK_FOLLOW, which links
    # the file itself (plain link() would try to link the /proc entry).
    source = f"/proc/self/fd/{fd}"
    try:
        dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            try:
                os.link(source, base, src_dir_fd=dfd, dst_dir_fd=dfd)
                return
            except FileExistsError:
                if not force:
                    raise Failure(f"{shown(target)}: already exists; not overwritten (use -f to overwrite)",
                                  WARNING) from None
            with signals.blocked():
                while True:
                    hidden = f".{base[:64]}.{os.urandom(6).hex()}.kest-tmp"
                    try:
                        os.link(source, hidden, src_dir_fd=dfd, dst_dir_fd=dfd)
                        break
                    except FileExistsError:
                        continue
                try:
                    os.replace(hidden, base, src_dir_fd=dfd, dst_dir_fd=dfd)
                except OSError:
                    os.unlink(hidden, dir_fd=dfd)
                    raise
        finally:
            os.close(dfd)
    except OSError as e:
        raise Failure(f"{shown(target)}: {e.strerror}") from None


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
                raise Failure(f"{shown(target)}: already exists; not overwritten (use -f to overwrite)",
                              WARNING) from None
            if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.EXDEV):
                raise
            # No hard links here: check, then rename.
            if os.path.lexists(target):
                raise Failure(f"{shown(target)}: already exists; not overwritten (use -f to overwrite)",
                              WARNING) from None
            os.rename(tmp, target)
        else:
            os.unlink(tmp)
    except OSError as e:
        raise Failure(f"{shown(target)}: {e.strerror}") from None
