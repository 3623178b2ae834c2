"""Every format is written in segments: -p N gives one zlib stream (or raw
deflate stream) of the same bytes for every N, from a file or a pipe, read
back whole by zlib and by pigz, which check the Adler-32 combined from the
segments' own."""
import shutil
import subprocess
import zlib

import pytest

import kest
from kest_cli.parallel import CHUNK as CALL, SEGMENT
from helpers import WBITS, bundled_corpus_repeated as corpus_bytes, kest_run


@pytest.mark.parametrize("fmt", ["zlib", "raw"])
# Around one encoder call: an input of at most one goes through the module's
# stream alone, one of more (a pipe's first call read and put back) through
# the pipeline.
@pytest.mark.parametrize("size", [0, 5, CALL - 1, CALL, CALL + 1, SEGMENT, 3 * SEGMENT + 12345])
def test_threads_give_one_stream_of_the_same_bytes(tmp_path, fmt, size):
    data = corpus_bytes(size)
    (tmp_path / "f").write_bytes(data)
    first = kest_run("-c", "--format", fmt, "f", cwd=tmp_path)
    assert (first.returncode, first.stderr) == (0, b"")
    packed = first.stdout
    for threads in ["2", "3", "8", "0"]:
        assert kest_run("-c", "--format", fmt, "-p", threads, "f", cwd=tmp_path).stdout == packed, threads
    assert kest_run("--format", fmt, "-p", "4", cwd=tmp_path, input=data).stdout == packed
    d = zlib.decompressobj(WBITS[fmt])
    assert d.decompress(packed) == data and d.eof and d.unused_data == b""
    if size <= SEGMENT:
        # One segment: the module's own stream of the same calls.
        c = kest.compressobj(1, kest.KEST_FMT_ZLIB if fmt == "zlib" else kest.KEST_FMT_DEFLATE)
        assert packed == b"".join(c.compress(data[i:i + (1 << 20)]) for i in range(0, size, 1 << 20)) + c.flush()
    if fmt == "zlib" and shutil.which("pigz"):
        r = subprocess.run(["pigz", "-dz", "-c"], input=packed, capture_output=True, timeout=60)
        assert (r.returncode, r.stdout == data) == (0, True), r.stderr


