"""CRC-32 and Adler-32: known values, every phase of the loops, any split of
the input, and lengths of zero or less."""
import random
import zlib

import pytest

rng = random.Random(5)
SAMPLES = [b"", b"abc", b"123456789", bytes(range(256)), rng.randbytes(40), b"\xff" * 65536, rng.randbytes(100000)]


@pytest.mark.parametrize("data, crc, adler", [
    (b"", 0x00000000, 0x00000001),
    (b"abc", 0x352441C2, 0x024D0127),
    (b"123456789", 0xCBF43926, zlib.adler32(b"123456789")),
])
def test_known_values(probe, data, crc, adler):
    assert probe.checksum("crc32", 0, data) == crc
    assert probe.checksum("adler32", 1, data) == adler


@pytest.mark.parametrize("data", SAMPLES, ids=lambda d: str(len(d)))
def test_one_call_equals_zlib(probe, data):
    assert probe.checksum("crc32", 0, data) == zlib.crc32(data)
    assert probe.checksum("adler32", 1, data) == zlib.adler32(data)


@pytest.mark.parametrize("n", [*range(0, 41), 4095, 4096, 4097, 8192, 8193])
def test_every_length_through_the_loop_phases(probe, n):
    # 16-byte passes, word steps and byte steps for CRC-32; 4096-byte blocks
    # for Adler-32, with sums that only the folds bring back into range.
    data = bytes(rng.randrange(200, 256) for _ in range(n))
    assert probe.checksum("crc32", 0, data) == zlib.crc32(data)
    assert probe.checksum("adler32", 1, data) == zlib.adler32(data)


def running(probe, name, start, chunks):
    value = start
    for chunk in chunks:
        value = probe.checksum(name, value, chunk)
    return value


@pytest.mark.parametrize("data", [SAMPLES[4], bytes(range(256)) * 20], ids=["40", "5120"])
def test_any_split_gives_the_one_call_value(probe, data):
    splits = [[i] for i in range(len(data) + 1)] if len(data) < 100 else []
    splits += [sorted(rng.randrange(len(data) + 1) for _ in range(k)) for k in (2, 3, 5, 9) for _ in range(5)]
    for cuts in splits:
        bounds = [0, *cuts, len(data)]
        chunks = [data[a:b] for a, b in zip(bounds, bounds[1:])] + [b""]
        assert running(probe, "crc32", 0, chunks) == zlib.crc32(data)
        assert running(probe, "adler32", 1, chunks) == zlib.adler32(data)


@pytest.mark.parametrize("length", [0, -1, -16, -2**31])
def test_lengths_of_zero_or_less_read_nothing(probe, length):
    data = b"0123456789abcdefXYZ"
    for value in (0, 0x352441C2, 0xFFFFFFFF):
        assert probe.checksum("crc32", value, data, length) == value
    for value in (1, 0x024D0127, zlib.adler32(b"\xff" * 65536)):
        assert probe.checksum("adler32", value, data, length) == value
