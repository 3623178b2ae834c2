"""kest_gzip's reading side: GzipReader and decompress() against Python's
gzip on files that gzip, pigz, bgzip and the kest command wrote, with and
without an index."""
import gzip
import io
import os
import random
import shutil
import struct
import subprocess
import tarfile
import threading
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import kest_gzip
from gzip_samples import kest_file, reads_right, sample_data
from kest_gzip import gzi, gzidx
from kest_gzip.index import Index
from kest_gzip.members import TrailingGarbage
from kest_gzip.reader import GzipReader, decompress

SEG = 4 << 20


@pytest.fixture(scope="module")
def kest_gz(tmp_path_factory):
    """A kest -p file of four segments (no index beside it), its data and
    its index."""
    path = tmp_path_factory.mktemp("rd") / "s.gz"
    data = sample_data(3 * SEG + 54321)
    gz, points = kest_file(path, data)
    return path, data, Index(len(gz), len(data), tuple(points))


@pytest.fixture
def indexed_copy(kest_gz, tmp_path):
    """A copy of the kest file with its .gzidx beside it."""
    path, data, ix = kest_gz
    copy = tmp_path / "c.gz"
    shutil.copyfile(path, copy)
    (tmp_path / "c.gz.gzidx").write_bytes(gzidx.dumps(ix))
    return copy, data, ix


class Counting(io.RawIOBase):
    """A seekable file that counts the bytes read from it."""

    def __init__(self, data):
        self._f = io.BytesIO(data)
        self.taken = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        n = self._f.readinto(b)
        self.taken += n
        return n

    def seek(self, offset, whence=0):
        return self._f.seek(offset, whence)

    def tell(self):
        return self._f.tell()


def _members(*parts, **kw):
    return b"".join(gzip.compress(p, **kw) for p in parts)


def _with_header_fields(data):
    """One member whose header has every optional field, FHCRC included."""
    head = b"\x1f\x8b\x08" + bytes([2 | 4 | 8 | 16]) + struct.pack("<I", 1234567) + b"\x00\x03"
    head += struct.pack("<H", 5) + b"AB\x01\x00Z" + b"name.txt\0" + b"a comment\0"
    head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return head + c.compress(data) + c.flush() + struct.pack("<II", zlib.crc32(data), len(data))


@pytest.mark.parametrize("make", [
    lambda d: _members(d),
    lambda d: _members(d[:1000], b"", d[1000:], mtime=5) + bytes(7),
    lambda d: _members(*[d[i:i + 777] for i in range(0, 50000, 777)]),
    lambda d: _with_header_fields(d),
    lambda d: subprocess.run(["gzip", "-c"], input=d, stdout=subprocess.PIPE, check=True).stdout,
    lambda d: subprocess.run(["pigz", "-c", "-p", "4", "-b", "128"], input=d, stdout=subprocess.PIPE, check=True).stdout,
    lambda d: b"",
    lambda d: _members(b""),
], ids=["one", "padded-and-empty-member", "many-members", "header-fields", "gzip", "pigz", "empty-file", "empty-member"])
def test_reads_what_gzip_reads(make, corpus):
    data = corpus("alice29.txt") * 3
    gz = make(data)
    expected = gzip.decompress(gz)
    assert decompress(gz) == expected
    with GzipReader(io.BytesIO(gz)) as f:
        assert b"".join(iter(lambda: f.read(7777), b"")) == expected
        assert f.read() == b"" and f.tell() == len(expected)


