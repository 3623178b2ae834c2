"""Level 1: which literals and matches the encoder chooses, the exact bytes
where they are pinned, the round trip through zlib, and the output bound."""
import random
import subprocess
import sys
import zlib

import pytest

import kest
from conftest import CORPUS_FILES
from deflate_tokens import blocks, tokens
from reference_model import match_slot

H51 = bytes(range(150, 201))
H52 = bytes(range(150, 202))


def deflate(data, level=1):
    c = kest.compressobj(level)
    return c.compress(data), c.flush()


def inflate(data):
    d = zlib.decompressobj(-15)
    out = d.decompress(data)
    assert d.eof and not d.unused_data
    return out


def slot(window):
    return match_slot(int.from_bytes(window, "little"))


class Builder:
    """Builds inputs whose every 4-byte window is new, apart from the repeats
    placed on purpose, and whose windows stay out of chosen hash slots, so the
    only match the encoder can find is the intended one."""

    LOW = bytes(range(32, 127))
    HIGH = bytes(range(144, 256))

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.data = bytearray()
        self.seen = set()
        self.avoid = set()

    def _record(self):
        if len(self.data) >= 4:
            self.seen.add(bytes(self.data[-4:]))

    def raw(self, b):
        for x in b:
            self.data.append(x)
            self._record()
        return self

    def fill(self, n, alphabet=LOW):
        for _ in range(n):
            for _ in range(1000):
                c = self.rng.choice(alphabet)
                w = bytes(self.data[-3:]) + bytes([c])
                if len(w) < 4 or (w not in self.seen and slot(w) not in self.avoid):
                    break
            else:
                raise AssertionError("no byte keeps the windows unique")
            self.data.append(c)
            self._record()
        return self


# input: (expected blocks after compress and flush, exact output of compress,
#         exact output of flush); None where the bytes are not pinned.
CASES = [
    pytest.param(b"", [("fixed", 1, [])], "", "0300", id="empty"),
    pytest.param(b"abc", [("fixed", 0, [b"abc"]), ("fixed", 1, [])], "", "4a4c4a060c00", id="3-literals"),
    pytest.param(b"abcabc", [("fixed", 0, [b"abcabc"]), ("fixed", 1, [])], None, None,
                 id="3-byte-repeat-stays-literal"),
    pytest.param(b"abcabcabc", [("fixed", 0, [b"abc", (6, 3)]), ("fixed", 1, [])], None, None,
                 id="overlapping-match"),
    pytest.param(b"aaaaaaaa", [("fixed", 0, [b"a", (7, 1)]), ("fixed", 1, [])], "", "4a8402c000",
                 id="run-at-distance-1"),
    pytest.param(b"abcdabcd", [("fixed", 0, [b"abcd", (4, 4)]), ("fixed", 1, [])], "4a4c4a4e", "0161c000",
                 id="shortest-match"),
    pytest.param(b"a" * 300, [("fixed", 0, [b"a", (258, 1), (41, 258)]), ("fixed", 1, [])], None, None,
                 id="longest-match-then-rest"),
    # 0xFFFFFFFF is the empty slot's word: the first position must not match it.
    pytest.param(b"\xff" * 300, [("fixed", 0, [b"\xff", (258, 1), (41, 258)]), ("fixed", 1, [])], None, None,
                 id="ff-run-not-matching-empty-slots"),
    pytest.param(b"\xff" * 4, [("fixed", 0, [b"\xff" * 4]), ("fixed", 1, [])], None, None,
                 id="ff-word-alone"),
    # 51 bytes of 144 or more keep the run in the fixed block...
    pytest.param(b"ABCDEF" + H51 + b"ABCDEFZ", [("fixed", 0, [b"ABCDEF" + H51, (6, 57), b"Z"]), ("fixed", 1, [])],
                 None, None, id="51-high-coded-then-6-byte-match"),
    pytest.param(b"ABCDE" + H51 + b"ABCDEZ", [("fixed", 0, [b"ABCDE" + H51, (5, 56), b"Z"]), ("fixed", 1, [])],
                 None, None, id="51-high-coded-then-5-byte-match"),
    pytest.param(b"ABCD" + H51 + b"ABCDZ", [("fixed", 0, [b"ABCD" + H51, (4, 55), b"Z"]), ("fixed", 1, [])],
                 None, None, id="51-high-coded-then-4-byte-match"),
    # ...52 store it, and a match of 5 bytes or less is not worth splitting it.
    pytest.param(b"ABCDEF" + H52 + b"ABCDEFZ",
                 [("stored", 0, b"ABCDEF" + H52), ("fixed", 0, [(6, 58), b"Z"]), ("fixed", 1, [])], None, None,
                 id="52-high-stored-then-6-byte-match"),
    pytest.param(b"ABCDE" + H52 + b"ABCDEZ", [("stored", 0, b"ABCDE" + H52 + b"ABCDEZ"), ("fixed", 1, [])],
                 None, None, id="52-high-stored-over-5-byte-match"),
    pytest.param(b"ABCD" + H52 + b"ABCDZ", [("stored", 0, b"ABCD" + H52 + b"ABCDZ"), ("fixed", 1, [])],
                 None, None, id="52-high-stored-over-4-byte-match"),
]


