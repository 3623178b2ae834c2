"""One gzip member from many machines: compress an object on a Dask
cluster, each task a range of whole segments, and read it back in
parallel from its index.

    from distributed import Client
    from kest_gzip import distributed as kd

    client = Client("tcp://scheduler:8786")
    result = kd.compress("s3://logs/big.log", "s3://logs/big.log.gz")

The object is the same bytes as `kest -n -c` of the source (with mtime=0,
stored_name=""), whatever the number of workers or the task size. Each task
reads its range of the source itself, pinned to the version the run began
with, compresses it as whole 4 MiB segments and writes its own part (an S3
multipart part, or a temporary file beside a file destination); the driver
only adds the header's and trailer's few bytes, checks the parts and puts
the whole in place. A failed or interrupted run leaves nothing behind, and
the destination never holds a partial object.

Needs the `dask` extra: dask[distributed], fsspec and s3fs."""
from __future__ import annotations

import dataclasses
import math
from gzip import BadGzipFile
import time
import urllib.parse
from typing import Any, Mapping

from . import gzidx
from .index import Index
from .segments import SEGMENT_SIZE, crc32_combine, gzip_header, gzip_trailer
from ._distributed.errors import SourceChangedError
from ._distributed.file_sink import FileTarget, Joiner
from ._distributed.plan import MAX_DATA_PARTS, MIN_PART, SAFE_TASK, plan_tasks, round_task_size
from ._distributed.readback import load_index, read_block, segments_per_block, spans, trailer
from ._distributed.run import get_client, new_prefix, run_tasks
from ._distributed.s3_sink import S3Target, abort_upload, complete_upload, create_upload
from ._distributed.source import Source, pin
from ._distributed.tasks import CompressJob, Done, InflateJob, StreamJob, compress_task, inflate_stream, \
    inflate_task, stream_task

__all__ = ["Result", "SourceChangedError", "compress", "decompress", "read_bytes", "read_text"]

# decompress() gives each task this many segments (256 MiB of output).
DECOMPRESS_SEGMENTS = 64
# A task that fails with a transient error is tried again this often.
READ_RETRIES = 2


@dataclasses.dataclass(frozen=True)
class Result:
    """What a run did: bytes read and written, the parts the object was
    assembled from, its segments, the wall time in seconds, the throughput
    (input bytes per second) and where the index went (None: none written
    or used). It holds no storage options."""
    src: str
    dst: str
    bytes_in: int
    bytes_out: int
    parts: int
    segments: int
    seconds: float
    throughput: float
    index: str | None


def _shown(url: str) -> str:
    """A URL without any user or password in it."""
    parts = urllib.parse.urlsplit(url)
    if parts.username is None and parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port:
        host += f":{parts.port}"
    return urllib.parse.urlunsplit(parts._replace(netloc=host))


def _options(*layers: Mapping[str, Any] | None) -> dict[str, Any]:
    merged: dict[str, Any] = {}
    for layer in layers:
        if layer is not None:
            if not isinstance(layer, Mapping):
                raise TypeError("storage options must be a mapping")
            merged.update(layer)
    return merged


def _target_kind(dst: str) -> str:
    """"s3" or "file"; NotImplementedError for any other destination."""
    if not isinstance(dst, str):
        raise TypeError(f"dst must be a str, not {type(dst).__name__}")
    if dst.startswith("s3://"):
        return "s3"
    scheme = urllib.parse.urlsplit(dst).scheme
    if "://" not in dst or scheme == "file":
        return "file"
    raise NotImplementedError(f"{_shown(dst)}: a destination is s3://bucket/key or a path on a file "
                              "system that the driver and every worker share")


def _local_path(dst: str) -> str:
    return dst[len("file://"):] if dst.startswith("file://") else dst


def _check_retries(retries: int) -> int:
    if isinstance(retries, bool) or not isinstance(retries, int):
        raise TypeError(f"retries must be an int, not {type(retries).__name__}")
    if retries < 0:
        raise ValueError("retries must not be negative")
    return retries


