"""The `kest` command: compress files into gzip, zlib or raw deflate data.

It follows gzip's conventions: `kest FILE` writes FILE.gz and removes FILE,
`-c` writes to stdout, `-d` decompresses (with Python's own zlib), no file or
`-` filters stdin to stdout. `-p N` compresses independent segments in N
threads and writes them as a multi-member gzip file.

Nothing is lost: output goes to a temporary file beside its target and is
renamed only once it is complete; the input is removed only after that, and
an existing file is never replaced without `-f`.
"""
from __future__ import annotations

import argparse
import collections
import errno
import os
import signal
import stat
import sys
import tempfile
import time
import zlib
from concurrent.futures import Future, ThreadPoolExecutor
from typing import BinaryIO, NoReturn

import kest

# Input goes to compress() in calls of this size. Matches never reach across
# calls, so larger calls compress a little better; beyond 1 MiB the gain is
# gone and the call's output buffer only grows.
CHUNK = 1 << 20
# The unit of work with -p: each segment becomes one gzip member.
SEGMENT = 4 << 20
MAX_THREADS = 128
# Inputs above this size get a progress bar on a terminal.
PROGRESS_MIN = 8 << 20
# Decompression hands out at most this much at a time, so that a small file
# that inflates enormously still runs in bounded memory.
INFLATE_OUT = 1 << 20

# name: (format constant, suffix, zlib wbits for reading it back)
FORMATS = {
    "gzip": (kest.KEST_FMT_GZIP, ".gz", 31),
    "zlib": (kest.KEST_FMT_ZLIB, ".zz", 15),
    "raw": (kest.KEST_FMT_DEFLATE, ".deflate", -15),
}

OK, ERROR, WARNING = 0, 1, 2


class Failure(Exception):
    """A problem with one operand: reported on one line, then the next one."""

    def __init__(self, message: str, status: int = ERROR) -> None:
        super().__init__(message)
        self.status = status


