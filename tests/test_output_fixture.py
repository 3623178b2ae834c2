"""Every call's output is frozen: the bytes of each compress and flush call,
for every bundled corpus file, level, format and chunking, against stored
digests, so that a change to the encoder that alters a single output byte
of any call fails here, whatever it was meant to speed up."""
import json

import pytest

from output_digests import CORPUS, DIGESTS, cases, key, stream_digests

FROZEN = json.loads(DIGESTS.read_text())


def test_the_fixture_covers_every_case():
    assert sorted(FROZEN) == sorted(key(*c) for c in cases())


@pytest.mark.parametrize("name,fmt,level,chunking", [pytest.param(*c, id=key(*c).replace(" ", "-")) for c in cases()])
def test_every_call_writes_the_frozen_bytes(name, fmt, level, chunking):
    got = stream_digests((CORPUS / name).read_bytes(), name, fmt, level, chunking)
    want = FROZEN[key(name, fmt, level, chunking)].split()
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got, want)):
        what = "the flush" if i == len(want) - 1 else f"call {i}"
        assert g == w, f"{what} wrote other bytes (length:digest {g}, frozen {w})"
