"""What the workers run: one task compresses its range of the source into
one part, or inflates a range of segments of a kest gzip file into one
part, or streams a whole gzip file that has no index; each writes its part
itself and returns only sizes, checksums and where the part went, never
the data.

A transient error (a dropped connection, a busy server) is tried again, up
to the job's retries, after a short pause; any other error fails the task
at once. Dask itself reschedules a task whose worker died."""
from __future__ import annotations

import concurrent.futures
import dataclasses
import gzip
import io
import time
import zlib
from typing import BinaryIO, Callable, Iterator, TypeVar, Union

from ..freed_memory import keep_freed_memory
from ..segments import CALL_SIZE, SEGMENT_SIZE, crc32, crc32_combine, encode_calls, encoder_level, gzip_trailer, \
    open_end
from .errors import is_transient
from .file_sink import FileTarget, remove_quietly
from .s3_sink import PartStream, Piece, S3Target
from .source import Reader, Source

Target = Union[S3Target, FileTarget]
T = TypeVar("T")


@dataclasses.dataclass(frozen=True)
class Done:
    """A finished task: its part number, the parts it wrote, the CRC-32 and
    size of its uncompressed data, and for compression the compressed size
    of each segment (for the index)."""
    number: int
    pieces: tuple[Piece, ...]
    crc: int
    size: int
    segments: tuple[int, ...] = ()


def with_retries(fn: Callable[[], T], retries: int) -> T:
    attempt = 0
    while True:
        try:
            return fn()
        except Exception as e:
            if attempt >= retries or not is_transient(e):
                raise
            attempt += 1
            time.sleep(min(0.25 * 4 ** attempt, 30.0))


def _put(target: Target, number: int, data: bytes | bytearray, single: bool) -> Piece:
    if single and isinstance(target, S3Target):
        return target.put_object(data)
    return target.put_part(number, data)


@dataclasses.dataclass(frozen=True)
class CompressJob:
    """[start, end) of source as part number; last: the range ends the
    input; header: what the part starts with (part 1 only); single: the
    part is the whole object, trailer included."""
    number: int
    start: int
    end: int
    last: bool
    header: bytes
    single: bool
    source: Source
    target: Target
    retries: int
    level: int = 1


def compress_task(job: CompressJob) -> Done:
    return with_retries(lambda: _compress(job), job.retries)


class _PartOut:
    """Where a compression task's part goes as it is made: straight into
    its temporary file for a file destination; for S3 into memory, for one
    upload at the end."""

    def __init__(self, job: CompressJob) -> None:
        self.job = job
        self.size = 0
        self.file: BinaryIO | None = None
        self.data = bytearray()
        if isinstance(job.target, FileTarget):
            self.name, self.file = job.target.open_part(job.number)

    def write(self, data: bytes) -> None:
        self.size += len(data)
        if self.file is not None:
            self.file.write(data)
        else:
            self.data += data

    def close(self) -> Piece:
        if self.file is not None:
            self.file.close()
            return Piece(self.job.number, self.size, path=self.name)
        return _put(self.job.target, self.job.number, self.data, self.job.single)

    def abandon(self) -> None:
        """A failed attempt removes its own file; the driver's sweep is for
        an attempt whose worker died."""
        if self.file is not None:
            self.file.close()
            remove_quietly(self.name)


