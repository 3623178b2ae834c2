"""Reading a kest gzip file back in ranges: its index (the .gzidx file
beside it), the runs of segments that make a block, and the records of a
block when the data is cut at a delimiter.

A block with a delimiter owns the records that start after the first
delimiter at or after its start (the first block: from the start) up to
and including the first delimiter at or after its end, as
dask.bytes.read_bytes cuts plain files: the same search decides where one
block ends and the next begins, so no record is lost or read twice."""
from __future__ import annotations

import dataclasses
import warnings

from .. import gzidx
from ..index import Index
from ..segments import SEGMENT_SIZE
from .source import Source, filesystem, read_range
from .tasks import inflate_range

# The size of a gzip trailer: CRC-32 and size.
TRAILER = 8


def load_index(source: Source, stacklevel: int = 2) -> Index | None:
    """The index beside source, if there is one that fits it; None (with a
    UserWarning) otherwise."""
    fs, path = filesystem(source.url, source.storage_options)
    name = source.url + ".gzidx"
    try:
        data = fs.cat_file(path + ".gzidx")
    except FileNotFoundError:
        warnings.warn(f"{source.url} has no index beside it ({name}): it is read in one block",
                      UserWarning, stacklevel=stacklevel + 1)
        return None
    try:
        index = gzidx.loads(data)
    except ValueError as e:
        warnings.warn(f"{name} is not a usable index ({e}): {source.url} is read in one block",
                      UserWarning, stacklevel=stacklevel + 1)
        return None
    if index.compressed_size != source.size:
        warnings.warn(f"{name} is the index of another version of {source.url} (for "
                      f"{index.compressed_size:,} bytes, not {source.size:,}): it is read in one block",
                      UserWarning, stacklevel=stacklevel + 1)
        return None
    return index


@dataclasses.dataclass(frozen=True)
class Span:
    """Segments of the file: compressed [cstart, cend) inflates to
    [ustart, uend); final: it ends with the final block."""
    cstart: int
    cend: int
    ustart: int
    uend: int
    final: bool


def spans(index: Index, per_block: int) -> list[Span]:
    """The file's points in runs of per_block, each run one span."""
    points = list(index.points)
    ends = points[1:] + [(index.compressed_size - TRAILER, index.uncompressed_size)]
    out = []
    for i in range(0, len(points), per_block):
        j = min(i + per_block, len(points)) - 1
        out.append(Span(points[i][0], ends[j][0], points[i][1], ends[j][1], j == len(points) - 1))
    return out


def segments_per_block(blocksize: int) -> int:
    return max(1, round(blocksize / SEGMENT_SIZE))


def read_span(source: Source, span: Span) -> bytes:
    return inflate_range(source, span.cstart, span.cend, span.uend - span.ustart, span.final)


class _Ahead:
    """Block k's data, with the spans after it inflated on demand."""

    def __init__(self, source: Source, chain: list[Span], k: int) -> None:
        self.source = source
        self.chain = chain
        self.next = k + 1
        self.data = read_span(source, chain[k])

    def _more(self) -> bool:
        if self.next >= len(self.chain):
            return False
        self.data += read_span(self.source, self.chain[self.next])
        self.next += 1
        return True

    def past_delimiter(self, start: int, delimiter: bytes) -> int | None:
        """Just past the first delimiter that begins at or after start;
        None if there is none up to the end of the file."""
        search = start
        while True:
            found = self.data.find(delimiter, search)
            if found >= 0:
                return found + len(delimiter)
            search = max(start, len(self.data) - len(delimiter) + 1)
            if not self._more():
                return None


def read_block(source: Source, chain: list[Span], k: int, delimiter: bytes | None) -> bytes:
    """Block k: span k's data, cut at the delimiter as the module says."""
    if not delimiter:
        return read_span(source, chain[k])
    ahead = _Ahead(source, chain, k)
    begin = 0
    if k > 0:
        first = ahead.past_delimiter(0, delimiter)
        if first is None:
            return b""  # the block before runs to the end of the file
        begin = first
    end = ahead.past_delimiter(chain[k].uend - chain[k].ustart, delimiter)
    return ahead.data[begin:] if end is None else ahead.data[begin:end]


def trailer(source: Source) -> tuple[int, int]:
    data = read_range(source, source.size - TRAILER, source.size)
    return int.from_bytes(data[:4], "little"), int.from_bytes(data[4:], "little")


