"""kest_gzip's reading side: random access and threads with an index.

    python bench/library_read_bench.py [--size BYTES] [--trials N] [--dir DIR]
                                       [--threads 4] [--keep]

Makes a file of --size bytes (1 GB by default: the shared corpus beside the
clone, else the tests' corpus, repeated) as the kest command writes it
(header, 4 MiB segments compressed in a thread pool, trailer) with its GZIDX
index, in --dir (a temporary directory by default), then measures, in one
process and side by side:

- the median time to inflate one segment alone with Python's zlib (the
  floor for a random read: the segment holding the offset must be
  inflated), over --trials random segments;
- with the index, one seek plus a 1 KiB read at a random offset, with a
  reader kept open (so the time is that of the seek, not of opening);
  median over --trials offsets, and its ratio to the segment's time;
- the same without the index, each from a newly opened reader (it reads
  everything up to the offset), over 3 offsets: seconds;
- a whole read (read1 until the end, each chunk dropped) with the index,
  threads=1 against threads=N, best of 3 each, interleaved.

- peers on the same file, where installed: Python's gzip, python-isal's
  igzip and zlib-ng's gzip_ng reading it whole (one thread each), and
  indexed_gzip and rapidgzip with the same GZIDX index imported (a seek
  plus a 1 KiB read, median over --trials; rapidgzip also reading it whole
  with --threads threads);
- decompress() of a file of 771 gzip members against one member of the
  same data, and Python's gzip.decompress() of both (best of 3).

Times are wall-clock (the threads figure needs it). The machine is shared:
read the ratios, which compare runs made side by side in the same process.
"""
from __future__ import annotations

import argparse
import gzip
import os
import random
import statistics
import sys
import tempfile
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

from kest_gzip import gzidx
from kest_gzip.index import Index
from kest_gzip.reader import GzipReader, decompress
from kest_gzip.segments import SEGMENT_SIZE, Segment, compress_segment, crc32_combine, gzip_header, gzip_trailer

sys.path.insert(0, str(Path(__file__).resolve().parent))
from command_bench import cpu_name  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def corpus() -> bytes:
    shared = ROOT.parent / "shared" / "corpus"
    folder = shared if shared.is_dir() else ROOT / "tests" / "data" / "corpus"
    return b"".join(p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file() and p.name != "README.md")


