"""The index a writer leaves beside its output: GZIDX as indexed_gzip and
rapidgzip import it, one window-less point per segment start, put in place
only once complete."""
import io
import os
import random

import pytest

import kest_gzip
from kest_gzip import SEGMENT_SIZE, gzidx
from conftest import CORPUS


@pytest.fixture(scope="module")
def data():
    text = (CORPUS / "pystdlib.tar").read_bytes()
    return (text * -(-(3 * SEGMENT_SIZE + 5000) // len(text)))[:3 * SEGMENT_SIZE + 5000]


def test_points_at_every_segment_start(tmp_path, data):
    target = tmp_path / "big.log.gz"
    with kest_gzip.open(target, "wb", index=True, threads=2) as f:
        f.write(data)
        assert not (tmp_path / "big.log.gz.gzidx").exists()  # only once complete
    raw = target.read_bytes()
    index = gzidx.loads((tmp_path / "big.log.gz.gzidx").read_bytes())
    assert index.compressed_size == len(raw) and index.uncompressed_size == len(data)
    header = 10 + len(b"big.log\0")
    assert index.points[0] == (header, 0)
    assert [u for _, u in index.points] == [i * SEGMENT_SIZE for i in range(4)]
    import zlib
    for c, u in index.points:
        d = zlib.decompressobj(-15)
        assert d.decompress(raw[c:c + (2 << 20)])[:1000] == data[u:u + 1000]
    assert sorted(os.listdir(tmp_path)) == ["big.log.gz", "big.log.gz.gzidx"]


def test_other_projects_import_the_index(tmp_path, data):
    indexed_gzip = pytest.importorskip("indexed_gzip")
    rapidgzip = pytest.importorskip("rapidgzip")
    target = tmp_path / "d.gz"
    with kest_gzip.open(target, "wb", index=True) as f:
        f.write(data)
    rng = random.Random(3)
    offsets = [rng.randrange(len(data)) for _ in range(20)]
    with indexed_gzip.IndexedGzipFile(str(target)) as f:
        f.import_index(str(tmp_path / "d.gz.gzidx"))
        for at in offsets:
            f.seek(at)
            assert f.read(3000) == data[at:at + 3000]
    with rapidgzip.open(str(target), parallelization=2) as f:
        f.import_index(open(tmp_path / "d.gz.gzidx", "rb"))
        for at in offsets:
            f.seek(at)
            assert f.read(3000) == data[at:at + 3000]


def test_index_at_a_path_of_its_own(tmp_path):
    with open(tmp_path / "f.gz", "wb") as target:
        with kest_gzip.GzipWriter(target, index=tmp_path / "elsewhere.idx") as f:
            f.write(b"abc" * 1000)
    index = gzidx.loads((tmp_path / "elsewhere.idx").read_bytes())
    assert index.compressed_size == (tmp_path / "f.gz").stat().st_size and index.uncompressed_size == 3000


def test_index_into_a_file_object_and_after_a_flush(data):
    out, idx = io.BytesIO(), io.BytesIO()
    with kest_gzip.GzipWriter(out, index=idx) as f:
        f.write(data[:100000])
        f.flush()
        f.write(data[100000:SEGMENT_SIZE + 200000])
    index = gzidx.loads(idx.getvalue())
    assert [u for _, u in index.points] == [0, 100000, 100000 + SEGMENT_SIZE]
    assert index.compressed_size == len(out.getvalue())


def test_exclusive_modes_keep_an_existing_index(tmp_path):
    (tmp_path / "x.gz.gzidx").write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        kest_gzip.open(tmp_path / "x.gz", "xb", index=True)
    assert not (tmp_path / "x.gz").exists()
    with kest_gzip.open(tmp_path / "x.gz", "wb", index=True) as f:
        f.write(b"abc")
    assert gzidx.loads((tmp_path / "x.gz.gzidx").read_bytes()).uncompressed_size == 3
    # Made meanwhile: the exclusive writer's index does not replace it.
    f = kest_gzip.open(tmp_path / "y.gz", "xb", index=True)
    f.write(b"abc")
    (tmp_path / "y.gz.gzidx").write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        f.close()
    assert (tmp_path / "y.gz.gzidx").read_bytes() == b"keep"
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]
