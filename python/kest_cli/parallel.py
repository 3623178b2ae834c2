"""Compression: the operand's input fed, a segment at a time, to the
library's segment pipeline (kest_gzip.pipeline), which compresses segments
in worker threads and writes them in input order, joined by the container's
rules. One path for every format and thread count, so the output depends on
the input alone."""
from __future__ import annotations

from kest_gzip.pipeline import Framing, SegmentPipeline
# The segments and calls of the gzip, zlib and raw containers; BGZF has its
# own (its framing's segment_size and call_size).
from kest_gzip.segments import CALL_SIZE as CHUNK, SEGMENT_SIZE as SEGMENT

from . import signals

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator

    from .report import Progress
    from .streams import Sink, Source

__all__ = ["CHUNK", "SEGMENT", "Written", "compress"]


class Written:
    """What compress() wrote: its size in bytes, the input's, and the
    (compressed, uncompressed) offsets where a reader can start."""

    __slots__ = ("size", "input_size", "points")

    def __init__(self, size: int, input_size: int, points: tuple[tuple[int, int], ...]) -> None:
        self.size = size
        self.input_size = input_size
        self.points = points


def _calls_at(src: Source, offset: int, segment: int, call: int) -> Iterator[bytes]:
    """A segment of a regular file as its calls, read by the worker at its
    offset one call at a time, as it encodes them; a short read is the end
    of the file."""
    done = 0
    while done < segment:
        n = len(data := src.pread(offset + done, min(call, segment - done)))
        if n:
            yield data
        del data  # before the next read: one call's input at a time
        done += n
        if n < call:
            return


def _reader_at(src: Source, offset: int, segment: int, call: int) -> Callable[[], Iterator[bytes]]:
    """What a worker calls to read its segment itself."""
    return lambda: _calls_at(src, offset, segment, call)


def compress(src: Source, out: Sink, level: int, threads: int, framing: Framing, bar: Progress) -> Written:
    """Writes one container of the input through the pipeline.

    Workers compress while this thread writes what they finished, in order,
    so the encoder never waits for a write. With several workers, a regular
    file is read by the workers themselves, at the segment's offset, so that
    one thread reading does not limit many compressing; a pipe, or the input
    of one worker, is read here (while the worker compresses the segment
    before). Both cut the same segments. Past the size the file had when it
    was opened (a file that grows), it is read here, a segment at a time,
    until one comes back short. An input of one segment or less is
    compressed in this thread: there is nothing to overlap."""
    segment, call = framing.segment_size, framing.call_size
    small = src.size_hint is not None and src.size_hint < segment
    if not small:
        from kest_gzip.freed_memory import keep_freed_memory
        keep_freed_memory()
    by_offset = src.size_hint is not None and threads > 1 and not small
    pipe = SegmentPipeline(out.write, framing, level=level, threads=0 if small else threads,
                           waiting=signals.interruptible, short_ends=by_offset)
    shown = 0
    try:
        offset = 0
        while True:
            if by_offset and offset < (src.size_hint or 0):
                pipe.submit(_reader_at(src, offset, segment, call))
                offset += segment
            else:
                if by_offset:
                    # The segments in flight show whether the file ended
                    # where it was expected to, or grew.
                    pipe.drain()
                    if pipe.size < offset:
                        break
                    calls = list(_calls_at(src, offset, segment, call))
                else:
                    calls = []
                    size = 0
                    while size < segment and (data := src.read(min(call, segment - size))):
                        calls.append(data)
                        size += len(data)
                    del data
                got = sum(map(len, calls))
                if got:
                    # The last segment in this thread, which would only wait.
                    pipe.submit(calls, inline=got < segment)
                offset += segment
                if got < segment:
                    break
            bar.advance(pipe.size - shown)
            shown = pipe.size
        pipe.close()
    except BaseException:
        pipe.abort()
        raise
    bar.advance(pipe.size - shown)
    if by_offset:
        src.count += pipe.size
    return Written(pipe.position, pipe.size, tuple(pipe.points))
