"""GzipWriter: a binary file object that writes one gzip member (or BGZF)
through the segment pipeline, and the one-shot compress()."""
from __future__ import annotations

import atexit
import builtins
import io
import os
import weakref
from typing import IO, TYPE_CHECKING, Any, BinaryIO, Union, cast

from . import bgzf as bgzf_format
from . import gzi, gzidx
from ._native import copy
from .framings import gzip_framing
from .index import Index
from .pipeline import Framing, SegmentPipeline, thread_count
from .segments import encoder_level, gzip_header, header_mtime, stored_name_bytes

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath

    Target = Union[StrOrBytesPath, IO[bytes]]
else:
    Target = Any

WRITE_MODES = {"w": "wb", "wb": "wb", "x": "xb", "xb": "xb", "a": "ab", "ab": "ab"}


def write_all(target: IO[bytes], data: bytes) -> None:
    """Writes all of data: a raw file object may take only part of it."""
    n = target.write(data)
    if n is None or n >= len(data):
        if n is None and isinstance(target, io.RawIOBase):
            raise BlockingIOError("the target took nothing: it is non-blocking")
        return
    view = memoryview(data)[n:]
    while view:
        n = target.write(view)
        if not n:
            raise BlockingIOError("the target took nothing: it is non-blocking")
        view = view[n:]


def default_stored_name(name: str | bytes) -> bytes:
    """The name gzip.GzipFile stores for a target name: its base name
    without a trailing ".gz", in latin-1; none if it is not latin-1."""
    base = os.path.basename(name)
    if isinstance(base, str):
        try:
            raw = base.encode("latin-1")
        except UnicodeEncodeError:
            return b""
    else:
        raw = base
    if raw.endswith(b".gz"):
        raw = raw[:-3]
    return raw.replace(b"\0", b"")


def _is_path(target: object) -> bool:
    return isinstance(target, (str, bytes, os.PathLike))


def _forked() -> None:
    # A writer made before a fork belongs to the parent, which alone writes
    # its output; the child's copy refuses every call.
    for w in list(_live):
        w._foreign = True
        w._ok = False


# Writers not yet closed, finished at interpreter exit: their threads are
# daemons and hold up nothing, so the output would otherwise lack its end.
_live: weakref.WeakSet[GzipWriter] = weakref.WeakSet()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forked)


@atexit.register
def _finish_live_writers() -> None:
    first: BaseException | None = None
    for w in list(_live):
        try:
            w._close_at_exit()
        except Exception as e:
            first = first or e
    if first is not None:
        raise first


