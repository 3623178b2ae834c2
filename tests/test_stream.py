"""Raw deflate streams call by call: the exact bytes each call writes, the
bits it leaves pending and the state it leaves, at both levels."""
import random
import subprocess
import zlib

import pytest

import kest

BETWEEN, IN_FIXED, IN_LAST_FIXED, DONE = 1, 2, 3, 4
HIGH_51 = bytes(range(150, 201))

# (level, [(call, more, input, expected output hex, state after, bits pending)])
CASES = {
    "finish alone, level 0": (0, [("finish", None, b"", "0300", DONE, 0)]),
    "finish alone, level 1": (1, [("finish", None, b"", "0300", DONE, 0)]),
    "stored abc": (0, [("encode", 1, b"abc", "000300fcff616263", BETWEEN, 0),
                       ("finish", None, b"", "0300", DONE, 0)]),
    "stored abc, last": (0, [("encode", 0, b"abc", "010300fcff616263", DONE, 0),
                             ("finish", None, b"", "", DONE, 0)]),
    "stored abc, defgh": (0, [("encode", 1, b"abc", "000300fcff616263", BETWEEN, 0),
                              ("encode", 1, b"defgh", "000500faff6465666768", BETWEEN, 0)]),
    "empty calls change nothing": (1, [("encode", 1, b"abc", "", IN_FIXED, 27),
                                       ("encode", 0, b"", "", IN_FIXED, 27),
                                       ("encode", 1, b"", "", IN_FIXED, 27),
                                       ("finish", None, b"", "4a4c4a060c00", DONE, 0)]),
    "empty stored calls": (0, [("encode", 0, b"", "", BETWEEN, 0), ("encode", 1, b"", "", BETWEEN, 0)]),
    "literals abc": (1, [("encode", 1, b"abc", "", IN_FIXED, 27),
                         ("finish", None, b"", "4a4c4a060c00", DONE, 0)]),
    "literals abc, last": (1, [("encode", 0, b"abc", "", IN_LAST_FIXED, 27),
                               ("finish", None, b"", "4b4c4a0600", DONE, 0)]),
    "pending bits carry over": (1, [("encode", 1, b"abc", "", IN_FIXED, 27),
                                    ("encode", 1, b"abc", "4a4c4a4e", IN_FIXED, 19),
                                    ("finish", None, b"", "4c4a060c00", DONE, 0)]),
    "high literals expand": (1, [("encode", 1, HIGH_51, None, IN_FIXED, 14)]),
    "after 31 pending bits": (1, [("encode", 1, b"abc" + bytes([200, 201, 202, 203]), "4a4c4a3e", IN_FIXED, 31),
                                  ("encode", 1, HIGH_51, None, IN_FIXED, 10)]),
    "a second finish writes nothing": (1, [("encode", 1, b"abc", "", IN_FIXED, 27),
                                           ("finish", None, b"", "4a4c4a060c00", DONE, 0),
                                           ("finish", None, b"", "", DONE, 0)]),
    "a last literal run after a match": (1, [("encode", 0, b"abcdabcdxy", None, IN_LAST_FIXED, None),
                                             ("finish", None, b"", None, DONE, 0)]),
}

EXPECTED_LENGTHS = {("high literals expand", 0): 56, ("after 31 pending bits", 1): 60}


@pytest.mark.parametrize("name", CASES)
def test_calls_write_exact_bytes(probe, name):
    level, steps = CASES[name]
    probe.init(2, level)
    written = b""
    for i, (call, more, data, hexout, state, bits) in enumerate(steps):
        out, got_state, got_bits = probe.encode(data, more) if call == "encode" else probe.finish()
        if hexout is not None:
            assert out.hex() == hexout, f"call {i}"
        if (name, i) in EXPECTED_LENGTHS:
            assert len(out) == EXPECTED_LENGTHS[name, i]
        assert got_state == state, f"call {i}"
        if bits is not None:
            assert got_bits == bits, f"call {i}"
        written += out
    if steps[-1][0] == "finish":
        inputs = b"".join(s[2] for s in steps)
        assert zlib.decompress(written, -15) == inputs