class Signalled(BaseException):
    """SIGTERM or SIGHUP: unwinds like Ctrl-C, so the cleanup runs."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _on_signal(signum: int, frame: object) -> NoReturn:
    raise Signalled(signum)


# ---------------------------------------------------------------------------
# Messages and the progress bar


class Reporter:
    def __init__(self, quiet: bool, verbose: bool) -> None:
        self.quiet = quiet
        self.verbose = verbose and not quiet
        try:
            self.tty = not quiet and os.isatty(2)
        except OSError:
            self.tty = False

    def _write(self, text: str) -> None:
        try:
            sys.stderr.write(text)
            sys.stderr.flush()
        except (OSError, ValueError):
            pass  # nowhere left to tell

    def error(self, message: str) -> None:
        if not self.quiet:
            self._write(f"kest: {message}\n")

    def info(self, message: str) -> None:
        if self.verbose:
            self._write(message + "\n")

    def progress(self, label: str, total: int | None) -> Progress:
        return Progress(self, label, total)


class Progress:
    """A one-line bar on stderr, redrawn at most ten times a second."""

    def __init__(self, reporter: Reporter, label: str, total: int | None) -> None:
        self.reporter = reporter
        self.label = label
        self.total = total
        self.done = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.drawn = False
        # An unknown size (a pipe) gets a bar once it has passed the limit.
        self.enabled = reporter.tty and (total is None or total > PROGRESS_MIN)

    def advance(self, n: int) -> None:
        self.done += n
        if not self.enabled or (self.total is None and self.done <= PROGRESS_MIN):
            return
        now = time.monotonic()
        if now - self.last < 0.1:
            return
        self.last = now
        try:
            width = os.get_terminal_size(2).columns
        except OSError:
            width = 0
        width = width or 80  # a terminal that does not know its size
        speed = self.done / max(now - self.start, 1e-9) / 1e6
        mb = self.done / 1e6
        if self.total:
            fraction = min(self.done / self.total, 1.0)
            tail = f" {fraction:4.0%} {mb:,.0f}/{self.total / 1e6:,.0f} MB {speed:,.0f} MB/s"
        else:
            fraction = None
            tail = f" {mb:,.0f} MB {speed:,.0f} MB/s"
        label = self.label if len(self.label) <= 30 else "..." + self.label[-27:]
        room = width - 1 - len(label) - len(tail) - 3
        if room >= 10 and fraction is not None:
            filled = int(room * fraction)
            line = f"{label} [{'=' * filled}{' ' * (room - filled)}]{tail}"
        else:
            line = f"{label}{tail}"
        self.reporter._write("\r" + line[: width - 1] + "\x1b[K")
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            self.reporter._write("\r\x1b[K")
            self.drawn = False


# ---------------------------------------------------------------------------
# Reading and writing


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class Sink:
    """An output descriptor that names itself in error messages."""

    def __init__(self, fd: int, name: str) -> None:
        self.fd = fd
        self.name = name
        self.count = 0

    def write(self, data: bytes) -> None:
        try:
            _write_all(self.fd, data)
        except OSError as e:
            raise Failure(f"{self.name}: {e.strerror or e}") from None
        self.count += len(data)


class Source:
    """An input stream read in whole chunks, so that a pipe and a file give
    the same calls to the compressor and so the same bytes."""

    def __init__(self, stream: BinaryIO, name: str, size_hint: int | None = None) -> None:
        self.stream = stream
        self.name = name
        self.count = 0
        self.eof = False
        # The size of a regular file when it was opened, which -p reads
        # by offset; None for a pipe or a device.
        self.size_hint = size_hint

    def read(self, n: int = CHUNK) -> bytes:
        if self.eof:
            return b""
        try:
            data = self.stream.read(n)
        except OSError as e:
            raise Failure(f"{self.name}: {e.strerror or e}") from None
        if len(data) < n:
            self.eof = True
        self.count += len(data)
        return data

    def pread(self, offset: int, n: int) -> bytes:
        """Reads at offset, without the stream's position (so from any
        thread); a short result means the end of the file."""
        data = b""
        try:
            while len(data) < n:
                piece = os.pread(self.stream.fileno(), n - len(data), offset + len(data))
                if not piece:
                    break
                data += piece
        except OSError as e:
            raise Failure(f"{self.name}: {e.strerror or e}") from None
        return data


# ---------------------------------------------------------------------------
# The three jobs


def compress_serial(src: Source, out: Sink, level: int, fmt: int, bar: Progress) -> None:
    c = kest.compressobj(level, fmt)
    while data := src.read():
        out.write(c.compress(data))
        bar.advance(len(data))
    out.write(c.flush())


def _member(chunks: list[bytes], level: int) -> tuple[list[bytes], int]:
    c = kest.compressobj(level, kest.KEST_FMT_GZIP)
    parts = [c.compress(chunk) for chunk in chunks]
    parts.append(c.flush())
    return parts, sum(map(len, chunks))


def _member_at(src: Source, offset: int, level: int) -> tuple[list[bytes], int]:
    chunks = []
    size = 0
    while size < SEGMENT:
        data = src.pread(offset + size, min(CHUNK, SEGMENT - size))
        if not data:
            break
        chunks.append(data)
        size += len(data)
    return _member(chunks, level)


def _keep_freed_memory() -> None:
    """Every segment gets a new compressor, whose output buffer (over a MiB)
    and results glibc's malloc hands back to the kernel as soon as they are
    freed; each segment then faults its pages in anew, and the page faults
    of all threads queue on one lock. Keeping freed memory for reuse makes
    -p 8 about a fifth faster. Memory stays bounded by the segments in
    flight."""
    try:
        os.confstr("CS_GNU_LIBC_VERSION")
        import ctypes
        mallopt = ctypes.CDLL(None).mallopt
    except (ValueError, OSError, AttributeError, ImportError):
        return  # not glibc
    M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
    mallopt(M_MMAP_THRESHOLD, 32 << 20)  # glibc's largest
    mallopt(M_TRIM_THRESHOLD, 256 << 20)


def compress_parallel(src: Source, out: Sink, level: int, threads: int, bar: Progress) -> None:
    """Segments of SEGMENT bytes are compressed in parallel, each into its
    own gzip member, and written in input order; a gzip reader takes the
    members as one stream. At most two segments per thread are in flight,
    so memory stays bounded whatever the input size.

    A regular file is read by the workers themselves, at the segment's
    offset, so that one thread reading does not limit many compressing; a
    pipe is read here. Both cut the same segments, so the output depends
    only on the input."""
    _keep_freed_memory()
    pool = ThreadPoolExecutor(threads, thread_name_prefix="kest")
    pending: collections.deque[Future[tuple[list[bytes], int]]] = collections.deque()
    offset = 0

    def submit() -> None:
        nonlocal offset
        if src.size_hint is None:
            chunks = []
            size = 0
            while size < SEGMENT and (data := src.read(min(CHUNK, SEGMENT - size))):
                chunks.append(data)
                size += len(data)
            pending.append(pool.submit(_member, chunks, level))
        else:
            pending.append(pool.submit(_member_at, src, offset, level))
        offset += SEGMENT

    def more() -> bool:
        # Past the size seen at the start (a file that grows), one segment
        # at a time until one comes back short.
        if src.size_hint is None:
            return not src.eof
        return offset < src.size_hint or not pending

    try:
        first = True
        while True:
            while len(pending) < 2 * threads and more():
                submit()
            if not pending:
                break
            parts, size = pending.popleft().result()
            if size or first:
                # An empty input is still one (empty) member.
                for part in parts:
                    out.write(part)
            first = False
            if src.size_hint is not None:
                src.count += size
            bar.advance(size)
            if size < SEGMENT:
                # The end of the input: whatever is in flight lies past it.
                break
    finally:
        # Work not started is dropped; the segments running end within
        # milliseconds.
        pool.shutdown(wait=True, cancel_futures=True)


def decompress(src: Source, out: Sink, fmt_name: str, bar: Progress) -> None:
    """Inflates with Python's zlib. A gzip file may hold several members,
    and zero bytes between or after them are padding (as Python's gzip
    module reads them); anything else after the end of the data is an
    error."""
    wbits = FORMATS[fmt_name][2]
    d = zlib.decompressobj(wbits)
    try:
        while data := src.read():
            bar.advance(len(data))
            while data:
                if d.eof:
                    if fmt_name != "gzip":
                        raise Failure(f"{src.name}: trailing garbage after the compressed data")
                    data = data.lstrip(b"\0")
                    if not data:
                        break
                    # Another member; if it is not gzip, zlib says so.
                    d = zlib.decompressobj(wbits)
                while True:
                    piece = d.decompress(data, INFLATE_OUT)
                    out.write(piece)
                    data = d.unconsumed_tail
                    # A full piece may leave output inside the inflater
                    # even when all input is taken.
                    if d.eof or (not data and len(piece) < INFLATE_OUT):
                        break
                data = d.unused_data if d.eof else b""
        if not d.eof:
            raise Failure(f"{src.name}: unexpected end of file")
    except zlib.error as e:
        detail = str(e).split(": ", 1)[-1]
        raise Failure(f"{src.name}: not valid {fmt_name} data ({detail})") from None


# ---------------------------------------------------------------------------
# Operands


class Options:
    decompress: bool
    stdout: bool
    keep: bool
    force: bool
    quiet: bool
    verbose: bool
    level: int
    format: str | None
    threads: int
    files: list[str]


def _run(opts: Options, src: Source, out: Sink, fmt_name: str, bar: Progress) -> None:
    try:
        if opts.decompress:
            decompress(src, out, fmt_name, bar)
        elif opts.threads > 1:
            compress_parallel(src, out, opts.level, opts.threads, bar)
        else:
            compress_serial(src, out, opts.level, FORMATS[fmt_name][0], bar)
    finally:
        bar.close()


def _report(rep: Reporter, opts: Options, name: str, src: Source, out: Sink, seconds: float, what: str) -> None:
    if not rep.verbose:
        return
    plain, packed = (out.count, src.count) if opts.decompress else (src.count, out.count)
    ratio = f"{packed / plain:.1%}" if plain else "-"
    speed = f"{plain / seconds / 1e6:,.1f} MB/s" if seconds > 0 else "- MB/s"
    rep.info(f"{name}: {src.count:,} -> {out.count:,} bytes, ratio {ratio}, {speed}{what}")


def _format_for(opts: Options, name: str | None) -> tuple[str, str | None]:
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


def do_stdin(opts: Options, rep: Reporter) -> None:
    fmt, _ = _format_for(opts, None)
    if not opts.force:
        if not opts.decompress and os.isatty(1):
            raise Failure("compressed data not written to a terminal; use -f to force")
        if opts.decompress and os.isatty(0):
            raise Failure("compressed data not read from a terminal; use -f to force")
    if sys.stdin is None:
        raise Failure("stdin: Bad file descriptor")
    src = Source(sys.stdin.buffer, "stdin")
    out = Sink(1, "stdout")
    start = time.monotonic()
    _run(opts, src, out, fmt, rep.progress("stdin", None))
    _report(rep, opts, "stdin", src, out, time.monotonic() - start, "")


def do_file(opts: Options, rep: Reporter, name: str) -> None:
    fmt, target = _format_for(opts, name)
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
            _run(opts, src, out, fmt, bar)
            _report(rep, opts, name, src, out, time.monotonic() - start, "")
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
            _run(opts, src, out, fmt, bar)
            seconds = time.monotonic() - start
            _settle(fd, st, target, sync=not opts.keep)
            written = True
        finally:
            try:
                os.close(fd)
            except OSError as e:
                # Some file systems report a failed write only here.
                if written:
                    raise Failure(f"{target}: {e.strerror}") from None
        _commit(tmp, target, opts.force)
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
    _report(rep, opts, name, src, out, seconds, what)


def _settle(fd: int, st: os.stat_result, target: str, sync: bool) -> None:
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


def _commit(tmp: str, target: str, force: bool) -> None:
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


# ---------------------------------------------------------------------------
# The command line


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, like every other message of the command.
        self.exit(ERROR, f"kest: {message} (see kest --help)\n")


def _threads(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid thread count {text!r}") from None
    if n < 0:
        raise argparse.ArgumentTypeError(f"invalid thread count {text!r}")
    if n == 0:
        n = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    # Two segments per thread wait in memory; this keeps that near 1 GiB.
    if n > MAX_THREADS:
        raise argparse.ArgumentTypeError(f"at most {MAX_THREADS} threads")
    return n


class _VersionAction(argparse.Action):
    # Looked up only when asked for: reading the installed metadata takes
    # longer than compressing a few megabytes.
    def __call__(self, parser: argparse.ArgumentParser, namespace: object, values: object,
                 option_string: str | None = None) -> NoReturn:
        try:
            from importlib.metadata import version
            text = version("kest")
        except Exception:
            text = "unknown"
        print(f"kest {text}")
        parser.exit()


def parse(argv: list[str] | None) -> Options:
    p = _Parser(
        prog="kest",
        description="Compress FILEs in place into gzip (or zlib or raw deflate) data with kest: "
                    "each FILE becomes FILE.gz and is removed once FILE.gz is complete. "
                    "With no FILE, or when FILE is -, read stdin and write stdout.",
        epilog="Exit status: 0 on success, 1 on an error, 2 when an operand was skipped with a warning.",
    )
    p.add_argument("files", nargs="*", metavar="FILE")
    p.add_argument("-c", "--stdout", action="store_true", help="write to stdout, keep the input files")
    p.add_argument("-d", "--decompress", action="store_true",
                   help="decompress (the format follows the suffix unless --format is given)")
    p.add_argument("-f", "--force", action="store_true",
                   help="overwrite existing output, follow symbolic links, compress files with a suffix "
                        "again, write compressed data to a terminal")
    p.add_argument("-k", "--keep", action="store_true", help="keep the input files")
    p.add_argument("-0", dest="level", action="store_const", const=0, help="store, do not compress")
    p.add_argument("-1", "--fast", dest="level", action="store_const", const=1, help="compress (the default)")
    p.add_argument("--format", choices=list(FORMATS), default=None,
                   help="output format: gzip (.gz, the default), zlib (.zz) or raw deflate (.deflate)")
    p.add_argument("-p", "--threads", type=_threads, default=1, metavar="N",
                   help="compress with N threads (gzip only; 0: one per CPU); the output is a "
                        "multi-member gzip file; -d ignores it")
    p.add_argument("-q", "--quiet", action="store_true", help="no messages, no progress bar")
    p.add_argument("-v", "--verbose", action="store_true", help="report sizes, ratio and speed")
    p.add_argument("-V", "--version", action=_VersionAction, nargs=0, help="show the version and exit")
    p.set_defaults(level=1)
    opts = p.parse_args(argv, namespace=Options())
    if opts.threads > 1 and not opts.decompress and (opts.format or "gzip") != "gzip":
        p.error(f"-p {opts.threads} needs the gzip format: a {opts.format} stream cannot be split")
    return opts


def main(argv: list[str] | None = None) -> int:
    opts = parse(argv)
    rep = Reporter(opts.quiet, opts.verbose)
    previous = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        try:
            previous[signum] = signal.signal(signum, _on_signal)
        except (ValueError, OSError):
            pass  # not the main thread
    status = OK
    try:
        for name in opts.files or ["-"]:
            try:
                if name == "-":
                    do_stdin(opts, rep)
                else:
                    do_file(opts, rep, name)
            except Failure as e:
                rep.error(str(e))
                # An error outweighs any number of warnings.
                status = ERROR if ERROR in (status, e.status) else e.status
            except MemoryError:
                rep.error(f"{name}: out of memory")
                status = ERROR
    except KeyboardInterrupt:
        rep.error("interrupted")
        return 128 + signal.SIGINT
    except Signalled as e:
        rep.error(f"terminated by {signal.Signals(e.signum).name}")
        return 128 + e.signum
    finally:
        # main() may run inside a larger program.
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    return status


if __name__ == "__main__":
    sys.exit(main())
