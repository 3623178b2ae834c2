"""CRC-32 and Adler-32: known values, every phase of the loops, any split of
the input, and lengths of zero or less; for the function that the encoder
calls and for every variant of it that this CPU runs, each called directly;
and the same for the copying ones (crc32_copy, adler32_copy), whose copy the
probe checks on every call."""
import random
import zlib

import pytest

rng = random.Random(5)
SAMPLES = [b"", b"abc", b"123456789", bytes(range(256)), rng.randbytes(40), b"\xff" * 65536, rng.randbytes(100000)]

# Every variant the code may build, best first, the portable one last; "-"
# is crc32_update or adler32_update itself, with its own choice.
VARIANTS = {"crc32": ["vpclmul", "pclmul", "portable"], "adler32": ["avx2", "ssse3", "portable"],
            "crc32_copy": ["vpclmul", "pclmul", "portable"], "adler32_copy": ["avx2", "ssse3", "portable"]}
REFERENCE = {"crc32": zlib.crc32, "adler32": zlib.adler32}
START = {"crc32": 0, "adler32": 1}


class Checksum:
    def __init__(self, probe, name, variant):
        self.probe, self.name, self.variant = probe, name, variant
        self.kind = name.removesuffix("_copy")  # the check value it computes
        self.start, self.reference = START[self.kind], REFERENCE[self.kind]

    def __call__(self, value, data, length=None, offset=0):
        return self.probe.checksum(self.name, value, data, length, self.variant, offset)


@pytest.fixture(params=[(name, v) for name, vs in VARIANTS.items() for v in ["-", *vs]],
                ids=lambda p: f"{p[0]}-{'chosen' if p[1] == '-' else p[1]}")
def checksum(request, probe):
    name, variant = request.param
    if variant != "-":
        built = probe.variants(name)
        if variant not in built:
            pytest.skip(f"{variant} is not built for this machine")
        if not built[variant]:
            pytest.skip(f"this CPU cannot run {variant}")
    return Checksum(probe, name, variant)


@pytest.mark.parametrize("name", VARIANTS)
def test_every_variant_built_is_tested_and_the_best_is_chosen(probe, name):
    built = list(probe.variants(name))
    assert set(built) <= set(VARIANTS[name]), "a new variant needs its name in VARIANTS"
    assert built[-1] == VARIANTS[name][-1], "the portable variant comes last"
    assert probe.variants(name)[built[-1]]
    # The run-time choice takes the best variant that this CPU runs.
    assert probe.ask(f"chosen {name}") == next(v for v, runs in probe.variants(name).items() if runs)


@pytest.mark.parametrize("data, crc, adler", [
    pytest.param(b"", 0x00000000, 0x00000001, id="no-bytes"),
    pytest.param(b"abc", 0x352441C2, 0x024D0127, id="abc"),
    pytest.param(b"123456789", 0xCBF43926, zlib.adler32(b"123456789"), id="digits-1-to-9"),
])
def test_known_values(checksum, data, crc, adler):
    assert checksum(checksum.start, data) == (crc if checksum.kind == "crc32" else adler)


@pytest.mark.parametrize("data", SAMPLES, ids=lambda d: str(len(d)))
def test_one_call_equals_zlib(checksum, data):
    assert checksum(checksum.start, data) == checksum.reference(data)


def test_every_length_and_alignment(checksum):
    # Every length through 300 covers the table code's 16-byte passes, word
    # and byte steps and the vector code's 16-, 32- and 64-byte steps with
    # every tail; each at a few alignments, and every alignment for some.
    # Bytes of 200 and more keep the sums high.
    data = bytes(rng.randrange(200, 256) for _ in range(300 + 64))
    for n in range(301):
        for offset in ((0, 1, 15, 31, 33) if n % 17 else range(64)):
            chunk = data[offset:offset + n]
            value = rng.getrandbits(32) if checksum.kind == "crc32" else zlib.adler32(data[:offset])
            assert checksum(value, chunk, offset=offset) == checksum.reference(chunk, value), (n, offset)


