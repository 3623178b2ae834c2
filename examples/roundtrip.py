"""Compress a file with kest in all three formats and read each result back
with Python's own decoders.

    python examples/roundtrip.py [FILE]
"""
import gzip
import sys
import time
import zlib

import kest

CHUNK = 1 << 16


def compress(data: bytes, level: int, fmt: int) -> bytes:
    c = kest.compressobj(level, fmt)
    parts = [c.compress(data[i:i + CHUNK]) for i in range(0, len(data), CHUNK)]
    parts.append(c.flush())
    return b"".join(parts)


def main() -> None:
    path = sys.argv[1] if len(sys.argv) > 1 else __file__
    with open(path, "rb") as f:
        data = f.read()
    readers = {
        "gzip": (kest.KEST_FMT_GZIP, gzip.decompress),
        "zlib": (kest.KEST_FMT_ZLIB, zlib.decompress),
        "raw deflate": (kest.KEST_FMT_DEFLATE, lambda d: zlib.decompress(d, -15)),
    }
    print(f"{path}: {len(data):,} bytes")
    for level in (0, 1):
        for name, (fmt, decompress) in readers.items():
            start = time.perf_counter()
            out = compress(data, level, fmt)
            seconds = time.perf_counter() - start
            ok = decompress(out) == data
            speed = len(data) / seconds / 1e6 if seconds else float("inf")
            print(f"  level {level} {name:<11} {len(out):>12,} bytes "
                  f"({len(out) / max(len(data), 1):6.1%})  {speed:8.1f} MB/s  "
                  f"round trip {'ok' if ok else 'FAILED'}")
            if not ok:
                sys.exit(1)


if __name__ == "__main__":
    main()