@pytest.mark.parametrize("data, expected, call_hex, flush_hex", CASES)
def test_chosen_tokens(data, expected, call_hex, flush_hex):
    out, tail = deflate(data)
    got, rest = blocks(out + tail)
    assert got == expected and rest == b""
    if call_hex is not None:
        assert out.hex() == call_hex
        assert tail.hex() == flush_hex
    assert inflate(out + tail) == data


def test_matches_never_reach_into_an_earlier_call():
    c = kest.compressobj(1)
    out = c.compress(b"abcdefgh") + c.compress(b"abcdefgh") + c.flush()
    assert tokens(out) == [b"abcdefgh" * 2]


def test_streams_interleaved_on_one_thread_write_what_each_writes_alone(corpus):
    # Calls on one thread from two streams, one after the other: neither may
    # find a match in what the other (or its own earlier call) left behind.
    data = corpus("alice29.txt")[:60000]
    other = data[::-1]
    sizes = [1, 4, 5, 100, 3, 4096, 8, 30000, 7, 65536]

    def calls(payload, n):
        return [payload[i * 97 % len(payload):][:sizes[i % len(sizes)]] for i in range(n)]

    for level, fmt in [(1, kest.KEST_FMT_DEFLATE), (1, kest.KEST_FMT_GZIP), (1, kest.KEST_FMT_ZLIB)]:
        a_calls, b_calls = calls(data, 40), calls(other, 40)
        alone = []
        for chunks in (a_calls, b_calls):
            c = kest.compressobj(level, fmt)
            alone.append([c.compress(x) for x in chunks] + [c.flush()])
        a, b = kest.compressobj(level, fmt), kest.compressobj(level, fmt)
        mixed = [[], []]
        for x, y in zip(a_calls, b_calls):
            mixed[0].append(a.compress(x))
            mixed[1].append(b.compress(y))
        mixed[0].append(a.flush())
        mixed[1].append(b.flush())
        assert mixed == alone


SMALL_STACK = """
import threading, kest, random
rng = random.Random(5)
text = open(%r, 'rb').read()
inputs = [b'abcd' * 1000, b'', b'abc', bytes(rng.randrange(256) for _ in range(70000)), text,
          bytes(range(144, 256)) * 700]
def run():
    out = []
    for fmt in (kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB, kest.KEST_FMT_DEFLATE):
        for level in (1, 0):
            c = kest.compressobj(level, fmt)
            out.append([c.compress(x) for x in inputs] + [c.flush()])
    return out
expected = run()
threading.stack_size(32768)
got = []
t = threading.Thread(target=lambda: got.append(run()))
t.start()
t.join()
assert got == [expected], 'a small-stack thread wrote other bytes'
print('ok')
"""


def test_level_1_on_the_smallest_thread_stack(corpus, tmp_path):
    # 32 KiB is the least that threading.stack_size accepts.
    sample = tmp_path / "sample"
    sample.write_bytes(corpus("lcet10.txt")[:300000])
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", SMALL_STACK % str(sample)], capture_output=True, text=True)
        assert r.returncode == 0 and r.stdout == "ok\n", r.stderr[-2000:]


def test_positions_inside_a_match_are_not_hashed():
    # "cabc" starts at 2 and, inside the match (6, 3), at 5: the repeat at 12
    # finds position 2, because 5 was skipped.
    data = b"abcabcabc" + b"xyz" + b"cabcQ"
    assert tokens(b"".join(deflate(data))) == [b"abc", (6, 3), b"xyz", (4, 10), b"Q"]


