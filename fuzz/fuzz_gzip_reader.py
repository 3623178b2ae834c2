"""Fuzzes kest_gzip's parsers of untrusted bytes for a fixed time: the
GZIDX and .gzi index parsers, the reader given a hostile index for a real
kest file, and the streaming reader given mangled gzip data. Anything but
a clean error (ValueError for an index, gzip.BadGzipFile or EOFError for
data), and any wrong byte returned, fails.

    python fuzz/fuzz_gzip_reader.py [SECONDS]   (KEST_READER_FUZZ_SECONDS, 60 by default)
"""
from __future__ import annotations

import gzip
import io
import os
import struct
import sys
import time

from hypothesis import HealthCheck, given, settings, strategies as st

import kest_gzip
from kest_gzip import gzi, gzidx
from kest_gzip.index import Index
from kest_gzip.reader import GzipReader, decompress
from kest_gzip.segments import compress_segment, crc32_combine, gzip_header, gzip_trailer

SEG = 1 << 15


def _sample() -> tuple[bytes, bytes, Index]:
    """A small kest-style member of 6 segments (of 32 KiB, so that the
    runs are fast) and its index."""
    words = [w.encode() for w in "alpha beta gamma delta epsilon zeta eta theta iota kappa".split()]
    data = b" ".join(words[(i * 7 + i // 3) % len(words)] for i in range(40000))[:6 * SEG - 1234]
    out = [gzip_header()]
    points, pos, crc = [], len(out[0]), 0
    for start in range(0, len(data), SEG):
        s = compress_segment(data[start:start + SEG], last=start + SEG >= len(data))
        points.append((pos, start))
        out.append(s.data)
        pos += len(s.data)
        crc = crc32_combine(crc, s.crc, s.size)
    out.append(gzip_trailer(crc, len(data)))
    gz = b"".join(out)
    return data, gz, Index(len(gz), len(data), tuple(points))


def _bgzf(data: bytes) -> bytes:
    out = io.BytesIO()
    with kest_gzip.open(out, "wb", bgzf=True) as f:
        f.write(data)
    return out.getvalue()


DATA, GZ, INDEX = _sample()
# Streams to mangle: the kest member, BGZF blocks (read in threads by their
# sizes), and plain members with padding between them.
STREAMS = [GZ, _bgzf(DATA[:150000]), gzip.compress(DATA[:5000]) + bytes(3) + gzip.compress(DATA[5000:9000])]
VALID = [gzidx.dumps(INDEX), struct.pack("<Q", 2) + struct.pack("<4Q", 100, 65280, 900, 130560)]
CLEAN_DATA_ERRORS = (gzip.BadGzipFile, EOFError)


def _mutations(base: bytes) -> st.SearchStrategy[bytes]:
    return st.tuples(st.integers(0, len(base)), st.binary(max_size=24), st.integers(0, 24)).map(
        lambda t: base[:t[0]] + t[1] + base[t[0] + t[2]:])


@given(st.one_of(st.binary(max_size=300), *[_mutations(v) for v in VALID]))
def parsers(raw: bytes) -> None:
    for load in (gzidx.loads, lambda b: gzi.loads(b, compressed_size=len(GZ), uncompressed_size=len(DATA))):
        try:
            load(raw)
        except ValueError:
            pass


@given(_mutations(VALID[0]), st.integers(0, len(DATA)), st.integers(1, 3 * SEG))
def hostile_index(raw: bytes, offset: int, n: int) -> None:
    try:
        f = GzipReader(io.BytesIO(GZ), index=raw)
    except ValueError:
        return
    with f:
        try:
            f.seek(offset)
            got = f.read(n)
        except CLEAN_DATA_ERRORS:
            return
    assert got == DATA[offset:offset + n], "wrong data through a hostile index"


@given(st.one_of(*[_mutations(g) for g in STREAMS]), st.booleans())
def mangled_data(gz: bytes, threads: bool) -> None:
    try:
        got = decompress(gz, threads=4 if threads else 1)
    except CLEAN_DATA_ERRORS:
        return
    # Accepted data must be what Python's gzip reads from it.
    assert got == gzip.decompress(gz)


def main() -> None:
    seconds = float(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KEST_READER_FUZZ_SECONDS", 60))
    runs = 0
    end = time.monotonic() + seconds
    run = settings(max_examples=500, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    targets = [run(t) for t in (parsers, hostile_index, mangled_data)]
    while time.monotonic() < end:
        for target in targets:
            target()
            runs += 500
    print(f"kest_gzip reader fuzz: {runs} inputs in {seconds:.0f} s, all clean")


if __name__ == "__main__":
    main()