class _Assembly:
    """Where a run's parts come together: an S3 object (one multipart
    upload, or one PutObject by a lone task) or a file joined from
    temporary parts. As a context manager it leaves nothing behind when
    the run fails, and no temporary file in any case."""

    def __init__(self, kind: str, dst: str, options: dict[str, Any], prefix: str) -> None:
        self.joiner: Joiner | None = None
        self.target: S3Target | FileTarget
        if kind == "s3":
            self.target = S3Target.parse(dst, options)
        else:
            self.target = FileTarget.for_run(_local_path(dst), prefix)

    def open(self, tasks: int) -> None:
        """Ready for the parts of so many tasks; the output of one task
        goes to S3 with one PutObject."""
        if isinstance(self.target, FileTarget):
            self.joiner = Joiner(self.target)
        elif tasks > 1:
            self.target = create_upload(self.target)

    @property
    def single(self) -> bool:
        """One PutObject does it all."""
        return isinstance(self.target, S3Target) and self.target.upload_id is None

    def add(self, done: Done) -> None:
        if self.joiner is not None:
            self.joiner.add(done.pieces)

    def finish(self, dones: list[Done], tail: bytes) -> int:
        """Puts the object in place from its parts and tail (a last part of
        the driver's own, or b""); its size. S3: every part but the last
        must reach S3's minimum."""
        pieces = [p for done in dones for p in done.pieces]
        if self.joiner is not None:
            return self.joiner.finish(tail)
        assert isinstance(self.target, S3Target)
        if self.single:
            return sum(p.size for p in pieces)
        if tail:
            pieces.append(self.target.put_part(pieces[-1].number + 1, tail))
        for piece in pieces[:-1]:
            if piece.size < MIN_PART:
                raise ValueError(f"part {piece.number} is {piece.size:,} bytes, under S3's 5 MiB minimum "
                                 "for every part but the last")
        complete_upload(self.target, pieces)
        return sum(p.size for p in pieces)

    def __enter__(self) -> _Assembly:
        return self

    def __exit__(self, kind: type[BaseException] | None, *rest: object) -> None:
        if self.joiner is not None:
            self.joiner.close()
        if kind is not None and isinstance(self.target, S3Target) and not self.single:
            abort_upload(self.target)
        if isinstance(self.target, FileTarget):
            self.target.sweep()


def _write_index(target: S3Target | FileTarget, index: Index) -> str:
    data = gzidx.dumps(index)
    if isinstance(target, FileTarget):
        return target.write_beside(".gzidx", data)
    target.put_object(data, key=target.key + ".gzidx")
    return target.url + ".gzidx"


@dataclasses.dataclass(frozen=True)
class _Compression:
    """Everything a compression run needs, fixed when compress() is called
    (the source's version among it), so that it can run later, on a
    worker, with compute=False."""
    source: Source
    dst: str
    kind: str
    dst_options: dict[str, Any] = dataclasses.field(repr=False)
    header: bytes
    task_size: int
    index: bool
    retries: int

    def execute(self, client: Any, progress: bool | None) -> Result:
        started = time.monotonic()
        size = self.source.size
        ranges = plan_tasks(size, self.task_size, s3=self.kind == "s3")
        prefix = new_prefix("compress")
        with _Assembly(self.kind, self.dst, self.dst_options, prefix) as out:
            out.open(len(ranges))
            jobs = [CompressJob(i + 1, start, end, end == size, self.header if i == 0 else b"",
                                out.single, self.source, out.target, self.retries)
                    for i, (start, end) in enumerate(ranges)]

            def check(done: Done) -> None:
                # Every data part is followed by the trailer's.
                if not out.single and isinstance(out.target, S3Target) and done.pieces[0].size < MIN_PART:
                    raise ValueError(
                        f"part {done.number} came out at {done.pieces[0].size:,} bytes, under S3's "
                        f"5 MiB minimum for every part but the last: the data compresses too well for "
                        f"task_size={self.task_size:,}; task_size={SAFE_TASK:,} ({SAFE_TASK >> 20} MiB) "
                        "or more always works")
                out.add(done)

            dones: list[Done] = run_tasks(client, compress_task, jobs, prefix, progress, check)
            crc = 0
            for done in dones:
                crc = crc32_combine(crc, done.crc, done.size)
            written = out.finish(dones, b"" if out.single else gzip_trailer(crc, size))
            target = out.target
        where = None
        segments = [s for done in dones for s in done.segments]
        if self.index:
            where = _write_index(target, _index_of(len(self.header), segments, size, written))
        seconds = time.monotonic() - started
        return Result(_shown(self.source.url), _shown(self.dst), size, written, len(dones), len(segments),
                      seconds, size / seconds if seconds > 0 else math.inf, _shown(where) if where else None)