@pytest.mark.parametrize("distance, high, taken", [
    pytest.param(d, h, t, id=f"distance-{d}-high-{h}-{'taken' if t else 'literal'}") for d, h, t in [
        (8192, 0, True), (8193, 0, False), (8193, 1, True),
        (16384, 1, True), (16385, 1, False), (16385, 2, True),
        (32768, 2, True), (32768, 1, False), (32769, 2, False), (32769, 5, False)]
])
def test_cost_test_frontier(distance, high, taken):
    """A 4-byte repeat at the distance, with `high` bytes of 144 or more in
    the pending run: the literal wins ties, and nothing is found beyond
    32768."""
    b = Builder(distance * 10 + high)
    b.raw(b"WXYZ")
    b.avoid.add(slot(b"WXYZ"))
    filler = distance - 4
    for i in range(high):
        b.fill(filler // (high + 1)).fill(1, Builder.HIGH)
    b.fill(distance - len(b.data))
    b.raw(b"WXYZ")
    data = bytes(b.data) + b"~"
    assert data[4] != ord("~")
    out = b"".join(deflate(data))
    expected = [data[:distance], (4, distance), b"~"] if taken else [data]
    assert tokens(out) == expected
    assert inflate(out) == data


def expanding_input(runs, seed=7):
    """Runs of 51 bytes of 144 or more, each followed by a copy of its first
    4 bytes: 475 bits for every 55 bytes."""
    b = Builder(seed)
    for _ in range(runs):
        start = len(b.data)
        b.fill(4, Builder.HIGH)
        b.avoid = {slot(bytes(b.data[start:start + 4]))}
        b.fill(47, Builder.HIGH)
        b.raw(b.data[start:start + 4])
    return bytes(b.data)


def test_most_expanding_pattern_after_31_pending_bits():
    first = b"abc" + bytes([200, 201, 202, 203])
    runs = 40
    data = expanding_input(runs)
    c = kest.compressobj(1)
    assert c.compress(first) == bytes.fromhex("4a4c4a3e")
    out = c.compress(data)
    assert len(out) == (31 + 475 * runs) // 32 * 4
    assert len(data) < len(out) <= len(data) + len(data) // 8 + 6
    tail = c.flush()
    assert tokens(b"\x4a\x4c\x4a\x3e" + out + tail)[:3] == [first + data[:51], (4, 51), data[55:106]]
    assert inflate(b"\x4a\x4c\x4a\x3e" + out + tail) == first + data


def chunkings(rng, n):
    yield [n]
    yield [65536] * (n // 65536) + [n % 65536]
    sizes, left = [], n
    while left:
        sizes.append(min(left, rng.choice([1, 3, 4, 100, 4096, rng.randrange(1, 300000)])))
        left -= sizes[-1]
    yield sizes


def roundtrip(data, sizes, level=1):
    c = kest.compressobj(level)
    out, pos = [], 0
    for n in sizes:
        out.append(c.compress(data[pos:pos + n]))
        assert len(out[-1]) <= n + n // 8 + 6
        pos += n
    out.append(c.flush())
    assert len(out[-1]) <= 6
    assert inflate(b"".join(out)) == data


@pytest.mark.parametrize("name", CORPUS_FILES)
def test_corpus_round_trip(corpus, name):
    data = corpus(name)
    rng = random.Random(name)
    for sizes in chunkings(rng, len(data)):
        roundtrip(data, sizes)


@pytest.mark.parametrize("alphabet", [
    pytest.param(b"ab", id="ab"),
    pytest.param(b"abcd", id="abcd"),
    pytest.param(bytes(range(256)), id="all-bytes"),
    pytest.param(bytes(range(144, 256)), id="9-bit-literals"),
    pytest.param(b"\x00\xff", id="00-ff"),
])
@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 17, 300, 5000, 200000])
def test_generated_data_round_trip(alphabet, n):
    rng = random.Random(n * 1000 + len(alphabet))
    data = bytes(rng.choice(alphabet) for _ in range(n))
    for sizes in chunkings(rng, n):
        roundtrip(data, sizes)
    if n <= 5000:
        roundtrip(data, [1] * n)
