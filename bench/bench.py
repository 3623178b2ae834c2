"""Throughput and ratio of kest against the deflate compressors that Python
can call, measured in one run on the same chunks.

    python bench/bench.py [--chunk 65536] [--repeat 5] [--format raw|zlib|gzip] [FILE ...]

By default the input is every file of ../shared/corpus. Each file is cut
into chunks of --chunk bytes; a compressor gets one stream per file and one
call per chunk. The figure is the best of --repeat runs over all files, in MB
of input per second, and the ratio is output/input. Peers that are not
installed are skipped (pip install isal zlib-ng deflate).
"""
import argparse
import time
import zlib
from pathlib import Path

import kest

CORPUS = Path(__file__).resolve().parent.parent.parent / "shared" / "corpus"
WBITS = {"raw": -15, "zlib": 15, "gzip": 31}


def kest_stream(level, fmt):
    code = {"raw": kest.KEST_FMT_DEFLATE, "zlib": kest.KEST_FMT_ZLIB, "gzip": kest.KEST_FMT_GZIP}[fmt]

    def run(chunks):
        c = kest.compressobj(level, code)
        out = [c.compress(x) for x in chunks]
        out.append(c.flush())
        return out
    return run


def zlib_like(module, level, fmt):
    def run(chunks):
        c = module.compressobj(level, zlib.DEFLATED, WBITS[fmt])
        out = [c.compress(x) for x in chunks]
        out.append(c.flush())
        return out
    return run


def compressors(fmt):
    yield "kest level 1", kest_stream(1, fmt)
    yield "kest level 0", kest_stream(0, fmt)
    yield "zlib level 1", zlib_like(zlib, 1, fmt)
    try:
        from zlib_ng import zlib_ng
        yield "zlib-ng level 1", zlib_like(zlib_ng, 1, fmt)
    except ImportError:
        pass
    try:
        from isal import isal_zlib
        yield "isal level 0", zlib_like(isal_zlib, 0, fmt)
        yield "isal level 1", zlib_like(isal_zlib, 1, fmt)
    except ImportError:
        pass
    try:
        import deflate
        one_shot = {"raw": deflate.deflate_compress, "zlib": deflate.zlib_compress,
                    "gzip": deflate.gzip_compress}[fmt]
        # One independent stream per chunk: the concatenation is not one
        # stream, but the work per chunk is comparable.
        yield "libdeflate level 1, one-shot per chunk", lambda chunks: [one_shot(x, 1) for x in chunks]
    except ImportError:
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*", type=Path)
    ap.add_argument("--chunk", type=int, default=65536)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--format", choices=WBITS, default="raw")
    args = ap.parse_args()
    files = args.files or sorted(p for p in CORPUS.iterdir() if p.name != "README.md")
    inputs = []
    for path in files:
        data = path.read_bytes()
        inputs.append((data, [data[i:i + args.chunk] for i in range(0, len(data), args.chunk)]))
    total = sum(len(d) for d, _ in inputs)
    print(f"{len(files)} files, {total / 1e6:.1f} MB, chunks of {args.chunk} bytes, format {args.format}, "
          f"best of {args.repeat}")
    print(f"{'compressor':<40} {'MB/s':>9} {'ratio':>7} {'vs kest 1':>9}")
    base = None
    for name, run in compressors(args.format):
        best, size = float("inf"), 0
        for _ in range(args.repeat):
            start = time.perf_counter()
            outs = [run(chunks) for _, chunks in inputs]
            best = min(best, time.perf_counter() - start)
        size = sum(len(x) for out in outs for x in out)
        if not name.startswith("libdeflate"):
            for (data, _), out in zip(inputs, outs):
                assert zlib.decompress(b"".join(out), WBITS[args.format]) == data, name
        speed = total / best / 1e6
        base = base or speed
        print(f"{name:<40} {speed:9.1f} {size / total:7.3f} {speed / base:9.2f}")


if __name__ == "__main__":
    main()
