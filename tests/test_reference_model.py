"""The native encoder against the plain model in reference_model.py, call by
call: every byte written and the bits left pending must agree."""
import random

import pytest

import kest
from conftest import CORPUS_FILES
from reference_model import Stream


def split(rng, n):
    sizes, left = [], n
    while left:
        sizes.append(min(left, rng.choice([1, 2, 3, 4, 5, 60, 700, rng.randrange(1, 9000)])))
        left -= sizes[-1]
    return sizes


def compare(data, sizes, level):
    model = Stream(level)
    c = kest.compressobj(level)
    pos = 0
    for i, n in enumerate(sizes):
        chunk = data[pos:pos + n]
        pos += n
        assert c.compress(chunk) == model.encode(chunk), f"call {i} of {sizes[:i + 1]}"
    assert c.flush() == model.finish()


@pytest.mark.parametrize("name", CORPUS_FILES)
def test_corpus_slices_match_the_model(corpus, name):
    data = corpus(name)
    rng = random.Random(name)
    start = rng.randrange(max(1, len(data) - 40000))
    piece = data[start:start + 40000]
    compare(piece, [len(piece)], 1)
    compare(piece[:12000], split(rng, 12000), 1)


@pytest.mark.parametrize("seed", range(12))
def test_generated_inputs_match_the_model(seed):
    rng = random.Random(seed)
    alphabet = rng.choice([b"ab", b"\xff", b"\xff\xfe", bytes(range(144, 256)), bytes(range(140, 150)),
                           bytes(range(256)), b"abc\xc8\xc9"])
    n = rng.choice([3, 4, 5, 60, 300, 5000, 70000])
    # Runs and repeats at every scale: pieces copied from earlier output.
    data = bytearray()
    while len(data) < n:
        if data and rng.random() < 0.5:
            start = rng.randrange(len(data))
            data += data[start:start + rng.randrange(1, 300)]
        else:
            data += bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 80)))
    data = bytes(data[:n])
    for level in (0, 1):
        compare(data, [n], level)
        compare(data, split(rng, n), level)


def test_last_calls_match_the_model(probe):
    rng = random.Random(99)
    for _ in range(40):
        data = bytes(rng.choice(b"ab\xf0\xf1") for _ in range(rng.randrange(0, 400)))
        for level in (0, 1):
            model = Stream(level)
            probe.init(2, level)
            first, last = data[:len(data) // 2], data[len(data) // 2:]
            assert probe.encode(first, 1)[0] == model.encode(first, 1)
            assert probe.encode(last, 0)[0] == model.encode(last, 0)
            assert probe.finish()[0] == model.finish()


def test_the_models_match_slot_is_the_encoders(probe):
    from reference_model import match_slot
    rng = random.Random(15)
    words = [0, 1, 0x7F, 0x80, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
    words += [rng.getrandbits(32) for _ in range(2000)]
    assert probe.ask("slot " + " ".join(map(str, words))).split() == [str(match_slot(w)) for w in words]