class GzipWriter(io.BufferedIOBase):
    """Writes one gzip member, byte-identical to the `kest` command's output
    for the same input and header whatever `threads` is (as long as flush()
    is not called), or BGZF with bgzf=True.

    target: a path (str, bytes, os.PathLike) or a binary file object, which
    need not be seekable and is never closed here. mode: "wb", "xb" or
    "ab" (also without the "b"). compresslevel: 0 stores, 1 to 9 compress
    (alike). threads: segments compressed in N threads, 0 in the calling
    thread, -1 one per CPU. index: True writes PATH.gzidx (PATH.gzi for
    BGZF) beside a path target at close; a path names the index file
    instead; a binary file object gets the index bytes. mtime: the
    header's time stamp (None: now); stored_name: the header's name (None:
    the target's base name without ".gz"; "": none)."""

    def __init__(self, target: Target, mode: str = "wb", compresslevel: int = 9, *, threads: int = 1,
                 index: bool | StrOrBytesPath | BinaryIO | None = None, bgzf: bool = False,
                 mtime: float | None = None, stored_name: str | bytes | None = None) -> None:
        super().__init__()
        self._closed = True  # until the target is open
        self._foreign = False  # a forked child's copy
        self._busy = False  # inside the pipeline
        self._ok = False  # open, not broken, not foreign: writes may take the short path
        if not isinstance(mode, str) or mode not in WRITE_MODES:
            raise ValueError(f"invalid mode for writing: {mode!r}"[:80])
        mode = WRITE_MODES[mode]
        level = encoder_level(compresslevel)
        thread_count(threads)
        if not _is_path(target) and not hasattr(target, "write"):
            raise TypeError(f"target must be a path or a file object, not {type(target).__name__}")
        if (index or bgzf) and mode == "ab":
            raise ValueError("index and bgzf need a new file: the existing content has no points")
        framing, head_mtime = self._framing(target, bool(bgzf), mtime, stored_name)
        index_target, index_path = self._index_target(target, index, bool(bgzf), mode)

        if _is_path(target):
            path: Any = target
            self._file: IO[bytes] | None = builtins.open(path, mode, buffering=0)
            self._target: IO[bytes] = self._file
            self.name: str | bytes = os.fspath(path)
        else:
            self._file = None
            self._target = target  # type: ignore[assignment]
            name = getattr(target, "name", "")
            self.name = name if isinstance(name, (str, bytes)) else ""
        self.mode = "wb"
        self.mtime = head_mtime
        self._bgzf = bool(bgzf)
        self._index_to = index_target
        self._index_path = index_path
        self._exclusive = mode == "xb"
        self._segment_size = framing.segment_size
        self._call_size = framing.call_size
        self._calls_per_segment = framing.segment_size // framing.call_size
        self._calls: list[bytes] = []
        # Input handed to the pipeline, whose own count lags behind it by
        # the segments still in the workers' hands.
        self._taken = 0
        # The call being filled: a buffer of its own, reused, so that small
        # writes neither grow nor fault in memory.
        self._part = bytearray(framing.call_size)
        self._fill = 0
        self._broken = False
        # The io.TextIOWrapper around the writer, if open() made one.
        self.text_wrapper: weakref.ref[io.TextIOWrapper] | None = None
        try:
            self._pipe = SegmentPipeline(self._sink, framing, level=level, threads=threads,
                                         failed=self._background_failed)
        except BaseException:
            self._release()
            raise
        self._closed = False
        self._ok = True
        _live.add(self)

    def _framing(self, target: Target, bgzf: bool, mtime: float | None,
                 stored_name: str | bytes | None) -> tuple[Framing, int]:
        if bgzf:
            if mtime not in (None, 0) or stored_name not in (None, "", b""):
                raise ValueError("BGZF blocks carry no time stamp and no name")
            return bgzf_format.bgzf_framing(), 0
        stamp = header_mtime(mtime)
        if stored_name is None:
            if _is_path(target):
                raw = default_stored_name(os.fspath(target))  # type: ignore[arg-type]
            else:
                name = getattr(target, "name", "")
                raw = default_stored_name(name) if isinstance(name, (str, bytes)) else b""
        else:
            raw = stored_name_bytes(stored_name)
        return gzip_framing(gzip_header(mtime=stamp, stored_name=raw)), stamp

    def _index_target(self, target: Target, index: bool | StrOrBytesPath | BinaryIO | None, bgzf: bool,
                      mode: str) -> tuple[BinaryIO | None, bytes | None]:
        if index is None or index is False:
            return None, None
        if index is True:
            if not _is_path(target):
                raise ValueError("index=True needs a path target; pass a file object as index= instead")
            path = os.fsencode(target) + (b".gzi" if bgzf else b".gzidx")  # type: ignore[arg-type]
            if mode == "xb" and os.path.lexists(path):
                raise FileExistsError(f"the index exists: {os.fsdecode(path)}"[:200])
            return None, path
        if _is_path(index):
            path = os.fsencode(index)  # type: ignore[arg-type]
            if mode == "xb" and os.path.lexists(path):
                raise FileExistsError(f"the index exists: {os.fsdecode(path)}"[:200])
            return None, path
        if not hasattr(index, "write"):
            raise TypeError(f"index must be True, False, a path or a binary file object, not {type(index).__name__}")
        return cast(BinaryIO, index), None

    # The pipeline's output.
    def _sink(self, data: bytes) -> None:
        write_all(self._target, data)

    def _background_failed(self) -> None:
        # From a worker: the next call leaves the short path and raises.
        self._ok = False

    def _check(self) -> None:
        if self._foreign:
            raise RuntimeError("the writer belongs to the process that opened it")
        if self._closed:
            raise ValueError("I/O operation on closed file")
        if self._broken:
            raise ValueError("the writer failed earlier; its output is incomplete")
        if self._pipe.background_failed:
            # A worker failed: its error is this call's.
            self._busy = True
            try:
                self._pipe.drain()
            except BaseException:
                self._fail()
                raise
            finally:
                self._busy = False

    @property
    def closed(self) -> bool:
        return self._closed

    def readable(self) -> bool:
        return False

    def writable(self) -> bool:
        self._check_open()
        return True

    def seekable(self) -> bool:
        self._check_open()
        return False

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("I/O operation on closed file")

    def fileno(self) -> int:
        self._check_open()
        return self._target.fileno()

    def tell(self) -> int:
        """The number of uncompressed bytes written so far."""
        self._check_open()
        return self._taken + len(self._calls) * self._call_size + self._fill

    def write(self, data: ReadableBuffer) -> int:
        """Takes any bytes-like object whole; returns its length in bytes.
        No reference to it is kept. A refused object changes nothing. Like
        gzip.GzipFile, a writer is for one thread at a time."""
        if self._ok and type(data) is bytes:
            # The common small write: into the call being filled.
            fill = self._fill
            end = fill + len(data)
            if end < self._call_size:
                self._part[fill:end] = data
                self._fill = end
                return end - fill
        self._check()
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError(f"a bytes-like object is required, not {type(data).__name__!r}") from None
        with view:
            if not view.c_contiguous:
                raise BufferError("the buffer is not contiguous")
            self._busy = True
            try:
                return self._take(view.cast("B") if view.ndim != 1 or view.itemsize != 1 else view)
            except BaseException:
                self._fail()
                raise
            finally:
                self._busy = False

    def _take(self, view: memoryview) -> int:
        call_size = self._call_size
        part = self._part
        n = view.nbytes
        pos = 0
        while pos < n:
            if not self._fill and n - pos >= call_size:
                self._calls.append(copy(view[pos:pos + call_size]))
                pos += call_size
            else:
                fill = self._fill
                take = min(call_size - fill, n - pos)
                part[fill:fill + take] = view[pos:pos + take]
                pos += take
                self._fill = fill = fill + take
                if fill == call_size:
                    self._calls.append(copy(part))
                    self._fill = 0
            if len(self._calls) == self._calls_per_segment:
                self._submit()
        return n

    def _submit(self, inline: bool = False) -> None:
        calls = self._calls
        if self._fill:
            with memoryview(self._part) as part:
                calls.append(copy(part[:self._fill]))
            self._fill = 0
        self._calls = []
        if calls:
            self._taken += sum(map(len, calls))
            self._pipe.submit(calls, inline=inline)

    def flush(self) -> None:
        """What is buffered goes out as a short segment (a BGZF block) that
        ends on a byte boundary, so that everything written so far can be
        read back, then the target is flushed. The output stays valid but is
        no longer the command's bytes."""
        self._check()
        self._busy = True
        try:
            self._submit()
            self._pipe.flush()
            if hasattr(self._target, "flush"):
                self._target.flush()
        except BaseException:
            self._fail()
            raise
        finally:
            self._busy = False

    def _fail(self) -> None:
        self._broken = True
        self._ok = False
        self._calls = []
        self._fill = 0
        self._pipe.abort()

    def close(self) -> None:
        """Writes what is buffered, the end of the member and its trailer
        (for BGZF, the end-of-file block), then the index, and flushes the
        target; closes it only if it was opened here. After a failure it
        releases the threads and the target and writes nothing."""
        if self._closed:
            return
        self._ok = False
        if self._foreign:
            # A forked child's copy: the output is the parent's to finish.
            self._closed = True
            self._release()
            return
        self._busy = True
        try:
            if not self._broken:
                self._finish()
        except BaseException:
            self._fail()
            raise
        finally:
            self._closed = True
            self._busy = False
            _live.discard(self)
            self._release()

    def _finish(self) -> None:
        self._submit(inline=True)
        self._pipe.close()
        if self._index_to is not None or self._index_path is not None:
            index = Index(self._pipe.position, self._pipe.size, tuple(self._pipe.points), members=self._bgzf)
            data = gzi.dumps(index) if self._bgzf else gzidx.dumps(index)
            self._write_index(data)
        if hasattr(self._target, "flush"):
            self._target.flush()

    def _write_index(self, data: bytes) -> None:
        if self._index_to is not None:
            write_all(self._index_to, data)
            if hasattr(self._index_to, "flush"):
                self._index_to.flush()
            return
        assert self._index_path is not None
        path = self._index_path
        folder, base = os.path.split(path)
        temp = os.path.join(folder, b".%s.%d.%s.tmp" % (base, os.getpid(), os.urandom(4).hex().encode()))
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            with builtins.open(fd, "wb", buffering=0) as f:
                write_all(f, data)
            if self._exclusive:
                os.link(temp, path)
                os.unlink(temp)
            else:
                os.replace(temp, path)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise

    def _release(self) -> None:
        pipe = getattr(self, "_pipe", None)
        if pipe is not None and not self._foreign:
            pipe.abort()
        f, self._file = getattr(self, "_file", None), None
        if f is not None:
            f.close()

    def _close_at_exit(self) -> None:
        # A thread may be stuck inside write() on a target that takes
        # nothing: the writer is then left as it is rather than waited for.
        if self._foreign or self._busy:
            return
        # A text wrapper still holds text of its own: closing it writes that
        # text, then closes the writer.
        wrapper = self.text_wrapper() if self.text_wrapper is not None else None
        (wrapper or self).close()

    def __repr__(self) -> str:
        return f"<kest_gzip.GzipWriter {self.name!r}>"[:200]


def compress(data: ReadableBuffer, compresslevel: int = 9, *, mtime: float | None = None, threads: int = 1) -> bytes:
    """data as one gzip member, with no name; the same bytes as GzipWriter
    and the command write for the same header."""
    out = io.BytesIO()
    with GzipWriter(out, "wb", compresslevel, threads=threads, mtime=mtime, stored_name="") as w:
        w.write(data)
    return out.getvalue()
