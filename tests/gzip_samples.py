"""Gzip files as the kest command writes them, with their index points,
for the tests of kest_gzip's reading side."""
from __future__ import annotations

import random
import subprocess
import sys
from pathlib import Path

from kest_gzip.segments import compress_segment

SEGMENT = 4 << 20


def sample_data(size: int, seed: int = 1) -> bytes:
    """Text-like data that compresses to about a third: words from a small
    vocabulary, with some random bytes mixed in."""
    rng = random.Random(seed)
    words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9))) for _ in range(4000)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(words, k=2000)) + b"\n" + rng.randbytes(200)
    return bytes(out[:size])


def kest_file(path: Path, data: bytes, threads: int = 4) -> tuple[bytes, list[tuple[int, int]]]:
    """Writes data with `kest -c -n -p N` to path; returns the file's bytes
    and its points (compressed offset, uncompressed offset), one per
    segment start."""
    src = path.with_name(path.name + ".in")
    src.write_bytes(data)
    out = subprocess.run([sys.executable, "-m", "kest_cli", "-c", "-n", "-p", str(threads), str(src)],
                         check=True, stdout=subprocess.PIPE).stdout
    src.unlink()
    path.write_bytes(out)
    return out, segment_points(out, data)


def segment_points(gz: bytes, data: bytes) -> list[tuple[int, int]]:
    """Points of a one-member kest file of `data`: the header's end, then
    each segment's start, found by compressing the segments again (and
    checked against the file's bytes)."""
    pos = 10 if not gz[3] & 8 else gz.index(b"\0", 10) + 1
    points = []
    for start in range(0, max(len(data), 1), SEGMENT):
        points.append((pos, start))
        seg = compress_segment(data[start:start + SEGMENT], last=start + SEGMENT >= len(data)).data
        assert gz[pos:pos + len(seg)] == seg, "segment bytes differ from the command's"
        pos += len(seg)
    assert pos + 8 == len(gz)
    return points


def reads_right(f, data: bytes, rng: random.Random) -> None:
    """A seekable reader of data: 40 random seeks with 1 KiB reads, then a
    whole read."""
    for _ in range(40):
        o = rng.randrange(len(data))
        f.seek(o)
        assert f.read(1024) == data[o:o + 1024]
    f.seek(0)
    assert f.read() == data
