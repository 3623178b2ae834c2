"""An S3 object written in parts: the multipart upload that the driver
creates, checks and completes (or aborts), the parts the workers upload,
and the single PutObject of a run with one task.

Every call goes through s3fs's own client, so the storage options
(endpoint, credentials, s3_additional_kwargs such as encryption or an ACL)
reach S3 exactly as for any other s3fs call; s3fs passes each call only
the extra arguments that call takes."""
from __future__ import annotations

import dataclasses
import time
from typing import Any

import fsspec  # type: ignore[import-untyped]

from .errors import s3_error_code

# A task that streams its output uploads it in parts of this size.
STREAM_PART = 64 << 20
# An abort can be overtaken by parts still in flight; after it the upload
# is listed and aborted again, this many times at most.
ABORT_ROUNDS = 8


@dataclasses.dataclass(frozen=True)
class Piece:
    """One part as written: its number, size and ETag for S3 (with the
    checksums S3 computed, which the completion must repeat), or its
    temporary file for a file destination."""
    number: int
    size: int
    etag: str | None = None
    checksums: tuple[tuple[str, str], ...] = ()
    path: str | None = None


def _unquote(etag: str) -> str:
    return etag.strip('"')


def _checksums(response: dict[str, Any]) -> tuple[tuple[str, str], ...]:
    return tuple(sorted((k, v) for k, v in response.items()
                        if k.startswith("Checksum") and k != "ChecksumType" and isinstance(v, str)))


@dataclasses.dataclass(frozen=True)
class S3Target:
    """Where an object goes; upload_id is None for a single PutObject."""
    url: str
    bucket: str
    key: str
    storage_options: dict[str, Any] = dataclasses.field(repr=False, compare=False)
    upload_id: str | None = None

    @classmethod
    def parse(cls, url: str, storage_options: dict[str, Any]) -> S3Target:
        rest = url[len("s3://"):]
        bucket, _, key = rest.partition("/")
        if not bucket or not key or key.endswith("/"):
            raise ValueError(f"{url}: an S3 destination is s3://bucket/key")
        return cls(url, bucket, key, storage_options)

    def fs(self) -> Any:
        return fsspec.filesystem("s3", **self.storage_options)

    def call(self, method: str, **kwargs: Any) -> Any:
        return self.fs().call_s3(method, Bucket=self.bucket, Key=self.key, **kwargs)

    # In the workers.

    def put_part(self, number: int, data: bytes | bytearray) -> Piece:
        response = self.call("upload_part", UploadId=self.upload_id, PartNumber=number, Body=data)
        return Piece(number, len(data), response["ETag"], _checksums(response))

    def put_object(self, data: bytes | bytearray, key: str | None = None) -> Piece:
        fs = self.fs()
        response = fs.call_s3("put_object", Bucket=self.bucket, Key=key or self.key, Body=data)
        return Piece(1, len(data), response.get("ETag"))


class PartStream:
    """A task's output as a stream of parts from first on, each
    STREAM_PART bytes but the last: for a task whose output has no bound."""

    def __init__(self, target: S3Target, first: int) -> None:
        self.target = target
        self.number = first
        self.buffer = bytearray()
        self.pieces: list[Piece] = []

    def write(self, data: bytes) -> None:
        self.buffer += data
        while len(self.buffer) >= 2 * STREAM_PART:
            self._put(STREAM_PART)

    def _put(self, n: int) -> None:
        piece = self.target.put_part(self.number, self.buffer[:n])
        del self.buffer[:n]
        self.pieces.append(piece)
        self.number += 1

    def close(self) -> list[Piece]:
        if self.buffer or not self.pieces:
            self._put(len(self.buffer))
        return self.pieces


# In the driver.

def create_upload(target: S3Target) -> S3Target:
    response = target.call("create_multipart_upload")
    return dataclasses.replace(target, upload_id=response["UploadId"])


def list_parts(target: S3Target) -> dict[int, tuple[int, str]]:
    """Every part S3 holds for the upload: number -> (size, ETag)."""
    parts: dict[int, tuple[int, str]] = {}
    marker = 0
    while True:
        response = target.call("list_parts", UploadId=target.upload_id, PartNumberMarker=marker,
                               MaxParts=1000)
        for part in response.get("Parts", []):
            parts[part["PartNumber"]] = (part["Size"], _unquote(part["ETag"]))
        if not response.get("IsTruncated"):
            return parts
        marker = int(response["NextPartNumberMarker"])


def complete_upload(target: S3Target, pieces: list[Piece]) -> None:
    """Checks that S3 holds exactly the parts written, each of the size and
    ETag its writer saw, then completes the upload."""
    held = list_parts(target)
    expected = {p.number: (p.size, _unquote(p.etag or "")) for p in pieces}
    if held != expected:
        wrong = sorted(n for n in held.keys() | expected.keys() if held.get(n) != expected.get(n))
        raise OSError(f"{target.url}: S3 does not hold the parts that were written "
                      f"(part {wrong[0]} differs): the upload was aborted")
    target.call("complete_multipart_upload", UploadId=target.upload_id, MultipartUpload={"Parts": [
        {"PartNumber": p.number, "ETag": p.etag, **dict(p.checksums)} for p in pieces]})


def abort_upload(target: S3Target) -> None:
    """Aborts the upload, then lists it and aborts again while parts
    remain: a part still in flight during an abort can land after it."""
    for attempt in range(ABORT_ROUNDS):
        try:
            target.call("abort_multipart_upload", UploadId=target.upload_id)
        except FileNotFoundError:
            pass
        try:
            if not list_parts(target):
                return
        except FileNotFoundError:
            return  # no such upload any more: nothing left
        except OSError as e:
            if s3_error_code(e) == "NoSuchUpload":
                return
            raise
        time.sleep(0.2 * (attempt + 1))
