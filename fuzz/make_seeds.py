#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus, and optionally the large native cases.

    make_seeds.py OUT_DIR [--corpus DIR] [--large LARGE_DIR]

Every case is in the fuzz target's input layout (fuzz/README.md): one config
byte, the split of the data into encode calls, then the data. Besides slices
of the test corpus the seeds hold the inputs where the encoder's bounds are
tightest: the most expanding level-1 pattern after a call that left 31 bits
pending, 4-byte repeats at the distances where the cost test changes its
mind, stored-block boundaries, runs of 51 and 52 high bytes, and 1-byte calls.

The adversarial cases depend on which repeats the greedy parse takes, so each
one is checked against a model of the parse (below) before it is written: a
change of the parse that would quietly turn a seed harmless fails here.
"""

import argparse
import random
import struct
import sys
from pathlib import Path

# The test suite's model of the parse holds the match table's hash.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from reference_model import MATCH_SLOTS, match_slot  # noqa: E402

GZIP, ZLIB, RAW, RAW3 = 0, 1, 2, 3


# ---------------------------------------------------------------- plan layout

def case(data, level=1, fmt=RAW, calls=(), last_ends=False, fill_ff=False, uniform=None, no_empty_last=False):
    """One fuzz input. calls: sizes of the first calls (at most 15, each below
    65536); one more call takes the rest, unless it would be empty and
    no_empty_last is set. uniform: every call that size."""
    config = ((level & 1) | (fmt & 3) << 1 | int(last_ends) << 3 | int(uniform is not None) << 4 | int(fill_ff) << 5
              | int(no_empty_last) << 6)
    if uniform is not None:
        assert 1 <= uniform <= 65536
        head = bytes([config]) + struct.pack("<H", uniform - 1)
    else:
        calls = list(calls)
        assert len(calls) <= 15 and all(0 <= c < 65536 for c in calls) and sum(calls) <= len(data)
        head = bytes([config, len(calls)]) + b"".join(struct.pack("<H", c) for c in calls)
    return head + bytes(data)


# ------------------------------------------------------- a model of the parse

def word_at(data, pos):
    return int.from_bytes(data[pos:pos + 4], "little")


def distance_bits(d):
    i = d - 1
    return 5 if i < 4 else 5 + i.bit_length() - 2


def parse(data):
    """The probes of one compressing call: a list of (pos, what, length,
    distance, run_high), what being "match", "refused" (a hit the decision
    turned down) or "far" (the slot's word, more than 32768 back)."""
    table = [None] * MATCH_SLOTS
    events = []
    pos, n, run_high = 0, len(data), 0
    while n - pos > 3:
        w = word_at(data, pos)
        s = match_slot(w)
        old, table[s] = table[s], (w, pos)
        if old is not None and old[0] == w:
            cand = old[1]
            d = pos - cand
            if d > 32768:
                events.append((pos, "far", 0, d, run_high))
            else:
                maxlen = min(n - pos, 258)
                length = 4
                while length < maxlen and data[cand + length] == data[pos + length]:
                    length += 1
                # Lengths 4 and 5 have 7-bit length codes; from 6 on a match
                # always beats its literals.
                if (run_high <= 51 or length > 5) and (length > 5 or 7 + distance_bits(d) + 8 < 8 * length + run_high):
                    events.append((pos, "match", length, d, run_high))
                    pos += length
                    run_high = 0
                    continue
                events.append((pos, "refused", length, d, run_high))
        run_high += data[pos] >= 144
        pos += 1
    return events


def matches(data):
    return [e for e in parse(data) if e[1] == "match"]


# ------------------------------------------------------------ the adversaries

def pending_31():
    """abc and the bytes 200..203: 3 + 24 + 36 = 63 bits, of which one word
    is written and 31 bits stay pending at level 1."""
    return b"abc" + bytes(range(200, 204))


def expanding(length, rng):
    """The most expanding level-1 input: runs of 51 bytes from 144 to 255,
    each followed by a 4-byte repeat, 51 x 9 + 25 bits for every 55 bytes. The
    repeat copies a word whose slot still holds it from more than 16384 bytes
    back, so its distance costs the full 18 bits; until such a word exists it
    copies the farthest one there is. The byte after a repeat differs from
    the one after its source, so the match stays at 4 bytes, and no other
    word of the input occurs twice, so nothing else matches."""
    data = bytearray()
    table = [None] * MATCH_SLOTS
    seen = set()
    hashed = 0  # positions below this have been entered in the model's table

    def hash_up_to(end):
        nonlocal hashed
        for p in range(hashed, end):
            w = word_at(data, p)
            table[match_slot(w)] = (w, p)
        hashed = max(hashed, end)

    def run(avoid=None):
        for i in range(51):
            while True:
                b = rng.randrange(144, 256)
                if i == 0 and b == avoid:
                    continue
                # The word this byte completes; the three after a repeat
                # start inside it and are never hashed.
                w = word_at(bytes(data[-3:]) + bytes([b]), 0) if len(data) >= 3 and i >= 3 else None
                if w is None or w not in seen:
                    break
            data.append(b)
            if w is not None:
                seen.add(w)

    run()
    while len(data) + 55 <= length:
        p = len(data)
        hash_up_to(p - 3)
        best, tried = None, 0
        start = rng.randrange(MATCH_SLOTS)
        for i in range(MATCH_SLOTS):
            entry = table[(start + i) % MATCH_SLOTS]
            if entry is None or not 5 <= p - entry[1] <= 32768:
                continue
            w, q = entry
            d = p - q
            # The three words that straddle the run's end and the repeat are
            # hashed before the repeat is probed: none may evict the source,
            # nor occur anywhere else.
            tail = bytes(data[p - 3:p]) + bytes(data[q:q + 4])
            straddling = [word_at(tail, k) for k in range(3)]
            if any(match_slot(x) == match_slot(w) or x in seen for x in straddling):
                continue
            if best is None or d > best[0]:
                best = (d, q, w, straddling)
            tried += 1
            if d > 16384 or tried == 64:
                break
        d, q, w, straddling = best
        seen.update(straddling)
        data.extend(data[q:q + 4])
        hash_up_to(p)                 # the straddling words
        table[match_slot(w)] = (w, p)    # the repeat's first position takes the slot
        hashed = p + 4                # its other three are never hashed
        run(avoid=data[q + 4])
    return bytes(data[:length])


def filler(n, rng, high=0):
    """n bytes below 144 with `high` bytes of 144 or more spread through it."""
    b = bytearray(rng.randrange(0, 144) for _ in range(n))
    for i in range(high):
        b[(i + 1) * n // (high + 1)] = rng.randrange(144, 256)
    return b


def repeat_at(distance, high, rng):
    """A 4-byte word at 0 and again at `distance`, with `high` bytes of 144 or
    more between them and nothing else matching: the encoder probes the
    repeat and finds the word at 0 in its slot (found is checked)."""
    for _ in range(100):
        fill = filler(distance - 4, rng, high)
        # x's slot must not be taken over by any word of the filler.
        used = {match_slot(word_at(fill, i)) for i in range(len(fill) - 3)}
        while True:
            x = bytes(rng.randrange(0, 144) for _ in range(4))
            if match_slot(word_at(x, 0)) not in used:
                break
        data = x + fill + x + b"\x9f"
        events = parse(data)
        found = [e for e in events if e[0] == distance]
        others = [e for e in events if e[0] != distance]
        if found and not others:
            return data, found[0]
    raise SystemExit(f"no clean repeat at distance {distance}")


# ------------------------------------------------------------------ the seeds

def adversarial_seeds(rng):
    seeds = {}
    p31 = pending_31()
    assert not matches(p31)

    # 55 bytes after 31 pending bits: 51 high bytes and a 4-byte repeat.
    short = bytes(range(150, 201)) + bytes(range(150, 154)) + b"Z"
    assert [m[1:4] for m in matches(short)] == [("match", 4, 51)]
    for fmt in (GZIP, ZLIB, RAW):
        seeds[f"expand-short-f{fmt}"] = case(p31 + short, 1, fmt, calls=[len(p31)])
        seeds[f"expand-short-end-f{fmt}"] = case(p31 + short[:55], 1, fmt, calls=[len(p31)], last_ends=fmt == RAW)

    long_ = expanding(70000, rng)
    ms = matches(long_)
    far = [m for m in ms if m[3] > 16384]
    assert all(m[2] == 4 and m[4] == 51 for m in ms), "every repeat is a 4-byte match after 51 high bytes"
    assert len(ms) == (len(long_) - 51) // 55 and len(far) > len(ms) // 2, (len(ms), len(far))
    for fmt in (GZIP, ZLIB, RAW, RAW3):
        seeds[f"expand-long-f{fmt}"] = case(p31 + long_, 1, fmt, calls=[len(p31)])
    seeds["expand-long-end"] = case(p31 + long_, 1, RAW, calls=[len(p31)], last_ends=True)
    seeds["expand-long-fresh"] = case(long_, 1, GZIP)
    seeds["expand-1k-split"] = case(p31 + long_[:1100] + p31 + long_[:1100], 1, RAW,
                                    calls=[len(p31), 1100, len(p31)], last_ends=True)

    # 4-byte repeats where the cost test and the window change their minds.
    expect = {(8192, 0): "match", (8193, 0): "refused", (8193, 1): "match", (16384, 1): "match",
              (16385, 1): "refused", (16385, 2): "match", (32768, 2): "match", (32769, 2): "far"}
    for (d, high), what in expect.items():
        data, ev = repeat_at(d, high, rng)
        assert ev[1] == what and (what == "far" or ev[2:4] == (4, d)), (d, high, ev)
        seeds[f"repeat-{d}-high{high}"] = case(data, 1, RAW)
        seeds[f"repeat-{d}-high{high}-pending"] = case(p31 + data, 1, ZLIB, calls=[len(p31)])

    # Runs of 51 and 52 high bytes between repeats of 4, 5 and 6 bytes.
    for head in (b"ABCD", b"ABCDE", b"ABCDEF"):
        for k in (51, 52):
            data = head + bytes(range(150, 150 + k)) + head + b"Z"
            m = matches(data)
            assert bool(m) == (k == 51 or len(head) == 6), (head, k, m)
            seeds[f"run{k}-{head.decode()}"] = case(data, 1, RAW)
            seeds[f"run{k}-{head.decode()}-end"] = case(data, 1, RAW, last_ends=True)
            seeds[f"run{k}-{head.decode()}-pending"] = case(p31 + data, 1, GZIP, calls=[len(p31)])
    return seeds


def boundary_seeds(rng, text):
    seeds = {}
    high = bytes(rng.randrange(144, 256) for _ in range(131072))
    for n in (65535, 65536, 131070, 131071):
        seeds[f"stored-{n}-l0"] = case(text[:n], 0, RAW)
        seeds[f"stored-{n}-l0-end"] = case(text[:n], 0, RAW, last_ends=True)
        # Level 1: one run of high bytes, stored; after a match has opened a
        # block and left bits pending, its first chunk ends that block.
        seeds[f"stored-{n}-l1"] = case(high[:n], 1, RAW)
        seeds[f"stored-{n}-l1-open"] = case(b"abcdabcd" + high[:n], 1, GZIP)
        seeds[f"stored-{n}-l1-open-end"] = case(b"abcdabcd" + high[:n], 1, RAW, last_ends=True)
    seeds["stored-calls-l0"] = case(text[:65535 * 2 + 10], 0, ZLIB, calls=[65535, 1, 0, 65534])
    for n in (1, 3, 4, 5, 258, 259, 262, 4096, 65536 + 300):
        for level in (0, 1):
            seeds[f"zeros-{n}-l{level}"] = case(bytes(n), level, RAW)
            seeds[f"ff-{n}-l{level}"] = case(b"\xff" * n, level, GZIP if n % 2 else ZLIB)
    # 0xFFFFFFFF is the empty slot's word: a run of 0xFF just after a
    # different prefix, and one that starts the call.
    seeds["ff-after-text"] = case(b"hello" + b"\xff" * 300 + b"hello", 1, RAW)
    seeds["ff-runs"] = case((b"\xff" * 51 + b"\x00\x01") * 40, 1, RAW, last_ends=True)
    seeds["empty-raw-end"] = case(b"", 1, RAW, last_ends=True)
    for fmt in (GZIP, ZLIB, RAW):
        seeds[f"empty-f{fmt}"] = case(b"", 0, fmt)
        seeds[f"no-calls-f{fmt}"] = case(b"", 1, fmt, no_empty_last=True)
        seeds[f"no-empty-last-f{fmt}"] = case(text[:20], 1, fmt, calls=[20], last_ends=True, no_empty_last=True)
        seeds[f"empty-calls-f{fmt}"] = case(text[:100], 1, fmt, calls=[0, 0, 50, 0])
    # One byte a call, and other tiny calls, over text and over high bytes.
    for size in (1, 2, 3, 4, 5, 7):
        seeds[f"chunks{size}-text"] = case(text[:600], 1, RAW, uniform=size, last_ends=True)
        seeds[f"chunks{size}-high"] = case(high[:600], 1, GZIP, uniform=size)
    seeds["chunks1-l0"] = case(text[:300], 0, ZLIB, uniform=1)
    seeds["chunks1-pattern"] = case(pending_31() + expanding(500, rng), 1, RAW, uniform=1, fill_ff=True)
    return seeds


def corpus_seeds(corpus, rng):
    seeds = {}
    files = sorted(p for p in corpus.iterdir() if p.is_file() and p.name != "README.md")
    for i, path in enumerate(files):
        data = path.read_bytes()
        for j, size in enumerate((1024, 8192, 65536)):
            mid = max(0, len(data) // 2 - size // 2)
            piece = data[mid:mid + size]
            k = i * 3 + j
            fmt, level = k % 4, (k // 4) % 2 if size != 8192 else 1
            calls = sorted(rng.randrange(0, min(len(piece), 65535) + 1) for _ in range(k % 4))
            calls = [b - a for a, b in zip([0] + calls, calls)]
            seeds[f"corpus-{path.name}-{size}"] = case(piece, level, fmt, calls=calls, last_ends=k % 3 == 0,
                                                       fill_ff=k % 2 == 1)
    return seeds


def large_cases(rng, corpus):
    """Beyond the fuzzer's length limit: megabytes of the expanding pattern and
    of stored runs, each in several formats."""
    cases = {}
    p31 = pending_31()
    big = expanding(1 << 20, rng)
    ms = matches(big)
    assert len(ms) == (len(big) - 51) // 55 and all(m[2] == 4 for m in ms)
    for fmt in (GZIP, ZLIB, RAW):
        cases[f"expand-1m-f{fmt}"] = case(p31 + big, 1, fmt, calls=[len(p31)], last_ends=fmt == RAW)
    high = bytes(rng.randrange(144, 256) for _ in range(3 << 20))
    cases["stored-3m-l1"] = case(b"abcdabcd" + high, 1, GZIP)
    cases["stored-3m-l1-end"] = case(p31 + high, 1, RAW, calls=[len(p31)], last_ends=True)
    cases["stored-3m-l0"] = case(high, 0, ZLIB, calls=[65535, 65535, 1])
    return cases


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=Path)
    ap.add_argument("--corpus", type=Path, default=Path(__file__).resolve().parents[1] / "tests" / "data" / "corpus")
    ap.add_argument("--large", type=Path)
    args = ap.parse_args()

    rng = random.Random(20260)
    text = (args.corpus / "alice29.txt").read_bytes()
    # The stored-block seeds take up to two full blocks of it; a short text
    # (the bundled slice) is repeated to that length.
    text *= -(-(65535 * 2 + 10) // len(text))
    seeds = {}
    seeds.update(adversarial_seeds(rng))
    seeds.update(boundary_seeds(rng, text))
    seeds.update(corpus_seeds(args.corpus, rng))
    args.out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (args.out / name).write_bytes(data)
    total = sum(map(len, seeds.values()))
    print(f"{len(seeds)} seeds, {total} bytes, in {args.out}")
    if args.large:
        cases = large_cases(rng, args.corpus)
        args.large.mkdir(parents=True, exist_ok=True)
        for name, data in cases.items():
            (args.large / name).write_bytes(data)
        print(f"{len(cases)} large cases, {sum(map(len, cases.values()))} bytes, in {args.large}")


if __name__ == "__main__":
    main()