def test_streaming_api_like_gzipfile(tmp_path, corpus):
    data = corpus("alice29.txt")
    path = tmp_path / "a.gz"
    path.write_bytes(_with_header_fields(data))
    with GzipReader(path) as f, gzip.GzipFile(path) as g:
        assert f.name == os.fspath(path) and f.mode == "rb" and f.mtime is None
        assert f.readable() and f.seekable() and not f.writable()
        assert os.fstat(f.fileno()).st_ino == path.stat().st_ino
        assert f.peek(10)[:10] == data[:10] and f.tell() == 0
        assert f.mtime == 1234567
        assert f.readline() == g.readline()
        assert f.readline(5) == g.readline(5)
        assert len(f.read1(100)) == 100
        f.seek(0)
        assert list(f) == data.splitlines(keepends=True)
        f.seek(-100, io.SEEK_END)
        assert f.read() == data[-100:]
        f.seek(10)
        f.seek(50, io.SEEK_CUR)
        buf = bytearray(30)
        assert f.readinto(buf) == 30 and bytes(buf) == data[60:90]
        assert f.seek(len(data) + 1000) == len(data) and f.read(1) == b""
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    assert f.closed
    with pytest.raises(ValueError):
        f.read()
    with pytest.raises(TypeError):
        GzipReader(3.5)
    # A file object passed in is not closed with the reader.
    with open(path, "rb") as raw:
        with GzipReader(raw) as f:
            assert f.name == os.fspath(path) and f.read() == data
        assert not raw.closed


def test_tarfile_reads_through_it(tmp_path):
    members = {f"m{i}": bytes([65 + i]) * (i * 7000) for i in range(5)}
    with tarfile.open(tmp_path / "t.tar.gz", "w:gz") as t:
        for name, body in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(body)
            t.addfile(info, io.BytesIO(body))
    with GzipReader(tmp_path / "t.tar.gz") as f, tarfile.open(fileobj=f, mode="r:") as t:
        assert {m.name: t.extractfile(m).read() for m in t.getmembers()} == members


def test_reads_a_pipe_forward(corpus, tmp_path):
    data = corpus("lcet10.txt") * 4
    (tmp_path / "l.gz").write_bytes(gzip.compress(data))
    with subprocess.Popen(["cat", str(tmp_path / "l.gz")], stdout=subprocess.PIPE) as p:
        with GzipReader(p.stdout) as f:
            f.seek(1000)
            assert f.read(100) == data[1000:1100]
            assert f.seek(0, io.SEEK_END) == len(data)
            with pytest.raises(io.UnsupportedOperation):
                f.seek(0)


