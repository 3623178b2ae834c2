"""kest_gzip's checksums against Python's zlib: every length around the
kernels' block sizes, start values the kernels could mishandle, every kind
of bytes-like object, and the combination of two parts' checksums."""
import array
import mmap
import os
import random
import threading
import zlib

import pytest

from kest_gzip import _native
from kest_gzip._native import adler32, adler32_combine, crc32, crc32_combine

rng = random.Random(17)
DATA = os.urandom(70 << 10)
LENGTHS = [*range(301), *range(4096 - 40, 4096 + 41), *range(65536 - 20, 65536 + 21)]
STARTS = [0, 1, 2, 0xFFFF, 0x10000, 65520, 65521, 0xFFF0FFF0, 0xFFFFFFFF, 0x12345678, -1, 1 << 40]

CHECKSUMS = [(crc32, zlib.crc32), (adler32, zlib.adler32)]


@pytest.mark.parametrize("ours, theirs", CHECKSUMS, ids=["crc32", "adler32"])
def test_every_length_equals_zlib(ours, theirs):
    # Shifted by a byte, so that the kernels also start off their alignment.
    for data in (DATA, DATA[1:], b"\xff" * len(DATA), bytes(len(DATA))):
        bad = [n for n in LENGTHS if ours(data[:n]) != theirs(data[:n])]
        assert bad == []


@pytest.mark.parametrize("ours, theirs", CHECKSUMS, ids=["crc32", "adler32"])
def test_every_start_value_equals_zlib(ours, theirs):
    for value in STARTS:
        for n in (0, 1, 15, 16, 17, 63, 64, 65, 5552, 5553, 70000):
            assert ours(DATA[:n], value) == theirs(DATA[:n], value), (value, n)
            assert ours(data=DATA[:n], value=value) == theirs(DATA[:n], value)
    assert ours(b"") == theirs(b"")