def _index_of(header: int, segments: list[int], size: int, written: int) -> Index:
    points = []
    offset = header
    for i, csize in enumerate(segments):
        points.append((offset, i * SEGMENT_SIZE))
        offset += csize
    return Index(written, size, tuple(points))


def _on_worker(run: Any, progress: bool | None = False) -> Result:
    import distributed
    try:
        scope = distributed.worker_client()
        client = scope.__enter__()
    except ValueError:
        raise RuntimeError("a kest_gzip.distributed run computes on a Dask distributed cluster") from None
    try:
        result: Result = run.execute(client, progress)
    except BaseException as e:
        scope.__exit__(type(e), e, e.__traceback__)
        raise
    scope.__exit__(None, None, None)
    return result


def compress(src: str, dst: str, *, client: Any = None, task_size: int = 1 << 30, index: bool = True,
             mtime: int = 0, stored_name: str = "", storage_options: Mapping[str, Any] | None = None,
             src_storage_options: Mapping[str, Any] | None = None,
             dst_storage_options: Mapping[str, Any] | None = None, retries: int = 2,
             progress: bool | None = None, compute: bool = True) -> Any:
    """Compresses the object at src (an fsspec URL or path) into one gzip
    member at dst (s3://bucket/key, or a path on a file system that the
    driver and every worker share), on the cluster of client (None: the
    current client).

    task_size: the input bytes per task, rounded up to a multiple of 4 MiB
    (for S3 the default always gives parts of at least 5 MiB; a smaller
    task_size is accepted, and a part that comes out under 5 MiB stops the
    run). index: also write the GZIDX index beside dst (dst + ".gzidx").
    mtime, stored_name: the header's fields. storage_options: what fsspec
    and s3fs take (key, secret, endpoint_url, client_kwargs,
    s3_additional_kwargs, ...), for both sides unless
    src_storage_options or dst_storage_options say otherwise. retries: how
    often a task is tried again after a transient error. progress: Dask's
    progress display (None: on a terminal). compute=False gives a Delayed
    that runs the whole on the cluster when computed.

    Returns a Result. Raises SourceChangedError if the source changes or
    disappears during the run; whatever ends a run early, nothing of it is
    left behind."""
    kind = _target_kind(dst)
    if not isinstance(src, str):
        raise TypeError(f"src must be a str, not {type(src).__name__}")
    task = round_task_size(task_size)
    header = gzip_header(mtime=mtime, stored_name=stored_name)
    src_options = _options(storage_options, src_storage_options)
    dst_options = _options(storage_options, dst_storage_options)
    run = _Compression(pin(src, src_options), dst, kind, dst_options, header, task, bool(index),
                       _check_retries(retries))
    if not compute:
        from dask.delayed import delayed
        return delayed(_on_worker, pure=False)(run)
    return run.execute(get_client(client), progress)