def _bad_cases():
    good = gzip.compress(b"hello world " * 1000, mtime=0)
    body = good[10:-8]
    crc, size = struct.unpack("<II", good[-8:])
    return [
        ("truncated-header", good[:5], EOFError),
        ("truncated-data", good[:len(good) // 2], EOFError),
        ("truncated-trailer", good[:-3], EOFError),
        ("one-byte", b"\x1f", gzip.BadGzipFile),
        ("not-gzip", b"PK\x03\x04" + bytes(30), gzip.BadGzipFile),
        ("method", good[:2] + b"\x07" + good[3:], gzip.BadGzipFile),
        ("crc", good[:-8] + struct.pack("<II", crc ^ 1, size), gzip.BadGzipFile),
        ("size", good[:-8] + struct.pack("<II", crc, size + 1), gzip.BadGzipFile),
        ("garbage-after", good + b"garbage", gzip.BadGzipFile),
        ("zeros-first", bytes(4) + good, gzip.BadGzipFile),
        ("deflate", good[:10] + b"\xff" * 4 + body[4:] + good[-8:], zlib.error),
    ]


@pytest.mark.parametrize("name, gz, error", _bad_cases(), ids=[c[0] for c in _bad_cases()])
def test_errors_as_gzip_raises_them(name, gz, error):
    with pytest.raises(error):
        gzip.decompress(gz)
    with pytest.raises(error):
        decompress(gz)
    with pytest.raises(error):
        GzipReader(io.BytesIO(gz)).read()
    if error is zlib.error:
        # Corrupt deflate data is also a BadGzipFile here.
        with pytest.raises(gzip.BadGzipFile):
            decompress(gz)


def test_trailing_garbage_comes_after_all_the_data(corpus):
    data = corpus("alice29.txt")
    f = GzipReader(io.BytesIO(_members(data[:100], data[100:]) + bytes(3) + b"junk"))
    got = []
    with pytest.raises(TrailingGarbage, match="trailing garbage"):
        while piece := f.read1():
            got.append(piece)
    assert b"".join(got) == data


def test_decompress_of_many_members_and_bytes_likes():
    parts = [bytes([i % 256]) * (i % 50) for i in range(3000)]
    gz = _members(*parts)
    assert decompress(gz) == b"".join(parts)
    assert decompress(memoryview(gz)) == decompress(bytearray(gz)) == b"".join(parts)


# -- with an index --

def test_index_beside_the_file_is_used(indexed_copy):
    path, data, ix = indexed_copy
    rng = random.Random(3)
    with GzipReader(path) as f:
        assert f.index is not None
        assert f.seek(0, io.SEEK_END) == len(data)
        f.seek(SEG - 10)
        assert f.read(20) == data[SEG - 10:SEG + 10]
        reads_right(f, data, rng)
        assert f.mtime == 0


@pytest.mark.parametrize("as_", ["index", "bytes", "path", "file"])
def test_index_passed_in_any_form(kest_gz, as_, tmp_path):
    path, data, ix = kest_gz
    raw = gzidx.dumps(ix)
    (tmp_path / "i").write_bytes(raw)
    given = {"index": ix, "bytes": raw, "path": tmp_path / "i", "file": io.BytesIO(raw)}[as_]
    with GzipReader(path, index=given) as f:
        f.seek(2 * SEG + 5)
        assert f.read(100) == data[2 * SEG + 5:2 * SEG + 105]


def test_seek_with_an_index_inflates_at_most_one_segment(kest_gz):
    path, data, ix = kest_gz
    raw = Counting(path.read_bytes())
    with GzipReader(raw, index=ix) as f:
        assert f.seek(0, io.SEEK_END) == len(data)
        assert raw.taken < 100  # the header's time stamp, nothing more
        target = 2 * SEG + 777
        f.seek(target)
        assert f.read(1024) == data[target:target + 1024]
        seg_bytes = ix.points[3][0] - ix.points[2][0]
        assert raw.taken <= seg_bytes + 100


@pytest.mark.parametrize("threads", [1, 4, -1])
def test_threads_read_the_whole_file_with_checks(kest_gz, threads):
    path, data, ix = kest_gz
    with GzipReader(path, index=ix, threads=threads) as f:
        assert f.read() == data
        f.seek(SEG + 3)
        assert b"".join(iter(lambda: f.read1(), b"")) == data[SEG + 3:]
    assert decompress(path.read_bytes(), threads=threads) == data


def test_whole_read_is_crc_checked_and_a_middle_read_is_not(kest_gz, tmp_path):
    path, data, ix = kest_gz
    bad = bytearray(path.read_bytes())
    bad[-8] ^= 1
    (tmp_path / "bad.gz").write_bytes(bad)
    for threads in (1, 3):
        with GzipReader(tmp_path / "bad.gz", index=ix, threads=threads) as f:
            with pytest.raises(gzip.BadGzipFile, match="CRC"):
                f.read()
            f.seek(SEG)
            assert f.read() == data[SEG:]


def test_a_passed_index_that_does_not_fit_raises(kest_gz, tmp_path, monkeypatch):
    path, data, ix = kest_gz
    # Points so far apart that a segment would not be held whole.
    monkeypatch.setattr(kest_gzip.indexed, "MAX_SEGMENT", 1 << 20)
    with pytest.raises(ValueError, match="apart"):
        GzipReader(path, index=ix)
    monkeypatch.undo()
    with pytest.raises(ValueError, match="bytes, not"):
        GzipReader(path, index=Index(ix.compressed_size + 1, ix.uncompressed_size, ix.points))
    with pytest.raises(ValueError, match="header"):
        GzipReader(path, index=Index(ix.compressed_size, ix.uncompressed_size, ((11, 0),) + ix.points[1:]))
    # A point one byte off: the segment before it does not end on a block boundary.
    moved = ix.points[:2] + ((ix.points[2][0] + 1, ix.points[2][1]),) + ix.points[3:]
    with GzipReader(path, index=Index(ix.compressed_size, ix.uncompressed_size, moved)) as f:
        with pytest.raises(gzip.BadGzipFile, match="does not match its index"):
            f.read()
    # Lengths that are wrong by one.
    shifted = ix.points[:2] + ((ix.points[2][0], ix.points[2][1] + 1),) + ix.points[3:]
    with GzipReader(path, index=Index(ix.compressed_size, ix.uncompressed_size, shifted)) as f:
        with pytest.raises(gzip.BadGzipFile, match="gives"):
            f.seek(SEG)


def test_a_stale_index_beside_the_file_is_ignored_with_a_warning(indexed_copy, corpus):
    path, data, ix = indexed_copy
    # The index of another file of the same size: found at open, it is ignored.
    other = Index(ix.compressed_size + 5, ix.uncompressed_size, ix.points)
    path.with_name(path.name + ".gzidx").write_bytes(gzidx.dumps(other))
    with pytest.warns(UserWarning, match="index ignored"):
        f = GzipReader(path)
    with f:
        f.seek(2 * SEG)
        assert f.read(10) == data[2 * SEG:2 * SEG + 10]
    # One that only fails once used: the reader goes on without it.
    moved = ix.points[:2] + ((ix.points[2][0] + 1, ix.points[2][1]),) + ix.points[3:]
    path.with_name(path.name + ".gzidx").write_bytes(gzidx.dumps(Index(ix.compressed_size, ix.uncompressed_size, moved)))
    with GzipReader(path) as f:
        with pytest.warns(UserWarning, match="index ignored"):
            f.seek(SEG + 100)
        assert f.read(SEG) == data[SEG + 100:2 * SEG + 100]
        assert f.read() == data[2 * SEG + 100:]
    assert GzipReader(path, index=False).index is None
    with GzipReader(path, index=True) as f, pytest.raises(gzip.BadGzipFile, match="does not match"):
        f.read()
    path.with_name(path.name + ".gzidx").unlink()
    with pytest.raises(FileNotFoundError):
        GzipReader(path, index=True)


@pytest.fixture(scope="module")
def bgzf(tmp_path_factory, corpus):
    """A file written by htslib's bgzip -i, with its .gzi."""
    if shutil.which("bgzip") is None:
        pytest.skip("bgzip (Debian's tabix) is not installed")
    d = tmp_path_factory.mktemp("bgzf")
    data = sample_data(3 << 20, seed=5)
    (d / "b").write_bytes(data)
    subprocess.run(["bgzip", "-i", "-f", str(d / "b")], check=True)
    return d / "b.gz", data


@pytest.mark.parametrize("threads", [1, 4])
def test_bgzf_with_its_gzi(bgzf, threads):
    path, data = bgzf
    rng = random.Random(5)
    with GzipReader(path, threads=threads) as f:
        assert f.index is not None and f.index.members
        assert f.seek(0, io.SEEK_END) == len(data)
        reads_right(f, data, rng)
    ix = gzi.loads(path.with_name("b.gz.gzi").read_bytes(), compressed_size=path.stat().st_size,
                   uncompressed_size=len(data))
    assert gzi.dumps(ix) == path.with_name("b.gz.gzi").read_bytes()


def test_bgzf_without_its_gzi_reads_in_threads(bgzf, tmp_path):
    path, data = bgzf
    bare = tmp_path / "bare.gz"
    shutil.copyfile(path, bare)
    with GzipReader(bare, threads=4) as f:
        assert f.index is not None
        assert f.seek(0, io.SEEK_END) == len(data)
        f.seek(len(data) // 3)
        assert f.read(5000) == data[len(data) // 3:len(data) // 3 + 5000]
        f.seek(0)
        assert f.read() == data
    assert decompress(bare.read_bytes(), threads=4) == data
    # BGZF blocks, then a member of another kind: read as it comes.
    mixed = bare.read_bytes() + gzip.compress(b"tail")
    with GzipReader(io.BytesIO(mixed), threads=4) as f:
        assert f.index is None and f.read() == data + b"tail"


@pytest.mark.parametrize("bgzf", [False, True])
def test_reads_through_the_index_the_writer_wrote(tmp_path, bgzf):
    data = sample_data(2 * SEG + 999, seed=9)
    path = tmp_path / "w.gz"
    with kest_gzip.open(path, "wb", index=True, bgzf=bgzf, threads=3) as f:
        f.write(data)
    with kest_gzip.open(path, threads=3) as f:
        assert f.index is not None and f.index.members == bgzf
        reads_right(f, data, random.Random(2))


def test_a_forked_child_reads_with_threads(kest_gz):
    path, data, ix = kest_gz
    with GzipReader(path, index=ix, threads=3) as f:
        f.read(SEG + 10)
        pid = os.fork()
        if pid == 0:
            ok = f.read(SEG) == data[SEG + 10:2 * SEG + 10] and f.read() == data[2 * SEG + 10:]
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert f.read() == data[SEG + 10:]


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_hostile_points_give_the_data_or_a_clean_error(kest_gz, draw):
    """Any index that Index accepts: the right bytes or a clean error,
    never wrong data."""
    path, data, ix = kest_gz
    n = draw.draw(st.integers(1, 5))
    coffs = sorted(set(draw.draw(st.lists(st.integers(0, ix.compressed_size - 1), min_size=n, max_size=n))))
    uoffs = sorted(draw.draw(st.lists(st.integers(0, len(data)), min_size=len(coffs), max_size=len(coffs))))
    keep = draw.draw(st.lists(st.sampled_from(ix.points), max_size=4))
    points = sorted(set(zip(coffs, [0] + uoffs[1:])) | set(keep), key=lambda p: p[0])
    try:
        hostile = Index(ix.compressed_size, len(data), tuple(points))
        f = GzipReader(path, index=hostile)
    except ValueError:
        return
    with f:
        o = draw.draw(st.integers(0, len(data)))
        try:
            f.seek(o)
            got = f.read(SEG + 100)
        except (gzip.BadGzipFile, EOFError):
            return
        assert got == data[o:o + SEG + 100]


_CLEAN = gzip.compress(b"".join(b"line %d of the mangled member\n" % i for i in range(400)), mtime=0)


@settings(max_examples=150, deadline=None)
@given(st.integers(0, len(_CLEAN) * 2 - 1), st.binary(min_size=1, max_size=8), st.booleans())
def test_mangled_data_gives_what_gzip_gives_or_a_clean_error(at, junk, replace):
    """Two members, one of them mangled: whatever is accepted is what
    Python's gzip reads from it; anything else is BadGzipFile or EOFError."""
    base = _CLEAN + _CLEAN
    gz = base[:at] + junk + base[at + (len(junk) if replace else 0):]
    try:
        got = decompress(gz)
    except (gzip.BadGzipFile, EOFError):
        return
    assert got == gzip.decompress(gz)


def test_threads_without_an_index_read_ahead(tmp_path, corpus):
    # Long enough that the thread is still inflating when the test forks.
    data = (corpus("lcet10.txt") * 200)[:6 << 20]
    path = tmp_path / "r.gz"
    path.write_bytes(gzip.compress(data, 1) + gzip.compress(data[:1000], 1))
    whole = data + data[:1000]
    with GzipReader(path, threads=2) as f:
        assert f.index is None
        assert f.read(3 << 20) == whole[:3 << 20]
        f.seek(100)  # back: read again from the start
        assert f.read() == whole[100:]
        # A child forked while the thread reads ahead reads on its own,
        # however far the parent's thread gets meanwhile: they share the
        # descriptor, not its offset or the file object's lock.
        for at in range(2 << 20, 3 << 20, 1 << 18):
            f.seek(at)
            pid = os.fork()
            if pid == 0:
                os._exit(0 if f.read() == whole[at:] else 1)
            assert f.read(10) == whole[at:at + 10]
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    # Errors come out in order, and a reader closed early stops its thread.
    path.write_bytes(gzip.compress(data, 1)[:-100])
    with GzipReader(path, threads=2) as f:
        with pytest.raises(EOFError):
            f.read()
    with GzipReader(path, threads=2) as f:
        f.read(10)
    assert not [t for t in threading.enumerate() if t.name == "kest_gzip-read-ahead"]
