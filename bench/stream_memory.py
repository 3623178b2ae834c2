"""Resident memory that a live stream holds after one call, for kest and
the streaming peers that are installed, by the size of that call.

    python bench/stream_memory.py [FILE ...] [--sizes 65536,67108864]
                                  [--streams 2000,16] [--format raw|zlib|gzip]

For each compressor and call size a fresh interpreter makes one stream and
gives it one call (so that first-use costs are not counted), then makes
--streams more, gives each one call of the same chunk, drops the output and
keeps the stream alive. The figure is the growth of the resident set over
those streams divided by their number: what each stream holds once its call
has returned. The chunk is the files given (else ../shared/corpus beside
the clone, else the test corpus) joined and repeated to the size.
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHARED_CORPUS = ROOT.parent / "shared" / "corpus"
BUNDLED_CORPUS = ROOT / "tests" / "data" / "corpus"

CHILD = r"""
import gc, json, sys, zlib
name, fmt, size, n, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
blob = open(path, "rb").read()
chunk = (blob * (size // len(blob) + 1))[:size]
del blob
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
kind, level = name.rsplit(" ", 1)
level = int(level)
wbits = {"raw": -15, "zlib": 15, "gzip": 31}[fmt]
if kind == "kest":
    import kest
    code = {"raw": kest.KEST_FMT_DEFLATE, "zlib": kest.KEST_FMT_ZLIB, "gzip": kest.KEST_FMT_GZIP}[fmt]
    make = lambda: kest.compressobj(level, code)
else:
    module = {"zlib": lambda: zlib, "zlib-ng": lambda: __import__("zlib_ng.zlib_ng").zlib_ng,
              "ISA-L": lambda: __import__("isal.isal_zlib").isal_zlib}[kind]()
    make = lambda: module.compressobj(level, zlib.DEFLATED, wbits)
warm = make()
warm.compress(chunk)
gc.collect()
before = rss()
live = []
for _ in range(n):
    c = make()
    c.compress(chunk)
    live.append(c)
gc.collect()
print(json.dumps((rss() - before) / n))
"""

PEERS = [("zlib 1", None), ("zlib-ng 1", "zlib_ng"), ("ISA-L 0", "isal"), ("ISA-L 1", "isal")]


def installed(module):
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def human(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1024 else f"{size} B"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*", type=Path)
    ap.add_argument("--sizes", default="65536,67108864", help="call sizes, comma-separated")
    ap.add_argument("--streams", default="2000,16", help="live streams for each size, comma-separated")
    ap.add_argument("--format", choices=["raw", "zlib", "gzip"], default="raw")
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(",")]
    streams = [int(x) for x in args.streams.split(",")]
    streams += [streams[-1]] * (len(sizes) - len(streams))

    if args.files:
        paths = args.files
    else:
        corpus = SHARED_CORPUS if SHARED_CORPUS.is_dir() else BUNDLED_CORPUS
        paths = sorted(p for p in corpus.iterdir() if p.is_file() and p.name != "README.md")
    names = ["kest 1", "kest 0"] + [name for name, module in PEERS if module is None or installed(module)]
    path = Path(os.environ.get("TMPDIR", "/tmp")) / f"kest-stream-memory-{os.getpid()}.bin"
    path.write_bytes(b"".join(p.read_bytes() for p in paths) or b"\0")
    try:
        print(f"resident memory per live stream ({args.format}), after one call; "
              f"Python {sys.version.split()[0]}")
        print(f"  {'compressor':<12}" + "".join(f"{human(s) + f' x{n}':>32}" for s, n in zip(sizes, streams)))
        figures = {}
        for name in names:
            for size, n in zip(sizes, streams):
                done = subprocess.run([sys.executable, "-c", CHILD, name, args.format, str(size), str(n), str(path)],
                                      capture_output=True, text=True)
                figures[(name, size)] = json.loads(done.stdout) if done.returncode == 0 else None
        for name in names:
            cells = []
            for size in sizes:
                v, base = figures[(name, size)], figures.get(("zlib 1", size))
                rel = f" ({v / base:.2f}x zlib)" if v is not None and base else ""
                cells.append("failed" if v is None else f"{v / 1024:.1f} KiB{rel}")
            print(f"  {name:<12}" + "".join(f"{c:>32}" for c in cells))
    finally:
        path.unlink()


if __name__ == "__main__":
    main()
