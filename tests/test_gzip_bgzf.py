"""BGZF writing, judged by htslib's bgzip (Debian's tabix): bgzip -t, the
.gzi that bgzip --reindex writes, reads at offsets with -b/-s; and by
Python's gzip."""
import gzip
import os
import random
import shutil
import struct
import subprocess

import pytest

import kest_gzip
from kest_gzip import gzi
from kest_gzip.bgzf import BLOCK_INPUT, EOF_MARKER
from conftest import CORPUS

pytestmark = pytest.mark.skipif(shutil.which("bgzip") is None, reason="no bgzip command (Debian package tabix)")


@pytest.fixture(scope="module")
def data():
    text = (CORPUS / "alice29.txt").read_bytes()
    # Text, then noise that no block can compress (stored fallback), then
    # text again: 5.3 MB, more than one segment of blocks.
    return (text * 20)[:3000000] + os.urandom(300000) + (text * 20)[:2000000]


def blocks(raw):
    """The members of a BGZF file: (offset, header, size)."""
    out = []
    pos = 0
    while pos < len(raw):
        head = raw[pos:pos + 18]
        magic, flags, mtime, xfl, os_, xlen, sub, slen, bsize = struct.unpack("<3sBIBBH2sHH", head)
        assert (magic, flags, mtime, xfl, os_, xlen, sub, slen) == (b"\x1f\x8b\x08", 4, 0, 0, 255, 6, b"BC", 2)
        out.append((pos, bsize + 1, struct.unpack_from("<I", raw, pos + bsize + 1 - 4)[0]))
        pos += bsize + 1
    assert pos == len(raw)
    return out


def bgzip(*args, **kw):
    r = subprocess.run(["bgzip", *map(str, args)], capture_output=True, timeout=60, **kw)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.parametrize("threads", [0, 3])
def test_bgzip_reads_what_kest_writes(tmp_path, data, threads):
    target = tmp_path / "d.gz"
    with kest_gzip.open(target, "wb", bgzf=True, index=True, threads=threads) as f:
        f.write(data[:1000])
        f.write(data[1000:])
    raw = target.read_bytes()
    members = blocks(raw)
    assert raw.endswith(EOF_MARKER) and members[-1] == (len(raw) - 28, 28, 0)
    assert all(size <= 1 << 16 and isize <= BLOCK_INPUT for _, size, isize in members)
    assert [isize for _, _, isize in members[:-2]] == [BLOCK_INPUT] * (len(members) - 2)
    assert gzip.decompress(raw) == data
    bgzip("-t", target)

    # The .gzi is the one bgzip makes for the same file.
    mine = (tmp_path / "d.gz.gzi").read_bytes()
    (tmp_path / "d.gz.gzi").unlink()
    bgzip("--reindex", target)
    assert (tmp_path / "d.gz.gzi").read_bytes() == mine
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]

    rng = random.Random(5)
    for _ in range(10):
        at = rng.randrange(len(data))
        n = rng.randrange(1, 200000)
        assert bgzip("-b", at, "-s", n, "-d", "-c", target) == data[at:at + n]

    # An equal file with threads or without.
    with kest_gzip.open(tmp_path / "e.gz", "wb", bgzf=True) as f:
        f.write(data)
    assert (tmp_path / "e.gz").read_bytes() == raw


def test_incompressible_blocks_fit():
    """Noise: every block within 64 KiB (stored where compressing would
    not fit), and a stored block exactly the input plus its frames."""
    import io
    from kest_gzip.bgzf import encode_block
    noise = os.urandom(BLOCK_INPUT * 3)
    out = io.BytesIO()
    with kest_gzip.GzipWriter(out, bgzf=True) as f:
        f.write(noise)
    members = blocks(out.getvalue())
    assert all(size <= 1 << 16 for _, size, _ in members)
    assert gzip.decompress(out.getvalue()) == noise
    block, crc = encode_block(noise[:BLOCK_INPUT], 0)
    # A stored block, then an empty final one (2 bytes).
    assert len(block) == 18 + 5 + BLOCK_INPUT + 2 + 8 and gzip.decompress(block) == noise[:BLOCK_INPUT]


def test_empty_and_flushed(tmp_path, data):
    """No input gives the end-of-file block alone, as bgzip writes it; a
    flush ends a block there."""
    (tmp_path / "empty").write_bytes(b"")
    with kest_gzip.open(tmp_path / "empty.gz", "wb", bgzf=True) as f:
        pass
    assert (tmp_path / "empty.gz").read_bytes() == bgzip("-c", tmp_path / "empty") == EOF_MARKER
    with kest_gzip.open(tmp_path / "f.gz", "wb", bgzf=True, index=True) as f:
        f.write(data[:100])
        f.flush()
        f.write(data[100:200000])
    raw = (tmp_path / "f.gz").read_bytes()
    assert [isize for _, _, isize in blocks(raw)] == [100, BLOCK_INPUT, BLOCK_INPUT, BLOCK_INPUT, 200000 - 100 - 3 * BLOCK_INPUT, 0]
    bgzip("-t", tmp_path / "f.gz")
    index = gzi.loads((tmp_path / "f.gz.gzi").read_bytes(), compressed_size=len(raw), uncompressed_size=200000)
    assert [u for _, u in index.points] == [0, 100, 100 + BLOCK_INPUT, 100 + 2 * BLOCK_INPUT, 100 + 3 * BLOCK_INPUT]


def test_bgzf_refusals(tmp_path):
    for kwargs in ({"mtime": 1}, {"stored_name": "x"}):
        with pytest.raises(ValueError):
            kest_gzip.open(tmp_path / "x.gz", "wb", bgzf=True, **kwargs)
    with pytest.raises(ValueError):
        kest_gzip.open(tmp_path / "x.gz", "ab", bgzf=True)
    assert not (tmp_path / "x.gz").exists()