@pytest.mark.parametrize("n", [1023, 1024, 4095, 4096, 4097, 8192, 8193, 16383, 16384, 16385, 32768, 32769, 65536 + 15])
def test_block_boundaries(checksum, n):
    # 4096-byte blocks of the scalar Adler-32, the vector code's longer blocks
    # between reductions, with every byte 255 where sums grow fastest.
    for data in (b"\xff" * n, rng.randbytes(n)):
        for offset in (0, 7):
            assert checksum(checksum.start, data, offset=offset) == checksum.reference(data)


def running(checksum, chunks):
    value = checksum.start
    for chunk in chunks:
        value = checksum(value, chunk)
    return value


@pytest.mark.parametrize("data", [SAMPLES[4], bytes(range(256)) * 20], ids=["40", "5120"])
def test_any_split_gives_the_one_call_value(checksum, data):
    splits = [[i] for i in range(len(data) + 1)] if len(data) < 100 else []
    splits += [sorted(rng.randrange(len(data) + 1) for _ in range(k)) for k in (2, 3, 5, 9) for _ in range(5)]
    for cuts in splits:
        bounds = [0, *cuts, len(data)]
        chunks = [data[a:b] for a, b in zip(bounds, bounds[1:])] + [b""]
        assert running(checksum, chunks) == checksum.reference(data)


def test_any_starting_value_gives_the_portable_value(checksum):
    # Every 32-bit value is accepted, also Adler-32 halves of 65521 and more
    # that no earlier call returns: each variant agrees with the portable one.
    portable = VARIANTS[checksum.name][-1]
    for n in (0, 1, 15, 16, 63, 64, 65, 200, 5000):
        data = rng.randbytes(n)
        for value in (0xFFFFFFFF, 0xFFF1FFF1, 0xFFF0FFF0, 0x0000FFFF, rng.getrandbits(32)):
            want = checksum.probe.checksum(checksum.name, value, data, variant=portable)
            assert checksum(value, data) == want, (n, hex(value))


@pytest.mark.parametrize("length", [0, -1, -16, -2**31])
def test_lengths_of_zero_or_less_read_nothing(checksum, length):
    data = b"0123456789abcdefXYZ" * 10
    values = (0, 0x352441C2, 0xFFFFFFFF) if checksum.kind == "crc32" else (1, 0x024D0127, zlib.adler32(b"\xff" * 65536))
    for value in values:
        assert checksum(value, data, length) == value


def test_fold_constants_are_the_derived_ones():
    # The kernel's constants come from arch/x86/crc32_fold_constants.py,
    # whose model of the kernel is checked against zlib there.
    import importlib.util
    import re
    from conftest import ROOT

    spec = importlib.util.spec_from_file_location("fold", ROOT / "arch/x86/crc32_fold_constants.py")
    fold = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fold)
    source = (ROOT / "arch/x86/crc32_fold.h").read_text()
    found = {name: int(value, 16) for name, value in re.findall(r"constexpr uint64_t (\w+) = 0x([0-9A-F]+)u;", source)}
    assert found == {
        "FOLD_1024_LOW": fold.FOLD_1024[0], "FOLD_1024_HIGH": fold.FOLD_1024[1],
        "FOLD_512_LOW": fold.FOLD_512[0], "FOLD_512_HIGH": fold.FOLD_512[1],
        "FOLD_128_LOW": fold.FOLD_128[0], "FOLD_128_HIGH": fold.FOLD_128[1],
        "FINISH_X96": fold.X96, "FINISH_X64": fold.X64, "BARRETT_MU": fold.MU, "BARRETT_P_LOW": fold.P_LOW,
    }
    data = random.Random(2).randbytes(1000)
    for n in (16, 17, 64, 127, 128, 129, 200, 256, 383, 384, 400, 512, 1000):
        assert fold.model(0x12345678, data[:n]) == zlib.crc32(data[:n], 0x12345678)