@dataclasses.dataclass(frozen=True)
class _Decompression:
    source: Source
    dst: str
    kind: str
    dst_options: dict[str, Any] = dataclasses.field(repr=False)
    index: Index | None

    def execute(self, client: Any, progress: bool | None) -> Result:
        started = time.monotonic()
        prefix = new_prefix("decompress")
        with _Assembly(self.kind, self.dst, self.dst_options, prefix) as out:
            if self.index is not None:
                per = max(DECOMPRESS_SEGMENTS, -(-len(self.index.points) // (MAX_DATA_PARTS + 1)))
                chain = spans(self.index, per)
                out.open(len(chain))
                jobs: list[Any] = [
                    InflateJob(i + 1, s.cstart, s.cend, s.uend - s.ustart, s.final, out.single, self.source,
                               out.target, READ_RETRIES) for i, s in enumerate(chain)]
                dones: list[Done] = run_tasks(client, inflate_task, jobs, prefix, progress, out.add)
                crc = size = 0
                for done in dones:
                    crc = crc32_combine(crc, done.crc, done.size)
                    size += done.size
                if (crc, size & 0xFFFFFFFF) != trailer(self.source):
                    raise BadGzipFile(f"{self.source.url}: CRC-32 or size does not match its trailer")
            else:
                # One task streams the whole into as many parts as it needs.
                out.open(2)
                dones = run_tasks(client, stream_task, [StreamJob(self.source, out.target, READ_RETRIES)],
                                  prefix, progress, out.add)
                size = dones[0].size
            out.finish(dones, b"")
        parts = sum(len(done.pieces) for done in dones)
        seconds = time.monotonic() - started
        where = _shown(self.source.url + ".gzidx") if self.index is not None else None
        return Result(_shown(self.source.url), _shown(self.dst), self.source.size, size, parts,
                      len(self.index.points) if self.index else 0, seconds,
                      size / seconds if seconds > 0 else math.inf, where)


def decompress(src: str, dst: str, *, client: Any = None,
               storage_options: Mapping[str, Any] | None = None) -> Result:
    """Inflates the gzip file at src into dst (as for compress()), in
    parallel ranges when the index beside src (src + ".gzidx") fits it;
    without one, in one task, with a UserWarning. The CRC-32 and size in
    the trailer are checked against the data."""
    kind = _target_kind(dst)
    options = _options(storage_options)
    source = pin(src, options)
    index = load_index(source, stacklevel=2)
    return _Decompression(source, dst, kind, options, index).execute(get_client(client), None)


def _whole(source: Source) -> bytes:
    return b"".join(inflate_stream(source))


def read_bytes(urlpath: str, *, delimiter: bytes | None = None, blocksize: int | str = "256 MiB",
               storage_options: Mapping[str, Any] | None = None, _stacklevel: int = 2) -> list[Any]:
    """The data of the gzip file at urlpath as Delayed blocks of about
    blocksize bytes (whole segments), each inflated from its own ranged
    read with the index beside the file. With a delimiter, each block owns
    the records that start in it, as dask.bytes.read_bytes cuts them.
    Without an index: one block, with a UserWarning."""
    from dask.delayed import delayed
    from dask.utils import parse_bytes
    size = parse_bytes(blocksize) if isinstance(blocksize, str) else blocksize
    if isinstance(size, bool) or not isinstance(size, int) or size < 1:
        raise ValueError("blocksize must be a positive number of bytes")
    if delimiter is not None and not isinstance(delimiter, bytes):
        raise TypeError("delimiter must be bytes")
    source = pin(urlpath, _options(storage_options))
    index = load_index(source, stacklevel=_stacklevel)
    name = new_prefix("read")
    if index is None:
        return [delayed(_whole, pure=True)(source, dask_key_name=(name, 0))]
    chain = spans(index, segments_per_block(size))
    return [delayed(read_block, pure=True)(source, chain, k, delimiter, dask_key_name=(name, k))
            for k in range(len(chain))]


def _lines(block: bytes, encoding: str, errors: str, linedelimiter: str) -> list[str]:
    text = block.decode(encoding, errors)
    lines = text.split(linedelimiter)
    out = [line + linedelimiter for line in lines[:-1]]
    if lines[-1]:
        out.append(lines[-1])
    return out


def read_text(urlpath: str, *, encoding: str = "utf-8", errors: str = "strict", linedelimiter: str = "\n",
              blocksize: int | str = "256 MiB", storage_options: Mapping[str, Any] | None = None) -> Any:
    """The lines of the gzip file at urlpath as a dask.bag.Bag, each with
    its delimiter (as dask.bag.read_text gives them), read as read_bytes()
    reads."""
    import dask.bag
    from dask.delayed import delayed
    blocks = read_bytes(urlpath, delimiter=linedelimiter.encode(encoding), blocksize=blocksize,
                        storage_options=storage_options, _stacklevel=3)
    return dask.bag.from_delayed([  # type: ignore[no-untyped-call]
        delayed(_lines, pure=True)(b, encoding, errors, linedelimiter) for b in blocks])
