"""Resident memory that a live stream holds after one call, for kest and
the streaming peers that are installed, by the size of that call.

    python bench/stream_memory.py [FILE ...] [--sizes 65536,67108864]
                                  [--streams 2000,16]

For each call size, the memory table of bench/bench.py: each compressor in a
fresh interpreter makes one stream and gives it one call (so that first-use
costs are not counted), then makes --streams more raw deflate streams, gives
each one call of the same chunk, drops the output and keeps the stream
alive; the figure is the growth of the resident set divided by the number
of streams. The chunk is the files given (else ../shared/corpus beside the
clone, else the test corpus) joined and repeated to the size.
"""
import argparse
import sys
from pathlib import Path

from bench import BUNDLED_CORPUS, SHARED_CORPUS, human, load_peers, memory


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*", type=Path)
    ap.add_argument("--sizes", default="65536,67108864", help="call sizes, comma-separated")
    ap.add_argument("--streams", default="2000,16", help="live streams for each size, comma-separated")
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(",")]
    streams = [int(x) for x in args.streams.split(",")]
    streams += [streams[-1]] * (len(sizes) - len(streams))

    if args.files:
        paths = args.files
    else:
        corpus = SHARED_CORPUS if SHARED_CORPUS.is_dir() else BUNDLED_CORPUS
        paths = sorted(p for p in corpus.iterdir() if p.is_file() and p.name != "README.md")
    blob = b"".join(p.read_bytes() for p in paths) or b"\0"
    peers, notes = load_peers()
    names = [n for n in ("kest 1", "kest 0", "zlib 1", "zlib-ng 1", "ISA-L 0", "ISA-L 1")
             if n.split()[0] in ("kest", "zlib") or {"zlib-ng": "zlib_ng", "ISA-L": "isal"}[n.split()[0]] in peers]
    per = {}
    for size, n in zip(sizes, streams):
        per[size] = memory(names, (blob * (size // len(blob) + 1))[:size], n)

    print(f"resident memory per live stream (raw deflate) after one call; Python {sys.version.split()[0]}")
    for note in notes:
        print(note)
    print(f"  {'compressor':<12}" + "".join(f"{human(s) + f' calls, {n} streams':>32}" for s, n in zip(sizes, streams)))
    for name in names:
        cells = []
        for size in sizes:
            v, base = per[size][name], per[size].get("zlib 1")
            rel = f" ({v / base:.2f} x zlib 1)" if v is not None and base else ""
            cells.append("failed" if v is None else f"{v / 1024:.1f} KiB{rel}")
        print(f"  {name:<12}" + "".join(f"{c:>32}" for c in cells))


if __name__ == "__main__":
    main()
