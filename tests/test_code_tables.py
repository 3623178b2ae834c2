"""The fixed-code tables: the rows that pin their layout, and every literal,
length and distance written through them decoding to itself in zlib."""
import json
import random
import zlib

import pytest


@pytest.fixture(scope="module")
def tables(probe):
    return json.loads(probe.ask("tables"))


@pytest.mark.parametrize("table, rows", [pytest.param(name, rows, id=name) for name, rows in [
    ("fixed_literal_codes", {0: 0x00C8, 1: 0x08C8, 65: 0x08E8, 143: 0x0FD8, 144: 0x0139, 255: 0x1FF9,
                             256: 0x0007, 257: 0x0407, 279: 0x0747, 280: 0x0038, 287: 0x0E38}),
    ("length_codes", {0: 0, 1: 0, 2: 0, 3: 0x70040, 4: 0x70020, 10: 0x70008, 11: 0x80048, 12: 0x800C8,
                      19: 0x90058, 115: 0xC0003, 131: 0xD0083, 257: 0xD1E23, 258: 0x800A3}),
    # indexed by distance - 1
    ("distance_codes", {0: 0x005, 1: 0x205, 3: 0x305, 4: 0x086, 5: 0x486, 8: 0x187, 16: 0x048, 255: 0xFFCB,
                        256: 0x02C, 24576: 0x2F2, 32767: 0x7FFEF2}),
    ("crc32_table0", {0: 0xD202EF8D, 1: 0xA505DF1B, 255: 0xFF000000}),
    ("crc32_table1", {0: 0x93DBFD72, 1: 0x8AC0CC33, 255: 0x00FF0000}),
    ("crc32_table2", {0: 0xBE98CBED, 1: 0xBF5AA1DA, 255: 0x0000FF00}),
    ("crc32_table3", {0: 0xDE05060E, 1: 0x66B9616B, 255: 0x000000FF}),
]])
def test_table_rows(tables, table, rows):
    assert {i: tables[table][i] for i in rows} == rows


def test_bit_counts_span_what_the_bounds_assume(tables):
    assert {e & 15 for e in tables["fixed_literal_codes"][:256]} == {8, 9}
    assert max(e >> 16 for e in tables["length_codes"]) == 13
    assert min(e >> 16 for e in tables["length_codes"][3:]) == 7
    assert max(e & 31 for e in tables["distance_codes"]) == 18
    assert all(e >> 23 == 0 for e in tables["distance_codes"])


def run_tokens(probe, tokens):
    """Writes the tokens as one final fixed block; returns what zlib inflates."""
    words = [f"l{t}" if isinstance(t, int) else f"m{t[0]},{t[1]}" for t in tokens]
    return zlib.decompress(bytes.fromhex(probe.ask("tokens " + " ".join(words))), -15)


def expand(tokens):
    out = bytearray()
    for t in tokens:
        if isinstance(t, int):
            out.append(t)
        else:
            length, distance = t
            for _ in range(length):
                out.append(out[-distance])
    return bytes(out)


def test_every_literal_decodes_to_itself(probe):
    tokens = list(range(256))
    assert run_tokens(probe, tokens) == bytes(range(256))


def test_every_length_and_distance_decodes_to_itself(probe):
    # Random history first, so that a wrong length or distance would copy
    # other bytes than the expected ones.
    rng = random.Random(1)
    tokens = [rng.randrange(256) for _ in range(32768)]
    tokens += [(length, 1 + rng.randrange(32768)) for length in range(3, 259)]
    tokens += [(4 + rng.randrange(255), distance) for distance in range(1, 32769)]
    assert run_tokens(probe, tokens) == expand(tokens)