@pytest.mark.parametrize("ours, theirs", CHECKSUMS, ids=["crc32", "adler32"])
def test_any_bytes_like_object(ours, theirs, tmp_path):
    raw = DATA[:10000]
    ints = array.array("I", raw[:9996])
    (tmp_path / "f").write_bytes(raw)
    with open(tmp_path / "f", "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        for obj in (raw, bytearray(raw), memoryview(raw), memoryview(raw)[7:5000], ints, m):
            assert ours(obj) == theirs(obj), type(obj)
    # A strided view is refused as zlib refuses it.
    with pytest.raises(BufferError):
        ours(memoryview(raw)[::2])
    with pytest.raises(TypeError):
        ours("text")
    with pytest.raises(TypeError):
        ours(raw, 1.5)


def test_large_inputs_run_without_the_interpreter_lock():
    """A checksum over a large buffer lets other threads run, and gives
    zlib's value across the kernel's 1 GiB pieces' boundaries."""
    big = bytearray(64 << 20)
    big[::4093] = b"\x5a" * len(big[::4093])
    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        for _ in range(4):
            assert crc32(big) == zlib.crc32(big)
            assert adler32(big) == zlib.adler32(big)
    finally:
        done.set()
        t.join()
    assert ticks > 0


def test_refusals_name_no_data():
    big = b"secret" * 100000
    for call in (lambda: crc32(big, 0, 1), lambda: crc32(big, bogus=1), lambda: adler32(data=big, valu=1)):
        with pytest.raises(TypeError) as e:
            call()
        assert "secret" not in str(e.value) and len(str(e.value)) < 200


def slow_crc32_combine(crc1, crc2, len2):
    """crc1 moved past len2 zero bytes by squaring the one-bit shift's
    matrix, written apart from the native code: the yardstick for lengths no
    buffer can hold."""
    def apply(matrix, v):
        out, col = 0, 0
        while v:
            if v & 1:
                out ^= matrix[col]
            v >>= 1
            col += 1
        return out
    matrix = [0xEDB88320] + [1 << k for k in range(31)]
    bits = 8 * len2
    while bits:
        if bits & 1:
            crc1 = apply(matrix, crc1)
        matrix = [apply(matrix, c) for c in matrix]
        bits >>= 1
    return crc1 ^ crc2


def test_crc32_combine_equals_the_crc_of_the_whole():
    for _ in range(300):
        n = rng.choice([0, 1, 5, 100, 4096, 70000])
        cut = rng.randint(0, n)
        a, b = DATA[:cut], DATA[cut:n]
        assert crc32_combine(zlib.crc32(a), zlib.crc32(b), len(b)) == zlib.crc32(a + b)
        assert adler32_combine(zlib.adler32(a), zlib.adler32(b), len(b)) == zlib.adler32(a + b)
    # len2 = 0: an empty second part leaves the first part's value.
    assert crc32_combine(0x12345678, 0, 0) == 0x12345678
    first = zlib.adler32(DATA[:100])
    assert adler32_combine(first, 1, 0) == first


@pytest.mark.parametrize("len2", [1 << 32, (1 << 32) + 1, 3 << 40, (1 << 63) + 12345, (1 << 64) - 1])
def test_crc32_combine_for_huge_lengths(len2):
    for crc1 in (1, 0xDEADBEEF, 0xFFFFFFFF):
        assert crc32_combine(crc1, 0x0BADF00D, len2) == slow_crc32_combine(crc1, 0x0BADF00D, len2)


def test_adler32_combine_for_huge_lengths():
    """b grows by len2 (a1 - 1): only len2 modulo 65521 counts."""
    a1, a2 = zlib.adler32(DATA[:1000]), zlib.adler32(DATA[1000:2000])
    for len2 in (1 << 40, (1 << 64) - 1):
        small = len2 % 65521
        assert adler32_combine(a1, a2, len2) == adler32_combine(a1, a2, small)


@pytest.mark.parametrize("args", [(-1, 0, 0), (1 << 32, 0, 0), (0, 1 << 32, 0), (0, 0, -1), (0, 0, 1 << 64)])
@pytest.mark.parametrize("combine", [crc32_combine, adler32_combine])
def test_combine_refuses_values_out_of_range(combine, args):
    with pytest.raises(ValueError):
        combine(*args)


def test_combine_refuses_non_integers():
    with pytest.raises(TypeError):
        crc32_combine(1.0, 0, 0)
    with pytest.raises(TypeError):
        adler32_combine(0, 0, "1")


def test_only_the_entry_point_is_exported():
    from test_exports import STANDARD_LIBRARY, dynamic_symbols
    names = dynamic_symbols(_native.__file__)
    assert "PyInit__native" in names
    assert sorted(n for n in names - {"PyInit__native"} if not STANDARD_LIBRARY.match(n)) == []
    assert not [n for n in names if "4kest" in n]


def test_the_segment_encoder_makes_a_streams_calls():
    """encode_segment is a stream's compress() calls and flush() in one
    stretch: the same bytes in every format, the stream's check value."""
    import kest
    calls = [DATA[:30000], b"", DATA[30000:70000] * 3, b"x" * 5000]
    for fmt, head, tail in ((kest.KEST_FMT_GZIP, 10, 8), (kest.KEST_FMT_ZLIB, 2, 4), (kest.KEST_FMT_DEFLATE, 0, 0)):
        for level in (0, 1):
            c = kest.compressobj(level, fmt)
            stream = c.compress(b"") + b"".join(c.compress(x) for x in calls)
            end = c.flush()
            body, ours_end, check, size = _native.encode_segment([bytearray(x) for x in calls], level, fmt)
            assert body == stream[head:] and ours_end == end[:len(end) - tail]
            assert size == sum(map(len, calls))
            if fmt == kest.KEST_FMT_GZIP:
                assert check == zlib.crc32(b"".join(calls))
            elif fmt == kest.KEST_FMT_ZLIB:
                assert check == zlib.adler32(b"".join(calls))
    with pytest.raises(ValueError):
        _native.encode_segment([b"a"], 1, 5)
    with pytest.raises(TypeError):
        _native.encode_segment(["text"], 1, 0)
    with pytest.raises(TypeError):
        _native.encode_segment(7, 1, 0)


def test_copy():
    for obj in (b"", DATA, bytearray(DATA), memoryview(DATA)[5:9000], array.array("H", DATA[:1000])):
        assert _native.copy(obj) == bytes(obj)
    with pytest.raises(BufferError):
        _native.copy(memoryview(DATA)[::3])
