"""The command's own gzip framing: segments of raw deflate data joined into
one member, the CRC-32 of a whole from those of its parts, and the header
reader. Judged by Python's zlib and gzip modules."""
import gzip
import os
import random
import zlib

import pytest

import kest
from kest_cli.gzip_member import header, parse_header
from kest_gzip.segments import crc32_combine, gzip_trailer as trailer, open_end

rng = random.Random(11)


def one_call(data):
    return [data]


def ragged(data):
    """data in calls of uneven sizes, some empty."""
    calls = []
    i = 0
    while i < len(data):
        n = rng.choice([0, 1, 2, 3, 7, 52, 100, 4096, 70000])
        calls.append(data[i:i + n])
        i += n
    return calls


def compressed(data, level, calls):
    """The raw deflate data of data, and what the flush returned."""
    c = kest.compressobj(level, kest.KEST_FMT_DEFLATE)
    body = b"".join(c.compress(piece) for piece in calls(data))
    return body, c.flush()


KINDS = {
    "text": lambda n: (b"the quick brown fox jumps over the lazy dog " * (n // 44 + 1))[:n],
    "random": os.urandom,
    # Bytes of 9-bit codes: at level 1 long runs of them go out as stored blocks.
    "high": lambda n: bytes(rng.randrange(144, 256) for _ in range(n)),
    "few symbols": lambda n: bytes(rng.choice(b"ab\xf0\xf1") for _ in range(n)),
}
SIZES = [0, 1, 2, 3, 4, 31, 51, 52, 60, 1000, 65535, 65536, 70001]


def end_kind(tail):
    """Where the final block's BFINAL bit sits in the flush: (bytes, bit)."""
    bfinal = int.from_bytes(tail, "little").bit_length() - 2
    return len(tail), bfinal % 8


def test_open_end_across_contents_levels_and_calls():
    """Every segment with its end opened decodes to its input and leaves
    the stream open; any sequence of such segments, then one left as it
    was, is one deflate stream of the whole. The cases reach every bit
    position of the final block (0 to 7: the empty stored block then needs
    one or two bytes) and every length of the flush, including level 0
    after stored blocks (03 00) and level 1 with nothing pending."""
    seen = set()
    for _ in range(600):
        segments = []
        for _ in range(rng.randrange(1, 5)):
            data = KINDS[rng.choice(list(KINDS))](rng.choice(SIZES + [rng.randrange(5000)]))
            level = rng.choice([0, 1])
            segments.append((data, *compressed(data, level, rng.choice([one_call, ragged]))))
        stream = b""
        for i, (data, body, tail) in enumerate(segments):
            if i < len(segments) - 1:
                opened = open_end(tail)
                assert opened.endswith(b"\0\0\xff\xff")
                d = zlib.decompressobj(-15)
                assert d.decompress(body + opened) == data
                assert not d.eof and d.unconsumed_tail == b""
                seen.add(end_kind(tail))
                tail = opened
            stream += body + tail
        whole = b"".join(s[0] for s in segments)
        assert zlib.decompress(stream, -15) == whole
    assert {bit for _, bit in seen} == set(range(8))
    assert {n for n, _ in seen} == {2, 3, 4, 5, 6}
    # Nothing pending at the flush: after stored blocks (03 00), and in an
    # open fixed block (the end-of-block code, then BFINAL as bit 7).
    assert {(2, 0), (3, 7)} <= seen


@pytest.mark.parametrize("tail, opened", [
    pytest.param(b"\x03\x00", b"\x00\x00\x00\xff\xff", id="after stored blocks"),
    # abc at level 1: 27 bits pending, then EOB and the final block.
    pytest.param(bytes.fromhex("4a4c4a060c00"), bytes.fromhex("4a4c4a0600") + b"\x00\x00\xff\xff",
                 id="literals pending"),
])
def test_open_end_bytes(tail, opened):
    assert open_end(tail) == opened


@pytest.mark.parametrize("tail", [
    pytest.param(b"", id="empty"),
    pytest.param(b"\x01\x00", id="final stored header"),
    pytest.param(b"\x03\x00\x00", id="a byte too many"),
    pytest.param(b"\x05\x00", id="bits that are no empty fixed block"),
])
def test_open_end_refuses_other_ends(tail):
    with pytest.raises(ValueError):
        open_end(tail)


def test_crc32_combine():
    for _ in range(200):
        a = os.urandom(rng.randrange(0, 3000))
        b = os.urandom(rng.randrange(0, 3000))
        assert crc32_combine(zlib.crc32(a), zlib.crc32(b), len(b)) == zlib.crc32(a + b)
    # Lengths of many bits, against moving the register through zeros.
    for n in [4 << 20, (4 << 20) + 12345, 1 << 29]:
        zeros = bytes(n)
        assert crc32_combine(0x12345678, 0, n) == zlib.crc32(zeros, 0x12345678) ^ zlib.crc32(zeros)


@pytest.mark.parametrize("name, mtime", [(None, 0), (b"a.txt", 1234567890), (b"x\xffy", 1 << 32)])
def test_header_read_by_gzip_and_back(name, mtime):
    data = b"header and trailer"
    c = kest.compressobj(1, kest.KEST_FMT_DEFLATE)
    member = header(name, mtime) + c.compress(data) + c.flush() + trailer(zlib.crc32(data), len(data))
    assert gzip.decompress(member) == data
    with gzip.GzipFile(fileobj=__import__("io").BytesIO(member)) as f:
        assert f.read() == data
        assert f.mtime == (mtime if mtime < 1 << 32 else 0)
    h = parse_header(member)
    assert (h.length, h.name, h.mtime) == (10 + (len(name) + 1 if name else 0), name, mtime if mtime < 1 << 32 else 0)
    for cut in range(h.length):
        assert parse_header(member[:cut]) is None


def test_header_without_name_is_the_modules():
    assert header() == kest.compressobj(1, kest.KEST_FMT_GZIP).compress(b"")


def test_parse_header_of_others():
    data = gzip.compress(b"x", mtime=7)
    h = parse_header(data)
    assert (h.length, h.name, h.mtime) == (10, None, 7)
    # Extra field, name, comment and header CRC, as RFC 1952 orders them.
    full = (b"\x1f\x8b\x08" + bytes([4 | 8 | 16 | 2]) + b"\x07\0\0\0\0\x03" + b"\x03\x00abc"
            + b"name\0" + b"comment\0" + b"\x00\x00")
    h = parse_header(full + b"rest")
    assert (h.length, h.name, h.mtime) == (len(full), b"name", 7)
    assert parse_header(full[:-1]) is None
    for bad in [b"PK\x03\x04", b"\x1f\x8b\x07", b"\x1f\x8b\x08\xe0" + bytes(6)]:
        with pytest.raises(ValueError):
            parse_header(bad)


@pytest.mark.parametrize("name, mtime", [(None, 0), (b"a", 0), (b"f.txt", 1_700_000_000), (b"\xff\xfe", 1),
                                         (None, (1 << 32) - 1), (b"x", 1 << 32), (b"x", -1)])
def test_header_is_the_librarys(name, mtime):
    """The command writes its header itself (its import of the library's
    segments would cost a small file's run more than the header): the
    same bytes as kest_gzip's for every name and time it can be given, a
    time out of the field's range being none."""
    from kest_gzip.segments import gzip_header
    expected = gzip_header(mtime=mtime if 0 <= mtime < 1 << 32 else 0, stored_name=name or b"")
    assert header(name, mtime) == expected
    assert parse_header(expected).name == name
