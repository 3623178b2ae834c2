"""A file destination on a file system that the driver and every worker
share: each task attempt writes its part to a temporary file of its own
beside the destination; the driver joins the parts in order into one more
temporary file (os.copy_file_range: the data stays in the kernel, or on the
file server) as they come, checks each part's size, and renames the whole
into place.
Every temporary name starts with the run's prefix, so that whatever a
failed or killed attempt left is found and removed."""
from __future__ import annotations

import dataclasses
import errno
import glob
import os
import uuid
from typing import BinaryIO

from .s3_sink import Piece


@dataclasses.dataclass(frozen=True)
class FileTarget:
    path: str
    prefix: str  # the path prefix of the run's temporary files

    @classmethod
    def for_run(cls, path: str, run_id: str) -> FileTarget:
        path = os.path.abspath(path)
        directory, base = os.path.split(path)
        if not base:
            raise ValueError(f"{path}: a file destination needs a file name")
        if not os.path.isdir(directory):
            raise FileNotFoundError(errno.ENOENT, "no such directory", directory)
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, "is a directory", path)
        return cls(path, os.path.join(directory, f".{base}.kest-{run_id}."))

    # In the workers.

    def open_part(self, number: int) -> tuple[str, BinaryIO]:
        """A new temporary file for one attempt at one part."""
        name = f"{self.prefix}{number}.{uuid.uuid4().hex}.part"
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
        return name, os.fdopen(fd, "wb")

    def put_part(self, number: int, data: bytes | bytearray) -> Piece:
        name, f = self.open_part(number)
        try:
            with f:
                f.write(data)
        except BaseException:
            remove_quietly(name)
            raise
        return Piece(number, len(data), path=name)

    # In the driver.

    def write_beside(self, suffix: str, data: bytes) -> str:
        """A small file beside the destination, written whole then renamed."""
        final = self.path + suffix
        tmp = f"{self.prefix}{suffix.strip('.')}"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, final)
        return final

    def sweep(self) -> None:
        """Removes every temporary file of the run."""
        for name in glob.glob(glob.escape(self.prefix) + "*"):
            remove_quietly(name)


def remove_quietly(name: str) -> None:
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass


class Joiner:
    """The destination being put together: parts are added in any order as
    their tasks finish, and each is appended (then removed) as soon as all
    before it are in, so that joining overlaps compressing."""

    def __init__(self, target: FileTarget) -> None:
        self.target = target
        self.name = f"{target.prefix}joined"
        umask = os.umask(0)
        os.umask(umask)
        self.fd = os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0),
                          0o666 & ~umask)
        self.next = 1
        self.waiting: dict[int, Piece] = {}

    def add(self, pieces: tuple[Piece, ...] | list[Piece]) -> None:
        for piece in pieces:
            self.waiting[piece.number] = piece
        while self.next in self.waiting:
            piece = self.waiting.pop(self.next)
            assert piece.path is not None
            _append(self.fd, piece.path, piece.size)
            os.unlink(piece.path)
            self.next += 1

    def finish(self, tail: bytes) -> int:
        """tail after the parts, and the whole renamed into place; its size.
        Like the kest command, which syncs only an output whose input it
        then removes, this does not wait for the disk: the rename alone
        makes the destination appear complete or not at all."""
        if self.waiting:
            raise AssertionError("parts are missing from the join")
        _write_all(self.fd, tail)
        size = os.lseek(self.fd, 0, os.SEEK_CUR)
        self.close()
        os.replace(self.name, self.target.path)
        return size

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _append(fd: int, path: str, size: int) -> None:
    src = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    try:
        have = os.fstat(src).st_size
        if have != size:
            raise OSError(f"{path}: a part of {have:,} bytes where {size:,} were written")
        left = size
        try:
            while left:
                n = os.copy_file_range(src, fd, left)
                if not n:
                    raise OSError(f"{path}: the part ended early")
                left -= n
        except OSError as e:
            if e.errno not in (errno.EXDEV, errno.ENOSYS, errno.EOPNOTSUPP, errno.EINVAL):
                raise
            # A file system without it: copy through this process.
            os.lseek(src, size - left, os.SEEK_SET)
            while left:
                block = os.read(src, min(left, 8 << 20))
                if not block:
                    raise OSError(f"{path}: the part ended early") from None
                _write_all(fd, block)
                left -= len(block)
    finally:
        os.close(src)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
