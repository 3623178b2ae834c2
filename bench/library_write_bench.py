"""kest_gzip's writer against its yardsticks: throughput by write size,
threads, peak memory, and BGZF beside htslib's bgzip.

    python bench/library_write_bench.py [--size-mb 500] [--memory-mb 128]
                                        [--small-mb 16] [--rounds 3]

Input: the shared corpus beside the clone (else the bundled one),
concatenated and repeated to the size asked for, in a temporary file. Every
output goes to /dev/null. Times are wall-clock (the writer's work is in its
threads); each round runs the contenders of a comparison side by side in a
shuffled order, and a ratio is the median over the rounds of the ratios
within a round, which cancels slow and fast spells of a shared machine.

Comparisons (the goal in brackets):
- 1 MiB writes (threads=1, the default) against kest.compressobj driven
  with 4 MiB chunks, the same data in memory (>= 0.95x); threads=0 too;
- 1 KiB writes, the same way (>= 0.9x);
- 100-byte writes against gzip.GzipFile(compresslevel=1), its fastest
  (>= 2x), on --small-mb of the data;
- threads=4 against threads=1 over the whole --size-mb (>= 3.5x);
- peak memory of writing the file read in 1 MiB pieces, threads 1, 4 and
  8, in a fresh process each: the peak resident set (VmHWM) less the
  resident set once the writer is open (<= 2 segments per thread + 16 MiB);
- BGZF (threads=1, reading the file itself) against `bgzip -l 1 -@ 1`
  (one process per run, file to /dev/null), when bgzip is installed.
The first lines name the CPU and the load average, before and after.
"""
from __future__ import annotations

import argparse
import gc
import gzip
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path
from typing import Callable

import kest
import kest_gzip

sys.path.insert(0, str(Path(__file__).resolve().parent))
from command_bench import cpu_name, make_input as make_repeated  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CORPORA = [ROOT.parent / "shared" / "corpus", ROOT / "tests" / "data" / "corpus"]
MiB = 1 << 20


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def timed(fn: Callable[[], object]) -> float:
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compressobj_run(chunks: list[bytes]) -> Callable[[], None]:
    def run() -> None:
        with open(os.devnull, "wb", buffering=0) as out:
            c = kest.compressobj(1, kest.KEST_FMT_GZIP)
            for chunk in chunks:
                out.write(c.compress(chunk))
            out.write(c.flush())
    return run


def writer_run(chunks: list[bytes] | list[memoryview], threads: int, **kw: object) -> Callable[[], None]:
    def run() -> None:
        with open(os.devnull, "wb", buffering=0) as out:
            with kest_gzip.GzipWriter(out, threads=threads, mtime=0, **kw) as w:  # type: ignore[arg-type]
                for chunk in chunks:
                    w.write(chunk)
    return run


def gzipfile_run(chunks: list[bytes]) -> Callable[[], None]:
    def run() -> None:
        with open(os.devnull, "wb", buffering=0) as out:
            with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=1, mtime=0) as w:
                for chunk in chunks:
                    w.write(chunk)
    return run


def compare(name: str, contenders: dict[str, Callable[[], object]], rounds: int, size: int,
            pairs: list[tuple[str, str, str]]) -> list[str]:
    """Runs the contenders side by side for the rounds; the best MB/s of
    each and the median of each pair's in-round ratios (a over b, faster
    is higher)."""
    times: dict[str, list[float]] = {k: [] for k in contenders}
    for _ in range(rounds):
        order = list(contenders)
        random.shuffle(order)
        for k in order:
            times[k].append(timed(contenders[k]))
    lines = [f"{name} ({size / 1e6:.0f} MB, {rounds} rounds)"]
    for k, ts in times.items():
        lines.append(f"  {k:<44} {size / min(ts) / 1e6:8.0f} MB/s")
    for a, b, goal in pairs:
        ratio = statistics.median(tb / ta for ta, tb in zip(times[a], times[b]))
        lines.append(f"  ratio {a} / {b}: {ratio:.2f} (goal {goal})")
    return lines


MEMORY_SCRIPT = """
import os, sys
import kest_gzip
path, threads, bgzf = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key))
with open(path, "rb", buffering=0) as src, open(os.devnull, "wb") as out:
    w = kest_gzip.GzipWriter(out, threads=threads, bgzf=bgzf, mtime=0)
    w.write(src.read(1 << 20))
    before = status("VmRSS")
    while piece := src.read(1 << 20):
        w.write(piece)
    w.close()
# The peak of this process's own memory (ru_maxrss would count the parent's
# from before the exec).
print(status("VmHWM") - before)
"""


def memory(path: Path, threads: int, bgzf: bool = False) -> float:
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(MEMORY_SCRIPT), str(path), str(threads),
                        "1" if bgzf else "0"], capture_output=True, text=True, check=True)
    return int(r.stdout) / 1024


def bgzf_writer(path: Path) -> Callable[[], None]:
    def run() -> None:
        with open(path, "rb", buffering=0) as src, open(os.devnull, "wb", buffering=0) as out:
            with kest_gzip.GzipWriter(out, bgzf=True, threads=1) as w:
                while piece := src.read(MiB):
                    w.write(piece)
    return run