def make_file(path: Path, size: int) -> Index:
    """Writes size bytes of the corpus, repeated, as one kest member; its
    index of segment starts."""
    base = corpus()
    reps = -(-SEGMENT_SIZE * 2 // len(base)) + 1
    pool_data = base * reps

    def segment(i: int) -> Segment:
        start = i * SEGMENT_SIZE
        n = min(SEGMENT_SIZE, size - start)
        at = start % len(base)
        s = compress_segment(pool_data[at:at + n], last=start + n >= size)
        return s

    count = -(-size // SEGMENT_SIZE)
    head = gzip_header()
    points = []
    pos, crc = len(head), 0
    with open(path, "wb") as f, ThreadPoolExecutor(os.cpu_count()) as pool:
        f.write(head)
        for i, s in enumerate(pool.map(segment, range(count))):
            points.append((pos, i * SEGMENT_SIZE))
            f.write(s.data)
            pos += len(s.data)
            crc = crc32_combine(crc, s.crc, s.size)
        f.write(gzip_trailer(crc, size))
        pos += 8
    return Index(pos, size, tuple(points))


def _whole(f: Any) -> float:
    t = time.perf_counter()
    while f.read(1 << 20):
        pass
    return time.perf_counter() - t


def _seeks(f: Any, size: int, trials: int, rng: random.Random) -> float:
    times = []
    for _ in range(trials):
        o = rng.randrange(size - 1024)
        t = time.perf_counter()
        f.seek(o)
        f.read(1024)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def peers(path: Path, index_path: Path, index: Index, trials: int, threads: int, rng: random.Random) -> None:
    """The same file read by other projects' readers."""
    size = index.uncompressed_size
    openers = [("Python gzip", gzip.open)]
    try:
        from isal import igzip
        openers.append(("python-isal igzip", igzip.open))
    except ImportError:
        print("python-isal not installed: skipped")
    try:
        from zlib_ng import gzip_ng
        openers.append(("zlib-ng gzip_ng", gzip_ng.open))
    except ImportError:
        print("zlib-ng not installed: skipped")
    for name, op in openers:
        with op(path, "rb") as f:
            print(f"{name}, whole read: {size / _whole(f) / 1e6:.0f} MB/s")
    try:
        import indexed_gzip
        with indexed_gzip.IndexedGzipFile(str(path)) as f:
            f.import_index(str(index_path))
            print(f"indexed_gzip with the index: seek + 1 KiB read median {_seeks(f, size, trials, rng) * 1e3:.1f} ms")
    except ImportError:
        print("indexed_gzip not installed: skipped")
    try:
        import rapidgzip
        with rapidgzip.RapidgzipFile(str(path), parallelization=threads) as f, open(index_path, "rb") as ix:
            f.import_index(ix)
            print(f"rapidgzip with the index: seek + 1 KiB read median {_seeks(f, size, trials, rng) * 1e3:.1f} ms")
            f.seek(0)
            print(f"rapidgzip with the index, {threads} threads, whole read: {size / _whole(f) / 1e6:.0f} MB/s")
    except ImportError:
        print("rapidgzip not installed: skipped")


def members(count: int = 771, size: int = 50 << 20) -> None:
    """Many members against one: both readers, best of 3."""
    data = (corpus() * (size // len(corpus()) + 1))[:size]
    piece = -(-size // count)
    many = b"".join(gzip.compress(data[i:i + piece], 1, mtime=0) for i in range(0, size, piece))
    one = gzip.compress(data, 1, mtime=0)
    best = {}
    for name, fn in (("kest_gzip.decompress", decompress), ("gzip.decompress", gzip.decompress)):
        for label, gz in (("1", one), (str(count), many)):
            times = []
            for _ in range(3):
                t = time.perf_counter()
                assert len(fn(gz)) == size
                times.append(time.perf_counter() - t)
            best[name, label] = min(times)
        print(f"{name}: {size >> 20} MiB in {count} members {best[name, str(count)]:.2f} s, "
              f"in one member {best[name, '1']:.2f} s")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=int, default=10**9)
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--dir", type=Path)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    work = Path(args.dir or tempfile.mkdtemp(prefix="kest-read-bench-"))
    path = work / "big.gz"
    t = time.perf_counter()
    index = make_file(path, args.size)
    (work / "big.gz.gzidx").write_bytes(gzidx.dumps(index))
    print(f"{cpu_name()}, {os.cpu_count()} CPUs; Python {sys.version.split()[0]}")
    print(f"file: {args.size / 1e9:.2f} GB in, {index.compressed_size / 1e9:.2f} GB out, "
          f"{len(index.points)} segments, index {len(gzidx.dumps(index))} bytes (made in {time.perf_counter() - t:.1f} s)")
    rng = random.Random(1)
    bounds = index.points + ((index.compressed_size - 8, index.uncompressed_size),)
    try:
        # One segment inflated alone.
        seg_times = []
        with open(path, "rb") as f:
            for _ in range(args.trials):
                i = rng.randrange(len(index.points) - 1)
                (c0, _), (c1, _) = bounds[i], bounds[i + 1]
                f.seek(c0)
                data = f.read(c1 - c0)
                t = time.perf_counter()
                zlib.decompressobj(-15).decompress(data)
                seg_times.append(time.perf_counter() - t)
        seg = statistics.median(seg_times)

        seek_times = []
        with GzipReader(path) as r:
            for _ in range(args.trials):
                o = rng.randrange(index.uncompressed_size - 1024)
                t = time.perf_counter()
                r.seek(o)
                r.read(1024)
                seek_times.append(time.perf_counter() - t)
        with_index = statistics.median(seek_times)
        print(f"one segment inflated alone (zlib): median {seg * 1e3:.1f} ms over {args.trials}")
        print(f"seek + 1 KiB read with the index:  median {with_index * 1e3:.1f} ms = "
              f"{with_index / seg:.2f}x one segment")

        plain_times = []
        for _ in range(3):
            o = rng.randrange(index.uncompressed_size - 1024)
            with GzipReader(path, index=False) as r:
                t = time.perf_counter()
                r.seek(o)
                r.read(1024)
                plain_times.append(time.perf_counter() - t)
        print(f"seek + 1 KiB read without an index: median {statistics.median(plain_times):.2f} s over 3 "
              f"({statistics.median(plain_times) / with_index:.0f}x with the index)")

        whole: dict[int, list[float]] = {1: [], args.threads: []}
        for _ in range(3):
            for n in whole:
                with GzipReader(path, threads=n) as r:
                    t = time.perf_counter()
                    while r.read1():
                        pass
                    whole[n].append(time.perf_counter() - t)
        one, many = min(whole[1]), min(whole[args.threads])
        print(f"whole read with the index: threads=1 {args.size / one / 1e6:.0f} MB/s, "
              f"threads={args.threads} {args.size / many / 1e6:.0f} MB/s = {one / many:.2f}x")
        peers(path, work / "big.gz.gzidx", index, args.trials, args.threads, rng)
        members()
    finally:
        if not args.keep:
            for p in (path, work / "big.gz.gzidx"):
                p.unlink(missing_ok=True)
            if args.dir is None:
                work.rmdir()


if __name__ == "__main__":
    main()
