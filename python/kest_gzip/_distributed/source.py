"""Reading the exact version of a source that a run began with.

The driver records what identifies the version: for a local file its size
and modification time in nanoseconds, for S3 its ETag (and its VersionId,
where the bucket keeps versions), for any other fsspec file system the
file's fsspec key. Each task reads its byte range pinned to that record: a
file is checked before and after the reads, S3 is asked with If-Match (or
for the version itself), and any other file system is checked after the
reads. A source that changed or disappeared fails the task with
SourceChangedError, never giving a mix of two versions."""
from __future__ import annotations

import dataclasses
import os
import stat
from typing import Any

import fsspec  # type: ignore[import-untyped]
from fsspec.implementations.local import LocalFileSystem  # type: ignore[import-untyped]

from .errors import SourceChangedError, s3_error_code


@dataclasses.dataclass(frozen=True)
class Source:
    """A pinned source. url is what the user gave (shown in messages);
    storage_options travel to the workers and are never shown."""
    url: str
    kind: str  # "file", "s3" or "fsspec"
    path: str
    size: int
    version: tuple[Any, ...]
    storage_options: dict[str, Any] = dataclasses.field(repr=False, compare=False)


def filesystem(url: str, storage_options: dict[str, Any]) -> tuple[fsspec.AbstractFileSystem, str]:
    fs, path = fsspec.core.url_to_fs(url, **storage_options)
    return fs, path


def is_s3(fs: fsspec.AbstractFileSystem) -> bool:
    protocol = fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)
    return "s3" in protocol


def pin(url: str, storage_options: dict[str, Any]) -> Source:
    """The source as it is now, in the driver."""
    fs, path = filesystem(url, storage_options)
    if isinstance(fs, LocalFileSystem):
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            raise ValueError(f"{url} is not a regular file")
        return Source(url, "file", path, st.st_size, (st.st_size, st.st_mtime_ns), storage_options)
    if is_s3(fs):
        bucket, key, version_id = fs.split_path(path)
        head = fs.call_s3("head_object", Bucket=bucket, Key=key,
                          **({"VersionId": version_id} if version_id else {}))
        return Source(url, "s3", path, head["ContentLength"],
                      (bucket, key, head["ETag"], head.get("VersionId") or version_id), storage_options)
    info = fs.info(path)
    if info.get("type") != "file":
        raise ValueError(f"{url} is not a file")
    return Source(url, "fsspec", path, info["size"], (fs.ukey(path),), storage_options)


class _FileReader:
    def __init__(self, source: Source, start: int) -> None:
        self.source = source
        self.pos = start
        try:
            self.fd = os.open(source.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except FileNotFoundError:
            raise SourceChangedError(f"{source.url} is gone: it was removed during the run") from None
        self._check()

    def _check(self) -> None:
        st = os.fstat(self.fd)
        if (st.st_size, st.st_mtime_ns) != self.source.version:
            raise SourceChangedError(f"{self.source.url} changed during the run (its size or "
                                     "modification time is not the one it had when the run began)")

    def read(self, n: int) -> bytes:
        data = os.pread(self.fd, n, self.pos)
        # A regular file gives what it has in one read, short only at its end.
        while len(data) < n:
            more = os.pread(self.fd, n - len(data), self.pos + len(data))
            if not more:
                self._check()
                raise SourceChangedError(f"{self.source.url} is shorter than when the run began")
            data += more
        self.pos += n
        return data

    def finish(self) -> None:
        self._check()

    def close(self) -> None:
        os.close(self.fd)


class _S3Reader:
    """One ranged GET for the whole range, read as a stream: the task holds
    one piece of input at a time."""

    def __init__(self, source: Source, start: int, end: int) -> None:
        from fsspec.asyn import sync  # type: ignore[import-untyped]
        self.sync = sync
        self.source = source
        self.fs, _ = filesystem(source.url, source.storage_options)
        bucket, key, etag, version_id = source.version
        self.body = None
        if start == end:
            return
        # The version asked for by its id where there is one, and by its ETag
        # always: the id "null" (a bucket whose versioning is suspended)
        # names whatever was written last.
        kw = {"IfMatch": etag, **({"VersionId": version_id} if version_id else {})}
        try:
            response = self.fs.call_s3("get_object", Bucket=bucket, Key=key,
                                       Range=f"bytes={start}-{end - 1}", **kw)
        except FileNotFoundError:
            raise SourceChangedError(f"{source.url} is gone: it was removed during the run") from None
        except OSError as e:
            if s3_error_code(e) in ("PreconditionFailed", "412"):
                raise SourceChangedError(f"{source.url} changed during the run (its ETag is not the "
                                         "one it had when the run began)") from None
            raise
        self.body = response["Body"]

    def read(self, n: int) -> bytes:
        pieces = []
        got = 0
        while got < n:
            assert self.body is not None
            piece = self.sync(self.fs.loop, self.body.read, n - got)
            if not piece:
                raise SourceChangedError(f"{self.source.url} is shorter than when the run began")
            pieces.append(piece)
            got += len(piece)
        return b"".join(pieces)

    def finish(self) -> None:
        pass

    def close(self) -> None:
        if self.body is not None:
            self.body.close()


class _FsspecReader:
    def __init__(self, source: Source, start: int) -> None:
        self.source = source
        self.fs, _ = filesystem(source.url, source.storage_options)
        try:
            self.file = self.fs.open(source.path, "rb", block_size=4 << 20)
        except FileNotFoundError:
            raise SourceChangedError(f"{source.url} is gone: it was removed during the run") from None
        self.file.seek(start)

    def read(self, n: int) -> bytes:
        data: bytes = self.file.read(n)
        if len(data) < n:
            raise SourceChangedError(f"{self.source.url} is shorter than when the run began")
        return data

    def finish(self) -> None:
        self.fs.invalidate_cache(self.source.path)
        try:
            now = self.fs.ukey(self.source.path)
        except FileNotFoundError:
            now = None
        if (now,) != self.source.version:
            raise SourceChangedError(f"{self.source.url} changed during the run")

    def close(self) -> None:
        self.file.close()


class Reader:
    """Reads [start, end) of a pinned source in pieces: read(n) gives
    exactly n bytes; finish() checks, once all is read, that the version
    did not change meanwhile. A context manager."""

    def __init__(self, source: Source, start: int, end: int) -> None:
        if source.kind == "file":
            self._impl: Any = _FileReader(source, start)
        elif source.kind == "s3":
            self._impl = _S3Reader(source, start, end)
        else:
            self._impl = _FsspecReader(source, start)

    def read(self, n: int) -> bytes:
        return self._impl.read(n) if n else b""

    def finish(self) -> None:
        self._impl.finish()

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self._impl.close()


def read_range(source: Source, start: int, end: int) -> bytes:
    """[start, end) of a pinned source in one piece."""
    with Reader(source, start, end) as reader:
        data: bytes = reader.read(end - start)
        reader.finish()
    return data