def bgzip_run(path: Path) -> Callable[[], None]:
    def run() -> None:
        with open(os.devnull, "wb") as out:
            subprocess.run(["bgzip", "-l", "1", "-@", "1", "-c", str(path)], stdout=out, check=True)
    return run


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-mb", type=int, default=500)
    ap.add_argument("--memory-mb", type=int, default=128, help="the in-memory data of the write-size runs")
    ap.add_argument("--small-mb", type=int, default=16, help="the data of the 100-byte writes")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    print(f"CPU: {cpu_name()}, {os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} usable; "
          f"Python {sys.version.split()[0]}")
    print(f"load average at start: {load()}")
    with tempfile.TemporaryDirectory() as tmp:
        path, _ = make_repeated(Path(tmp), args.size_mb * 1000000, next(c for c in CORPORA if c.is_dir()))
        with open(path, "rb") as f:
            data = f.read(args.memory_mb * 1000000)
        view = memoryview(data)
        by4m = [bytes(view[i:i + 4 * MiB]) for i in range(0, len(data), 4 * MiB)]
        by1m = [bytes(view[i:i + MiB]) for i in range(0, len(data), MiB)]
        lines = compare("1 MiB writes", {
            "compressobj, 4 MiB chunks": compressobj_run(by4m),
            "GzipWriter threads=1, 1 MiB writes": writer_run(by1m, 1),
            "GzipWriter threads=0, 1 MiB writes": writer_run(by1m, 0),
        }, args.rounds, len(data), [("GzipWriter threads=1, 1 MiB writes", "compressobj, 4 MiB chunks", ">= 0.95"),
                                    ("GzipWriter threads=0, 1 MiB writes", "compressobj, 4 MiB chunks", "-")])
        del by1m
        by1k = [bytes(view[i:i + 1024]) for i in range(0, len(data), 1024)]
        lines += compare("1 KiB writes", {
            "compressobj, 4 MiB chunks": compressobj_run(by4m),
            "GzipWriter threads=1, 1 KiB writes": writer_run(by1k, 1),
            "GzipWriter threads=0, 1 KiB writes": writer_run(by1k, 0),
        }, args.rounds, len(data), [("GzipWriter threads=1, 1 KiB writes", "compressobj, 4 MiB chunks", ">= 0.9"),
                                    ("GzipWriter threads=0, 1 KiB writes", "compressobj, 4 MiB chunks", "-")])
        del by1k, by4m
        small = view[:args.small_mb * 1000000]
        by100 = [bytes(small[i:i + 100]) for i in range(0, len(small), 100)]
        lines += compare("100-byte writes", {
            "gzip.GzipFile compresslevel=1": gzipfile_run(by100),
            "GzipWriter threads=1": writer_run(by100, 1),
        }, args.rounds, len(small), [("GzipWriter threads=1", "gzip.GzipFile compresslevel=1", ">= 2")])
        del by100, small, view, data
        with open(path, "rb") as f:
            whole = f.read()
        wv = memoryview(whole)
        by4w = [wv[i:i + 4 * MiB] for i in range(0, len(whole), 4 * MiB)]
        lines += compare("threads", {
            "GzipWriter threads=1": writer_run(by4w, 1),
            "GzipWriter threads=4": writer_run(by4w, 4),
            "GzipWriter threads=8": writer_run(by4w, 8),
        }, args.rounds, len(whole), [("GzipWriter threads=4", "GzipWriter threads=1", ">= 3.5"),
                                     ("GzipWriter threads=8", "GzipWriter threads=1", "-")])
        del by4w, wv, whole
        seg = kest_gzip.SEGMENT_SIZE / MiB
        lines.append("peak memory while writing (growth of the peak resident set, file read in 1 MiB pieces)")
        for threads in (1, 4, 8):
            mib = memory(path, threads)
            limit = 2 * threads * seg + 16
            lines.append(f"  threads={threads}: {mib:.1f} MiB (goal <= {limit:.0f} MiB: 2 segments per thread + 16)")
        lines.append(f"  BGZF threads=4: {memory(path, 4, bgzf=True):.1f} MiB")
        if shutil.which("bgzip"):
            size = path.stat().st_size
            out = Path(tmp) / "k.gz"
            with kest_gzip.open(out, "wb", bgzf=True) as w, open(path, "rb") as src:
                shutil.copyfileobj(src, w, MiB)
            theirs = subprocess.run(["bgzip", "-l", "1", "-@", "1", "-c", str(path)], capture_output=True,
                                    check=True).stdout
            lines += compare("BGZF, file to /dev/null", {
                "kest_gzip bgzf=True threads=1": bgzf_writer(path),
                "bgzip -l 1 -@ 1": bgzip_run(path),
            }, args.rounds, size, [("kest_gzip bgzf=True threads=1", "bgzip -l 1 -@ 1", "report")])
            lines.append(f"  out/in: kest_gzip {out.stat().st_size / size:.3f}, bgzip -l 1 {len(theirs) / size:.3f}")
        else:
            lines.append("BGZF: no bgzip command (Debian package tabix): skipped")
    print("\n".join(lines))
    print(f"load average at end: {load()}")


if __name__ == "__main__":
    main()
