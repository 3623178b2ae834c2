"""The frozen output of the encoder: a digest of every call's bytes, for each
bundled corpus file, level, format and chunking.

The encoder's output is fixed call by call, so every speed-up must leave these
digests as they are. `python tests/output_digests.py` writes
tests/data/output_digests.json from the installed module; it was run once, on
the encoder before any tuning, and is not meant to be run again unless the
corpus itself changes.
"""
import hashlib
import json
import random
import sys
from pathlib import Path

import kest

DATA = Path(__file__).resolve().parent / "data"
CORPUS = DATA / "corpus"
DIGESTS = DATA / "output_digests.json"

FORMATS = {"gzip": kest.KEST_FMT_GZIP, "zlib": kest.KEST_FMT_ZLIB, "raw": kest.KEST_FMT_DEFLATE}
CHUNKINGS = ["1024", "4096", "65536", "1048576", "random"]


def corpus_files():
    return sorted(p.name for p in CORPUS.iterdir() if p.name != "README.md")


def sizes(name, chunking, n):
    """The call sizes that cut n bytes of the named file."""
    if chunking != "random":
        step = int(chunking)
        return [min(step, n - at) for at in range(0, n, step)] or [0]
    # Empty calls, calls shorter than a hashed word, and calls around the
    # stored-block and window limits, in a mix fixed by the file's name.
    rng = random.Random(f"{name} split")
    out, left = [], n
    while left:
        k = min(left, rng.choice([0, 1, 2, 3, 4, 5, 57, 1000, 4093, 32769, 65535, 65536, 100003]))
        out.append(k)
        left -= k
    return out


def digest(chunk):
    return f"{len(chunk)}:{hashlib.sha256(chunk).hexdigest()[:16]}"


def stream_digests(data, name, fmt, level, chunking):
    """One digest per compress call, then one for the flush."""
    c = kest.compressobj(level, FORMATS[fmt])
    out, at = [], 0
    for k in sizes(name, chunking, len(data)):
        out.append(digest(c.compress(data[at:at + k])))
        at += k
    out.append(digest(c.flush()))
    return out


def cases():
    for name in corpus_files():
        for fmt in FORMATS:
            for level in (0, 1):
                for chunking in CHUNKINGS:
                    yield name, fmt, level, chunking


def key(name, fmt, level, chunking):
    return f"{name} {fmt} {level} {chunking}"


def main():
    table = {}
    for name, fmt, level, chunking in cases():
        data = (CORPUS / name).read_bytes()
        table[key(name, fmt, level, chunking)] = " ".join(stream_digests(data, name, fmt, level, chunking))
    DIGESTS.write_text(json.dumps(table, indent=0, sort_keys=True) + "\n")
    print(f"{len(table)} streams written to {DIGESTS}", file=sys.stderr)


if __name__ == "__main__":
    main()