def _compress(job: CompressJob) -> Done:
    """One thread reads the next segment and writes the last one's output
    while this one encodes (the encoder, the reads and the writes all run
    without the interpreter lock), as the command's single worker does."""
    keep_freed_memory()
    level = encoder_level(job.level)
    out = _PartOut(job)
    sizes = []
    crc = 0
    offsets = range(job.start, max(job.end, job.start + 1), SEGMENT_SIZE)
    try:
        with Reader(job.source, job.start, job.end) as reader, \
                concurrent.futures.ThreadPoolExecutor(1) as io_thread:

            def read(offset: int) -> list[bytes]:
                # The encoder's calls read as they are: no copy of the input.
                n = min(SEGMENT_SIZE, job.end - offset)
                return [reader.read(min(CALL_SIZE, n - i)) for i in range(0, n, CALL_SIZE)] or [b""]

            def write(parts: list[bytes]) -> None:
                for part in parts:
                    out.write(part)

            written = io_thread.submit(write, [job.header])
            ahead = io_thread.submit(read, offsets[0])
            for k, offset in enumerate(offsets):
                calls = ahead.result()
                if k + 1 < len(offsets):
                    ahead = io_thread.submit(read, offsets[k + 1])
                parts, end, segment_crc, size = encode_calls(calls, level)
                parts.append(end if job.last and offset + size == job.end else open_end(end))
                sizes.append(sum(map(len, parts)))
                crc = crc32_combine(crc, segment_crc, size)
                written.result()
                written = io_thread.submit(write, parts)
            written.result()
            reader.finish()
        if job.single:
            out.write(gzip_trailer(crc, job.end - job.start))
        piece = out.close()
    except BaseException:
        out.abandon()
        raise
    return Done(job.number, (piece,), crc, job.end - job.start, tuple(sizes))


@dataclasses.dataclass(frozen=True)
class InflateJob:
    """Compressed [cstart, cend) of source, which inflates raw and with no
    window to size bytes; final: the range ends with the final block."""
    number: int
    cstart: int
    cend: int
    size: int
    final: bool
    single: bool
    source: Source
    target: Target
    retries: int


class IndexMismatch(ValueError):
    pass


def inflate_range(source: Source, cstart: int, cend: int, size: int, final: bool) -> bytes:
    """The data of a run of whole segments, checked against what the index
    says of them."""
    with Reader(source, cstart, cend) as reader:
        data = reader.read(cend - cstart)
        reader.finish()
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(data, size + 1)
    except zlib.error as e:
        raise gzip.BadGzipFile(f"{source.url}: {e} (at a point of its index)") from None
    if len(out) != size or d.eof != final or (final and d.unused_data) or d.unconsumed_tail:
        raise IndexMismatch(f"{source.url}: the data does not match its index")
    return out


def inflate_task(job: InflateJob) -> Done:
    def run() -> Done:
        out = inflate_range(job.source, job.cstart, job.cend, job.size, job.final)
        piece = _put(job.target, job.number, out, job.single)
        return Done(job.number, (piece,), crc32(out), len(out))
    return with_retries(run, job.retries)


class _SourceStream(io.RawIOBase):
    """A pinned source as a file object, for gzip's own reader."""

    def __init__(self, reader: Reader, size: int) -> None:
        self.reader = reader
        self.left = size

    def readable(self) -> bool:
        return True

    def readinto(self, b: bytearray | memoryview) -> int:  # type: ignore[override]
        n = min(len(b), self.left, 4 << 20)
        data = self.reader.read(n)
        b[:n] = data
        self.left -= n
        return n


def inflate_stream(source: Source) -> Iterator[bytes]:
    """A whole gzip file, any number of members, inflated by Python's gzip
    in pieces, from one read of the pinned source."""
    with Reader(source, 0, source.size) as reader:
        raw = io.BufferedReader(_SourceStream(reader, source.size), 4 << 20)
        with gzip.GzipFile(fileobj=raw, mode="rb") as g:
            while block := g.read(SEGMENT_SIZE):
                yield block
        reader.finish()


@dataclasses.dataclass(frozen=True)
class StreamJob:
    source: Source
    target: Target
    retries: int


def stream_task(job: StreamJob) -> Done:
    """A whole gzip file with no index, as one task."""
    def run() -> Done:
        crc = size = 0
        if isinstance(job.target, S3Target):
            stream = PartStream(job.target, 1)
            for block in inflate_stream(job.source):
                stream.write(block)
                crc = crc32(block, crc)
                size += len(block)
            pieces = tuple(stream.close())
        else:
            name, f = job.target.open_part(1)
            try:
                with f:
                    for block in inflate_stream(job.source):
                        f.write(block)
                        crc = crc32(block, crc)
                        size += len(block)
            except BaseException:
                remove_quietly(name)
                raise
            pieces = (Piece(1, size, path=name),)
        return Done(1, pieces, crc, size)
    return with_retries(run, job.retries)