def test_zlib_file_written_with_threads_reads_back(tmp_path):
    data = corpus_bytes(2 * SEGMENT + 1)
    (tmp_path / "f").write_bytes(data)
    r = kest_run("-p", "4", "--format", "zlib", "f", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert zlib.decompress((tmp_path / "f.zz").read_bytes()) == data
    r = kest_run("-d", "f.zz", cwd=tmp_path)
    assert r.returncode == 0 and (tmp_path / "f").read_bytes() == data


def test_index_beside_the_output(tmp_path):
    import gzip
    from kest_gzip import gzidx
    from kest_gzip.reader import GzipReader
    data = corpus_bytes(3 * SEGMENT + 777)
    (tmp_path / "f").write_bytes(data)
    plain = kest_run("-c", "-n", "f", cwd=tmp_path).stdout
    r = kest_run("-n", "-p", "3", "--index", "f", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.gz", "f.gz.gzidx"]
    packed = (tmp_path / "f.gz").read_bytes()
    assert packed == plain and gzip.decompress(packed) == data
    index = gzidx.loads((tmp_path / "f.gz.gzidx").read_bytes())
    assert (index.compressed_size, index.uncompressed_size) == (len(packed), len(data))
    assert [u for _, u in index.points] == [0, SEGMENT, 2 * SEGMENT, 3 * SEGMENT]
    for c, u in index.points:
        # Each point starts a raw deflate stream with no window.
        d = zlib.decompressobj(-15)
        assert d.decompress(packed[c:], 4096) == data[u:u + 4096]
    with GzipReader(str(tmp_path / "f.gz")) as f:
        f.seek(2 * SEGMENT + 5)
        assert f.read(100) == data[2 * SEGMENT + 5:2 * SEGMENT + 105]
    # An index in the way stays without -f; stdout takes one only by name.
    (tmp_path / "f").write_bytes(data)
    (tmp_path / "f.gz").unlink()
    r = kest_run("--index", "f", cwd=tmp_path)
    assert r.returncode == 2 and b"f.gz.gzidx: already exists" in r.stderr and (tmp_path / "f").exists()
    r = kest_run("-c", "-n", "--index=other.gzidx", "f", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == plain
    assert gzidx.loads((tmp_path / "other.gzidx").read_bytes()) == index


@pytest.mark.parametrize("args, text", [
    (["-c", "--index", "f"], "--index with stdout needs a path"),
    (["--index", "--format", "zlib", "f"], "--index needs the gzip format"),
    (["--bgzf", "--format", "raw", "f"], "--bgzf needs the gzip format"),
    (["--index=x", "f", "g"], "--index=PATH names the index of one output"),
])
def test_index_and_bgzf_refusals(tmp_path, args, text):
    (tmp_path / "f").write_bytes(b"x")
    (tmp_path / "g").write_bytes(b"y")
    r = kest_run(*args, cwd=tmp_path)
    assert r.returncode == 1 and text in r.stderr.decode(), r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f", "g"]


@pytest.mark.parametrize("size", [0, 100_000, SEGMENT + 3])
def test_bgzf(tmp_path, size):
    import gzip
    from kest_gzip import gzi
    from kest_gzip.bgzf import EOF_MARKER
    data = corpus_bytes(size)
    (tmp_path / "f").write_bytes(data)
    r = kest_run("-k", "--bgzf", "--index", "f", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    packed = (tmp_path / "f.gz").read_bytes()
    assert packed.endswith(EOF_MARKER) and gzip.decompress(packed) == data
    assert kest_run("-c", "--bgzf", "-p", "4", "f", cwd=tmp_path).stdout == packed
    points = gzi.load_points((tmp_path / "f.gz.gzi").read_bytes())
    assert [u for _, u in points] == list(range(0, max(size, 1), 0xFF00))
    if shutil.which("bgzip"):
        r = subprocess.run(["bgzip", "-t", str(tmp_path / "f.gz")], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        if not size:
            return  # bgzip's own index of a file of no block but the last counts -1 blocks
        r = subprocess.run(["bgzip", "--reindex", "-I", str(tmp_path / "re.gzi"), str(tmp_path / "f.gz")],
                           capture_output=True, timeout=60)
        assert r.returncode == 0 and (tmp_path / "re.gzi").read_bytes() == (tmp_path / "f.gz.gzi").read_bytes()


class CountingReader:
    """kest_gzip's GzipReader, counting the files it read through an index."""

    def __init__(self, real):
        self.real = real
        self.indexed = 0

    def __call__(self, *args, **kw):
        if kw.get("index") is not None:
            self.indexed += 1
        return self.real(*args, **kw)


@pytest.mark.parametrize("bgzf", [False, True])
def test_decompress_with_threads_through_the_index(tmp_path, monkeypatch, bgzf):
    import kest_cli
    import kest_gzip.reader
    data = corpus_bytes(3 * SEGMENT + 4321)
    (tmp_path / "f").write_bytes(data)
    r = kest_run("--index", *(["--bgzf"] if bgzf else []), "f", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    index = tmp_path / ("f.gz.gzi" if bgzf else "f.gz.gzidx")
    plain = kest_run("-d", "-c", "f.gz", cwd=tmp_path).stdout
    assert plain == data
    reader = CountingReader(kest_gzip.reader.GzipReader)
    monkeypatch.setattr(kest_gzip.reader, "GzipReader", reader)
    monkeypatch.chdir(tmp_path)
    assert kest_cli.main(["-d", "-k", "-p", "4", "f.gz"]) == 0
    assert reader.indexed == 1 and (tmp_path / "f").read_bytes() == data
    # An index of another file is passed over; one that fits the file's
    # size but not its data is dropped midway, and the output begun again.
    good = index.read_bytes()
    index.write_bytes(good[:-3])
    assert kest_cli.main(["-d", "-f", "-k", "-p", "4", "f.gz"]) == 0
    assert reader.indexed == 1 and (tmp_path / "f").read_bytes() == data
    if not bgzf:
        from kest_gzip import gzidx
        from kest_gzip.index import Index
        i = gzidx.loads(good)
        shifted = Index(i.compressed_size, i.uncompressed_size,
                        (i.points[0],) + tuple((c, u + 1) for c, u in i.points[1:]))
        index.write_bytes(gzidx.dumps(shifted))
        assert kest_cli.main(["-d", "-f", "-k", "-p", "4", "f.gz"]) == 0
        assert reader.indexed == 2 and (tmp_path / "f").read_bytes() == data
    assert (tmp_path / "f.gz").exists()