@pytest.mark.parametrize("level, tail, state", [
    pytest.param(0, b"", DONE, id="stored"),
    # A call that ends in a match leaves its block open and non-final; the
    # finish adds an empty final block.
    pytest.param(1, b"", IN_FIXED, id="ending-in-a-match"),
    # A last literal run goes into a final block of its own.
    pytest.param(1, b"xyz", IN_LAST_FIXED, id="ending-in-literals"),
])
def test_a_last_call_ends_the_deflate_data(probe, level, tail, state):
    data = b"to be or not to be, that is the question; " * 30 + tail
    probe.init(2, level)
    out, got_state, _ = probe.encode(data, 0)
    assert got_state == state
    rest, _, _ = probe.finish()
    d = zlib.decompressobj(-15)
    assert d.decompress(out + rest) == data and d.eof and not d.unused_data


def test_compressobj_abc_at_level_0():
    c = kest.compressobj(0, kest.KEST_FMT_DEFLATE)
    out = c.compress(b"abc")
    assert out == bytes.fromhex("000300fcff616263")
    tail = c.flush()
    assert tail == bytes.fromhex("0300")
    assert zlib.decompress(out + tail, -15) == b"abc"


def stored_length(chunk_sizes):
    return sum(n + 5 * -(-n // 65535) for n in chunk_sizes) + 2


def random_split(rng, n):
    cuts = sorted(rng.randrange(n + 1) for _ in range(rng.randrange(1, 8)))
    return [b - a for a, b in zip([0] + cuts, cuts + [n])]


@pytest.mark.parametrize("n", [0, 1, 79, 80, 65534, 65535, 65536, 131070, 131071, 200001])
def test_stored_data_of_many_sizes(n):
    rng = random.Random(n)
    data = rng.randbytes(n)
    for sizes in ([n], random_split(rng, n), random_split(rng, n)):
        c = kest.compressobj(0)
        out, pos = [], 0
        for size in sizes:
            out.append(c.compress(data[pos:pos + size]))
            assert len(out[-1]) == size + 5 * -(-size // 65535)
            pos += size
        out = b"".join(out) + c.flush()
        assert len(out) == stored_length(sizes)
        assert zlib.decompress(out, -15) == data


def test_stored_blocks_split_at_65535():
    data = bytes(range(256)) * 512  # 131072 bytes: blocks of 65535, 65535, 2
    c = kest.compressobj(0)
    out = c.compress(data)
    lens = []
    pos = 0
    while pos < len(out):
        assert out[pos] == 0  # non-final stored block header
        length = int.from_bytes(out[pos + 1:pos + 3], "little")
        assert int.from_bytes(out[pos + 3:pos + 5], "little") == length ^ 0xFFFF
        lens.append(length)
        pos += 5 + length
    assert lens == [65535, 65535, 2]


def test_single_byte_chunks_stored():
    data = b"single bytes"
    c = kest.compressobj(0)
    out = b"".join(c.compress(data[i:i + 1]) for i in range(len(data))) + c.flush()
    assert len(out) == 6 * len(data) + 2
    assert zlib.decompress(out, -15) == data


@pytest.mark.parametrize("queue, count, value, n, written, left", [
    # 31 pending bits and 32 more: one word out, 31 bits stay.
    pytest.param("7fffffff", 31, "ffffffff", 32, "ffffffff", "7fffffff 31", id="longest-append"),
    pytest.param("5", 3, "1", 1, "-", "d 4", id="short-append"),
])
def test_put_bits_appends_above_the_pending_bits(probe, queue, count, value, n, written, left):
    assert probe.ask(f"put_bits {queue} {count} {value} {n}") == f"{written} {left}"


@pytest.mark.parametrize("queue, count, value, n, check", [
    pytest.param("0", 0, "1ffffffff", 33, "n <= MAX_APPEND_NBITS", id="more-than-32-bits"),
    pytest.param("0", 0, "8", 3, "(value >> n) == 0", id="value-wider-than-n"),
    pytest.param("10", 3, "1", 1, "(s->bit_queue >> s->bit_count) == 0", id="queue-bits-above-count"),
])
def test_put_bits_invariants_abort_the_checked_build(native_build, queue, count, value, n, check):
    # The test programs are built with the encoder's invariant checks on: a
    # caller that breaks put_bits' contract stops there, instead of
    # corrupting the bits that follow.
    run = subprocess.run([str(native_build / "kest_probe")], input=f"put_bits {queue} {count} {value} {n}\n",
                         capture_output=True, text=True)
    assert run.returncode != 0
    assert f"check failed: {check}" in run.stderr
