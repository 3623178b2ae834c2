"""The index formats: GZIDX as indexed_gzip and rapidgzip import it, and
BGZF's .gzi; their parsers take hostile bytes with nothing but ValueError."""
import random
import struct

import pytest
from hypothesis import given, settings, strategies as st

from gzip_samples import kest_file, reads_right, sample_data
from kest_gzip import gzi, gzidx
from kest_gzip.index import Index
from kest_gzip.reader import GzipReader


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    """A kest -p file of four segments, its data and its index."""
    path = tmp_path_factory.mktemp("ix") / "s.gz"
    data = sample_data(3 * (4 << 20) + 12345)
    gz, points = kest_file(path, data)
    return path, data, Index(len(gz), len(data), tuple(points))


def _head(count, *, version=1, window=32768, csize=1 << 20, usize=1 << 22, spacing=1 << 20):
    return struct.pack("=5sBBQQIII", b"GZIDX", version, 0, csize, usize, spacing, window, count)


def _pt(c, u, bits=0, data=0):
    return struct.pack("=QQBB", c, u, bits, data)


def test_gzidx_layout_and_round_trip():
    ix = Index(1 << 20, 1 << 22, ((10, 0), (5000, 4 << 20)))
    raw = gzidx.dumps(ix)
    assert raw == _head(2, spacing=4 << 20) + _pt(10, 0) + _pt(5000, 4 << 20)
    assert len(raw) == 35 + 2 * 18
    assert gzidx.loads(raw) == ix
    # One point: the spacing falls back to the segment size.
    assert gzidx.loads(gzidx.dumps(Index(20, 0, ((10, 0),)))).points == ((10, 0),)


def test_gzi_layout_and_round_trip():
    ix = Index(200000, 200000, ((0, 0), (30000, 65280), (60000, 130560)), members=True)
    raw = gzi.dumps(ix)
    assert raw == struct.pack("<5Q", 2, 30000, 65280, 60000, 130560)
    assert gzi.loads(raw, compressed_size=200000, uncompressed_size=200000) == ix
    assert gzi.dumps(Index(28, 0, ((0, 0),), members=True)) == bytes(8)


_BAD_GZIDX = [
    (b"", "too short"),
    (b"GZIDY" + bytes(30), "not a GZIDX"),
    (_head(1, version=2) + _pt(10, 0), "version 2"),
    (_head(2**32 - 1), "truncated"),
    (_head(2) + _pt(10, 0), "truncated"),
    (_head(1) + _pt(10, 0) + b"x", "trailing"),
    (_head(1, window=65536) + _pt(10, 0), "window size"),
    (_head(2) + _pt(10, 0) + _pt(9000, 1 << 20, bits=3), "bit offset"),
    (_head(2) + _pt(10, 0) + _pt(9000, 1 << 20, data=1) + bytes(32768), "window"),
    (_head(2, version=0) + _pt(10, 0)[:17] + _pt(9000, 1 << 20)[:17], "window"),
    (_head(2) + _pt(9000, 0) + _pt(10, 1 << 20), "increase"),
    (_head(2) + _pt(10, 0) + _pt(10, 1 << 20), "increase"),
    (_head(1) + _pt(10, 5), "start"),
    (_head(1, csize=10) + _pt(10, 0), "outside"),
    (_head(2, usize=100) + _pt(10, 0) + _pt(900, 200), "outside"),
    (_head(2, usize=1 << 60) + _pt(10, 0) + _pt(20, 1 << 40), "more data"),
    (_head(1, usize=1 << 40) + _pt(10, 0), "more data"),
]


@pytest.mark.parametrize("raw, message", _BAD_GZIDX, ids=[m for _, m in _BAD_GZIDX])
def test_gzidx_refuses(raw, message):
    with pytest.raises(ValueError, match=message):
        gzidx.loads(raw)


_BAD_GZI = [
    (b"\1\0\0", "too short"),
    (struct.pack("<Q", 2**63), "truncated"),
    (struct.pack("<QQQ", 1, 5, 5) + b"\0", "trailing"),
    (struct.pack("<5Q", 2, 900, 9000, 800, 18000), "increase"),
    (struct.pack("<5Q", 2, 900, 9000, 1800, 8000), "increase"),
    (struct.pack("<3Q", 1, 0, 0), "increase"),
    (struct.pack("<3Q", 1, 5000, 9000), "outside"),
]


@pytest.mark.parametrize("raw, message", _BAD_GZI, ids=[m for _, m in _BAD_GZI])
def test_gzi_refuses(raw, message):
    with pytest.raises(ValueError, match=message):
        gzi.loads(raw, compressed_size=4000, uncompressed_size=100000)


def test_dumps_refuse_the_other_kind():
    with pytest.raises(ValueError):
        gzidx.dumps(Index(100, 0, ((0, 0),), members=True))
    with pytest.raises(ValueError):
        gzi.dumps(Index(100, 0, ((10, 0),)))
    with pytest.raises(TypeError):
        Index(100, 0, ((10.0, 0),))


def test_indexed_gzip_and_rapidgzip_import_our_gzidx(indexed, tmp_path):
    indexed_gzip = pytest.importorskip("indexed_gzip")
    rapidgzip = pytest.importorskip("rapidgzip")
    path, data, ix = indexed
    idx = tmp_path / "s.gz.gzidx"
    idx.write_bytes(gzidx.dumps(ix))
    rng = random.Random(7)
    with indexed_gzip.IndexedGzipFile(str(path)) as f:
        f.import_index(str(idx))
        reads_right(f, data, rng)
    for threads in (1, 4):
        with rapidgzip.RapidgzipFile(str(path), parallelization=threads) as f, open(idx, "rb") as ixf:
            f.import_index(ixf)
            reads_right(f, data, rng)


def test_an_indexed_gzip_export_with_windows_is_refused(indexed, tmp_path):
    """Python's zlib cannot prime bits or take a window: such an index is
    refused by the parser and by the reader."""
    indexed_gzip = pytest.importorskip("indexed_gzip")
    path, _, _ = indexed
    with indexed_gzip.IndexedGzipFile(str(path), spacing=1 << 20) as f:
        f.build_full_index()
        f.export_index(str(tmp_path / "igz.gzidx"))
    with pytest.raises(ValueError, match="window"):
        gzidx.loads((tmp_path / "igz.gzidx").read_bytes())
    with pytest.raises(ValueError, match="window"):
        GzipReader(path, index=tmp_path / "igz.gzidx")


_valid = gzidx.dumps(Index(1 << 24, 1 << 26, ((10, 0), (8000, 1 << 22), (90000, 1 << 23))))


@settings(max_examples=300, deadline=None)
@given(st.one_of(
    st.binary(max_size=200),
    st.tuples(st.integers(0, len(_valid) - 1), st.binary(min_size=1, max_size=9), st.booleans()).map(
        lambda t: _valid[:t[0]] + t[1] + _valid[t[0] + (len(t[1]) if t[2] else 0):]),
))
def test_index_parsers_fail_cleanly(raw):
    """Any bytes: an Index that holds together, or ValueError."""
    for load in (gzidx.loads, lambda b: gzi.loads(b, compressed_size=1 << 24, uncompressed_size=1 << 26)):
        try:
            ix = load(raw)
        except ValueError:
            continue
        assert all(a < b for (a, _), (b, _) in zip(ix.points, ix.points[1:]))
        assert ix.points[-1][0] < ix.compressed_size
