"""Segments for any engine: header, segments and trailer joined by hand are
the command's bytes, and read back by Python's gzip and zlib."""
import gzip
import os
import subprocess
import sys
import time
import zlib

import pytest

import kest_gzip
from kest_gzip import SEGMENT_SIZE, Segment, compress_segment, gzip_header, gzip_trailer
from conftest import CORPUS

CLI = [sys.executable, "-m", "kest_cli"]


def corpus_data(size):
    block = (CORPUS / "pystdlib.tar").read_bytes() + os.urandom(100000)
    return (block * -(-size // len(block)))[:size]


def by_hand(data, level=1):
    """The member joined from segments cut at multiples of SEGMENT_SIZE;
    the one that ends the input (an empty one for no input) is the last."""
    cuts = list(range(0, len(data), SEGMENT_SIZE)) or [0]
    out = [gzip_header()]
    crc = 0
    for i, at in enumerate(cuts):
        seg = compress_segment(memoryview(data)[at:at + SEGMENT_SIZE], last=i == len(cuts) - 1, level=level)
        assert seg.size == len(data[at:at + SEGMENT_SIZE])
        assert seg.crc == zlib.crc32(data[at:at + SEGMENT_SIZE])
        out.append(seg.data)
        crc = kest_gzip.crc32_combine(crc, seg.crc, seg.size)
    out.append(gzip_trailer(crc, len(data)))
    return b"".join(out)


@pytest.mark.parametrize("size", [0, 1000, 2 * SEGMENT_SIZE, 2 * SEGMENT_SIZE + 12345])
@pytest.mark.parametrize("level", [0, 1])
def test_joined_by_hand_is_the_commands_output(tmp_path, size, level):
    data = corpus_data(size)
    src = tmp_path / "in"
    src.write_bytes(data)
    flags = ["-n", "-c", f"-{level}"]
    for extra in ([], ["-p", "3"]):
        r = subprocess.run([*CLI, *flags, *extra, str(src)], capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr
        joined = by_hand(data, level)
        assert joined == r.stdout
    assert gzip.decompress(joined) == data


def test_each_segment_inflates_alone():
    """A reader can start at any segment's start with no window: each
    non-final segment is a byte-aligned deflate stream that stays open."""
    data = corpus_data(SEGMENT_SIZE + 5000)
    seg = compress_segment(data[:SEGMENT_SIZE])
    assert seg.data.endswith(b"\x00\x00\xff\xff")
    d = zlib.decompressobj(-15)
    assert d.decompress(seg.data) == data[:SEGMENT_SIZE] and not d.eof
    last = compress_segment(bytearray(data[SEGMENT_SIZE:]), last=True)
    d = zlib.decompressobj(-15)
    assert d.decompress(last.data) == data[SEGMENT_SIZE:] and d.eof and d.unused_data == b""
    assert isinstance(last, Segment) and last == (last.data, last.crc, last.size)


def test_header_fields():
    assert gzip_header() == b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03"
    head = gzip_header(mtime=1234567890, stored_name="caf\xe9.txt")
    member = head + compress_segment(b"abc", last=True).data + gzip_trailer(zlib.crc32(b"abc"), 3)
    with gzip.GzipFile(fileobj=__import__("io").BytesIO(member)) as f:
        assert f.read() == b"abc"
        assert f.mtime == 1234567890
    assert head[10:] == b"caf\xe9.txt\0"
    assert gzip_header(stored_name=b"raw") .endswith(b"raw\0")
    assert gzip_trailer(0xFFFFFFFF, (1 << 32) + 5) == b"\xff\xff\xff\xff\x05\x00\x00\x00"


@pytest.mark.parametrize("call, error", [
    (lambda: gzip_header(mtime=-1), ValueError),
    (lambda: gzip_header(mtime=1 << 32), ValueError),
    (lambda: gzip_header(mtime="0"), TypeError),
    (lambda: gzip_header(stored_name="a\0b"), ValueError),
    (lambda: gzip_header(stored_name="\u20ac"), ValueError),
    (lambda: gzip_trailer(-1, 0), ValueError),
    (lambda: gzip_trailer(0, -1), ValueError),
    (lambda: compress_segment(b"", level=10), ValueError),
    (lambda: compress_segment(b"", level=-1), ValueError),
    (lambda: compress_segment("text"), TypeError),
])
def test_refusals(call, error):
    with pytest.raises(error):
        call()


def test_the_pipeline_writes_zlib_too():
    """The pipeline knows no container: driven with zlib's framing it
    writes one zlib stream, its Adler-32 combined from the segments'."""
    from kest_gzip.framings import zlib_framing
    from kest_gzip.pipeline import SegmentPipeline
    from kest_gzip.segments import split_calls
    data = corpus_data(2 * SEGMENT_SIZE + 4321)
    for threads in (0, 3):
        out = []
        pipe = SegmentPipeline(out.append, zlib_framing(), level=1, threads=threads)
        for at in range(0, len(data), SEGMENT_SIZE):
            pipe.submit(split_calls(data[at:at + SEGMENT_SIZE]))
        pipe.flush()  # an open end mid-stream stays one stream
        pipe.submit(split_calls(b"tail"))
        pipe.close()
        raw = b"".join(out)
        assert zlib.decompress(raw) == data + b"tail"
        assert [p[1] for p in pipe.points] == [0, SEGMENT_SIZE, 2 * SEGMENT_SIZE, len(data)]


@pytest.mark.parametrize("threads, bound", [(1, 3), (4, 12), (6, 10), (8, 8), (16, 16)])
def test_segments_the_workers_read_go_a_bounded_way_ahead(threads, bound):
    """Segments whose workers read them (given as functions) go ahead of the
    oldest one not yet written, but no further than three times the workers
    or sixteen less the workers, whichever is fewer, and never fewer than
    one per worker: each that finishes early waits with its output. The
    stream is the same."""
    from kest_gzip.framings import gzip_framing
    from kest_gzip.pipeline import SegmentPipeline
    piece, count = 1000, 60
    data = corpus_data(piece * count)
    out, ahead = [], []
    pipe = SegmentPipeline(out.append, gzip_framing(gzip_header()), level=1, threads=threads)

    def reader(i):
        def read():
            ahead.append(i - pipe.size // piece)  # segments before it not yet written
            return [data[i * piece:(i + 1) * piece]]
        return read

    for i in range(count):
        pipe.submit(reader(i))
    pipe.close()
    assert zlib.decompress(b"".join(out), 31) == data
    assert len(ahead) == count and max(ahead) < bound


@pytest.mark.parametrize("threads, bound", [(1, 2), (2, 4), (4, 6)])
def test_segments_given_as_calls_go_two_past_the_workers(threads, bound):
    """Segments given as their calls (a writer's) go ahead of the oldest
    one not yet written until the workers hold one each and two more wait
    (two in all for one worker), and no further: the submit after those
    waits. With every worker held up, the submits that return stop there;
    once the workers go on, the stream is the same."""
    import threading
    from kest_gzip.framings import gzip_framing
    from kest_gzip.pipeline import SegmentPipeline
    framing = gzip_framing(gzip_header())
    go = threading.Event()

    def held_encode(calls, level):
        go.wait(120)
        return framing.encode(calls, level)

    piece, count = 1000, 12
    data = corpus_data(piece * count)
    out = []
    pipe = SegmentPipeline(out.append, framing.replace(encode=held_encode), level=1, threads=threads)
    returned = []

    def submit_all():
        for i in range(count):
            pipe.submit([data[i * piece:(i + 1) * piece]])
            returned.append(i)

    submitter = threading.Thread(target=submit_all)
    submitter.start()
    try:
        deadline = time.monotonic() + 10
        while len(returned) < bound - 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # time enough to go further, if it could
        assert len(returned) == bound - 1
    finally:
        go.set()
        submitter.join(30)
    pipe.close()
    assert zlib.decompress(b"".join(out), 31) == data
