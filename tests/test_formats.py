"""gzip members and zlib streams: exact headers and trailers, the checksum
over any split, and real decoders reading every corpus file."""
import gzip
import random
import shutil
import subprocess
import zlib

import pytest

import kest
from conftest import CORPUS_FILES

GZIP, ZLIB = kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB
GZ_HEADER = "1f8b0800000000000403"


# (format, level, inputs to compress, expected output of each compress, of flush)
CASES = [
    pytest.param(GZIP, 1, [], [], GZ_HEADER + "0300" "00000000" "00000000", id="gzip-flush-only"),
    pytest.param(ZLIB, 1, [], [], "7801" "0300" "00000001", id="zlib-flush-only"),
    pytest.param(GZIP, 0, [], [], GZ_HEADER + "0300" "00000000" "00000000", id="gzip-level-0-flush-only"),
    pytest.param(GZIP, 1, [b""], [GZ_HEADER], "0300" "00000000" "00000000", id="gzip-empty-call"),
    pytest.param(ZLIB, 0, [b""], ["7801"], "0300" "00000001", id="zlib-level-0-empty-call"),
    pytest.param(GZIP, 1, [b"abc"], [GZ_HEADER], "4a4c4a060c00" "c2412435" "03000000", id="gzip-abc"),
    pytest.param(ZLIB, 1, [b"abc"], ["7801"], "4a4c4a060c00" "024d0127", id="zlib-abc"),
    pytest.param(GZIP, 0, [b"abc"], [GZ_HEADER + "000300fcff616263"], "0300" "c2412435" "03000000",
                 id="gzip-level-0-abc"),
    pytest.param(ZLIB, 0, [b"abc"], ["7801" "000300fcff616263"], "0300" "024d0127", id="zlib-level-0-abc"),
    # Only the first call writes the header; the next ones may write nothing.
    pytest.param(GZIP, 1, [b"", b"abc", b""], [GZ_HEADER, "", ""], "4a4c4a060c00" "c2412435" "03000000",
                 id="gzip-header-once"),
    pytest.param(ZLIB, 1, [b"abc", b"abc"], ["7801", "4a4c4a4e"], "4c4a060c00" + f"{zlib.adler32(b'abcabc'):08x}",
                 id="zlib-two-calls"),
]


@pytest.mark.parametrize("fmt, level, inputs, outputs, tail", CASES)
def test_exact_bytes(fmt, level, inputs, outputs, tail):
    c = kest.compressobj(level, fmt)
    assert [c.compress(x).hex() for x in inputs] == outputs
    assert c.flush().hex() == tail
    assert c.flush() == b""


def trailer(fmt, out):
    return out[-8:] if fmt == GZIP else out[-4:]


@pytest.mark.parametrize("fmt", [pytest.param(GZIP, id="gzip"), pytest.param(ZLIB, id="zlib")])
@pytest.mark.parametrize("level", [0, 1])
def test_trailer_does_not_depend_on_the_split(fmt, level):
    data = b"abcdefghijkl"
    expected = zlib.crc32(data).to_bytes(4, "little") + (12).to_bytes(4, "little") if fmt == GZIP \
        else zlib.adler32(data).to_bytes(4, "big")
    for sizes in ([12], [3, 3, 0, 6], [1] * 12, [0, 12, 0]):
        c = kest.compressobj(level, fmt)
        out, pos = b"", 0
        for n in sizes:
            out += c.compress(data[pos:pos + n])
            pos += n
        out += c.flush()
        assert trailer(fmt, out) == expected
        assert zlib.decompress(out, 31 if fmt == GZIP else 15) == data


def compress(data, level, fmt, sizes):
    c = kest.compressobj(level, fmt)
    out, pos = [], 0
    header = 10 if fmt == GZIP else 2
    for i, n in enumerate(sizes):
        out.append(c.compress(data[pos:pos + n]))
        assert len(out[-1]) <= n + n // 8 + 6 + (header if i == 0 else 0)
        pos += n
    out.append(c.flush())
    assert len(out[-1]) <= (20 if not sizes else 14)
    return b"".join(out)


def split(rng, n):
    sizes, left = [], n
    while left:
        sizes.append(min(left, rng.choice([0, 1, 7, 1000, 65536, rng.randrange(1, 1 << 20)])))
        left -= sizes[-1]
    return sizes


def strict_inflate(out, wbits):
    d = zlib.decompressobj(wbits)
    data = d.decompress(out)
    assert d.eof and not d.unused_data
    return data


@pytest.mark.parametrize("name", CORPUS_FILES)
@pytest.mark.parametrize("level", [0, 1])
def test_corpus_read_back_by_python(corpus, name, level):
    data = corpus(name)
    rng = random.Random(name)
    for sizes in ([len(data)], split(rng, len(data))):
        out = compress(data, level, GZIP, sizes)
        assert gzip.decompress(out) == data
        assert strict_inflate(out, 31) == data
        out = compress(data, level, ZLIB, sizes)
        assert zlib.decompress(out) == data
        assert strict_inflate(out, 15) == data


@pytest.mark.skipif(shutil.which("gzip") is None, reason="no gzip command")
@pytest.mark.parametrize("level", [0, 1])
def test_corpus_read_back_by_the_gzip_command(corpus, tmp_path, level):
    rng = random.Random(level)
    for name in CORPUS_FILES:
        data = corpus(name)
        path = tmp_path / (name + ".gz")
        path.write_bytes(compress(data, level, GZIP, split(rng, len(data))))
        subprocess.run(["gzip", "-t", str(path)], check=True)
        assert subprocess.run(["gzip", "-dc", str(path)], check=True, capture_output=True).stdout == data
