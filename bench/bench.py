"""kest against the deflate compressors that Python can call: speed, ratio
and memory per live stream, measured in one process, in interleaved rounds.

    python bench/bench.py [FILE ...] [--chunks 1024,4096,16384,65536,1048576]
                          [--rounds 5] [--png PATH] [--streams 10000]
                          [--per-file] [--no-memory] [--limit BYTES] [--markdown]
                          [--clock cpu|wall] [--only NAME,...]

Input: the files given, else ../shared/corpus beside the clone when it is
there, else the corpus bundled with the tests (tests/data/corpus); the first
line says which. Each file is cut into chunks of each size; a streaming
compressor gets one stream per file and one call per chunk, then its flush.

Contenders: kest at levels 1 and 0 in all three formats; Python's zlib at 1
and 6; zlib-ng (`zlib_ng`) at 1; ISA-L (`isal.isal_zlib`) at 0 and 1;
libdeflate (`deflate`) at 1, which cannot stream, so it compresses every
chunk as a stream of its own (its output is not one stream, but the work
per chunk is comparable); and `bytearray(chunk)`, a plain copy of the same
chunks, as the floor. Each piece of output is dropped as it comes, as a
program that writes it out would drop it. A peer that is not installed is skipped with a note
(pip install zlib-ng isal deflate, or pip install ".[bench]").

Every round runs, for every chunk size and file, every contender once in a
row, in an order shuffled afresh; a file's figure is the best of the rounds,
and the corpus's is the sum of its files'. Time is the thread's CPU time
(--clock cpu, the default): on an idle machine the same as the wall clock
(--clock wall), on a shared one without the time that other processes take.
The garbage collector is off while timing. An untimed pass first reads every contender's output back
with zlib.

Output: for each chunk size and format, MB of input per second, output/input
and the ratio to the fastest peer (the fastest contender that is neither
kest nor the copy), summed over the files; with --per-file also per file.
Then kest's speed over each peer's and over the copy, and its formats' over
raw deflate, each the median over the rounds of the ratio of two runs made
side by side in the same round (which cancels slow and fast spells of a
shared machine), for the sum of the files and the worst file, beside the
least ratio kest is built to reach and whether this run reaches it. With
--png PATH, a plot of speed against ratio (one point per compressor and chunk
size, raw deflate, storing in a panel of its own; needs matplotlib); and the
resident memory of a live stream: --streams objects,
each after one 64 KiB call, in a fresh subprocess per compressor, measured
as the growth of the resident set divided by the number of objects.
"""
import argparse
import gc
import json
import os
import random
import subprocess
import sys
import time
import zlib
from pathlib import Path

import kest
import stream_memory  # beside this file: one stream's resident memory, measured in a child

ROOT = Path(__file__).resolve().parent.parent
SHARED_CORPUS = ROOT.parent / "shared" / "corpus"
BUNDLED_CORPUS = ROOT / "tests" / "data" / "corpus"
FORMATS = ["raw", "zlib", "gzip"]
WBITS = {"raw": -15, "zlib": 15, "gzip": 31}
KEST_FORMAT = {"raw": kest.KEST_FMT_DEFLATE, "zlib": kest.KEST_FMT_ZLIB, "gzip": kest.KEST_FMT_GZIP}
COPY = "bytearray(chunk)"


class Contender:
    """One compressor in one format. keep(chunks) compresses one file's
    chunks and returns the pieces of output; count(chunks) does the same
    work, drops each piece as it comes (as a program that writes it out
    would) and returns the bytes written. kind is "kest", "peer" or "copy";
    streams says whether the pieces join into one stream."""

    def __init__(self, name, fmt, kind, runs, streams=True):
        self.name, self.fmt, self.kind, self.streams = name, fmt, kind, streams
        self.keep, self.count = runs


def streaming(make):
    def keep(chunks):
        c = make()
        out = [c.compress(x) for x in chunks]
        out.append(c.flush())
        return out

    def count(chunks):
        c = make()
        compress, n = c.compress, 0
        for x in chunks:
            n += len(compress(x))
        return n + len(c.flush())
    return keep, count


def per_chunk(f):
    def keep(chunks):
        return [f(x) for x in chunks]

    def count(chunks):
        n = 0
        for x in chunks:
            n += len(f(x))
        return n
    return keep, count


def load_peers():
    """The peer modules that are installed, and notes on those that are not."""
    peers, notes = {}, []
    for key, what, imp in [("zlib_ng", "zlib-ng (pip install zlib-ng)", lambda: __import__("zlib_ng.zlib_ng").zlib_ng),
                           ("isal", "ISA-L (pip install isal)", lambda: __import__("isal.isal_zlib").isal_zlib),
                           ("deflate", "libdeflate (pip install deflate)", lambda: __import__("deflate"))]:
        try:
            peers[key] = imp()
        except ImportError:
            notes.append(f"skipped {what}: not installed")
    return peers, notes


def contenders(peers):
    out = []
    for fmt in FORMATS:
        for level in (1, 0):
            out.append(Contender(f"kest {level}", fmt, "kest",
                                 streaming(lambda level=level, fmt=fmt: kest.compressobj(level, KEST_FORMAT[fmt]))))
        zlib_like = [("zlib", zlib, (1, 6))]
        if "zlib_ng" in peers:
            zlib_like.append(("zlib-ng", peers["zlib_ng"], (1,)))
        if "isal" in peers:
            zlib_like.append(("ISA-L", peers["isal"], (0, 1)))
        for name, module, levels in zlib_like:
            for level in levels:
                out.append(Contender(f"{name} {level}", fmt, "peer", streaming(
                    lambda module=module, level=level, fmt=fmt: module.compressobj(level, zlib.DEFLATED, WBITS[fmt]))))
        if "deflate" in peers:
            d = peers["deflate"]
            one_shot = {"raw": d.deflate_compress, "zlib": d.zlib_compress, "gzip": d.gzip_compress}[fmt]
            out.append(Contender("libdeflate 1 (one-shot)", fmt, "peer",
                                 per_chunk(lambda x, f=one_shot: f(x, 1)), streams=False))
    out.append(Contender(COPY, "raw", "copy", per_chunk(bytearray), streams=False))
    return out


def read_back(c, data, out):
    if c.kind == "copy":
        ok = b"".join(out) == data
    elif c.streams:
        ok = zlib.decompress(b"".join(out), WBITS[c.fmt]) == data
    else:
        ok = b"".join(zlib.decompress(x, WBITS[c.fmt]) for x in out) == data
    if not ok:
        sys.exit(f"{c.name} ({c.fmt}) did not give back its input")


def measure(files, chunk_sizes, rounds, cs, clock):
    """best[(chunk, name, fmt)] = best seconds of each file; sizes[...] =
    bytes written for each file. An untimed first pass reads every output
    back."""
    inputs = {size: [[data[i:i + size] for i in range(0, len(data), size)] or [b""] for _, data in files]
              for size in chunk_sizes}
    for size in chunk_sizes:
        for c in cs:
            for (_, data), chunks in zip(files, inputs[size]):
                read_back(c, data, c.keep(chunks))
    best, sizes, every = {}, {}, {}
    shuffle = random.Random(1)
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            for size in chunk_sizes:
                for i, chunks in enumerate(inputs[size]):
                    # Every contender on the same file in a row, in an order
                    # shuffled afresh: they meet the same conditions, none
                    # always runs first or last, and none always follows the
                    # same other (one may leave the core slower or its caches
                    # colder for the next).
                    order = list(cs)
                    shuffle.shuffle(order)
                    for c in order:
                        k = (size, c.name, c.fmt)
                        t = clock()
                        n = c.count(chunks)
                        t = clock() - t
                        times = best.setdefault(k, [float("inf")] * len(files))
                        times[i] = min(times[i], t)
                        every.setdefault(k, [[0.0] * len(files) for _ in range(rounds)])[r][i] = t
                        sizes.setdefault(k, [0] * len(files))[i] = n
    finally:
        gc.enable()
    return best, sizes, every




def memory(names, chunk, streams):
    """Resident bytes per live stream, each compressor in its own process."""
    path = Path(os.environ.get("TMPDIR", "/tmp")) / f"kest-bench-{os.getpid()}.bin"
    path.write_bytes(chunk)
    try:
        out = {}
        for name in names:
            done = subprocess.run([sys.executable, "-c", stream_memory.CHILD, name, "raw", str(len(chunk)),
                                   str(streams), str(path)], capture_output=True, text=True)
            out[name] = json.loads(done.stdout) if done.returncode == 0 else None
        return out
    finally:
        path.unlink()


class Target:
    """A ratio of two contenders' speeds (a over b, as "name/format"), and
    the least it is meant to reach: `least` on the sum of the files and
    `least_each` for every file, at the chunk sizes from `start` to `stop`
    (all when None); a row with least None is shown for comparison only."""

    def __init__(self, a, b, label, least=None, least_each=None, start=None, stop=None, each_start=None):
        self.a, self.b, self.label = a, b, label
        self.least, self.least_each = least, least_each
        self.start, self.stop, self.each_start = start, stop, each_start

    def misses(self, size, whole, worst):
        if self.least is None or (self.start and size < self.start) or (self.stop and size > self.stop):
            return []
        if whole < self.least or (self.least_each is not None and size >= (self.each_start or 0)
                                  and worst < self.least_each):
            return [human(size)]
        return []

    def stated(self):
        where = ""
        if self.start or self.stop:
            where = f" from {human(self.start or 0)} to {human(self.stop)}" if self.stop else \
                f" from {human(self.start)}"
        each = f", each file {self.least_each:.2f} from {human(self.each_start)}" if self.least_each else ""
        return f"{self.least:.2f}{where}{each}"


TARGETS = [
    Target("kest 1/raw", "ISA-L 0/raw", "level 1 raw / ISA-L 0 raw", 1.10, 0.90, each_start=16384),
    Target("kest 1/raw", "zlib-ng 1/raw", "level 1 raw / zlib-ng 1 raw"),
    Target("kest 1/raw", "zlib 1/raw", "level 1 raw / zlib 1 raw"),
    Target("kest 1/raw", "libdeflate 1 (one-shot)/raw", "level 1 raw / libdeflate 1 raw"),
    Target("kest 0/raw", f"{COPY}/raw", "level 0 raw / copy", 0.80, start=16384, stop=1048576),
    Target("kest 1/gzip", "kest 1/raw", "level 1 gzip / level 1 raw", 0.95),
    Target("kest 1/zlib", "kest 1/raw", "level 1 zlib / level 1 raw", 0.95),
    Target("kest 0/gzip", "kest 0/raw", "level 0 gzip / level 0 raw", 0.95),
    Target("kest 0/zlib", "kest 0/raw", "level 0 zlib / level 0 raw", 0.95),
]


def mbps(nbytes, seconds):
    return nbytes / seconds / 1e6 if seconds > 0 else float("inf")


def human(size):
    return f"{size // 1048576} MiB" if size >= 1048576 else f"{size // 1024} KiB" if size >= 1024 else f"{size} B"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*", type=Path)
    ap.add_argument("--chunks", default="1024,4096,16384,65536,1048576", help="chunk sizes, comma-separated")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--png", type=Path, default=None, help="where to write the plot (default: none)")
    ap.add_argument("--streams", type=int, default=10000, help="live objects for the memory figure")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--per-file", action="store_true", help="also print every file's figures")
    ap.add_argument("--clock", choices=["cpu", "wall"], default="cpu",
                    help="time by the thread's CPU time (default) or by the wall clock")
    ap.add_argument("--markdown", action="store_true", help="also print the summary as Markdown tables")
    ap.add_argument("--limit", type=int, default=None, help="only the first BYTES of each file (a quick look)")
    ap.add_argument("--only", default=None,
                    help="only the contenders whose names start with one of these, comma-separated "
                         "(e.g. 'kest,bytearray' for kest's formats against the copy)")
    args = ap.parse_args()
    chunk_sizes = [int(x) for x in args.chunks.split(",")]

    if args.files:
        paths, source = args.files, "the files given"
    else:
        corpus = SHARED_CORPUS if SHARED_CORPUS.is_dir() else BUNDLED_CORPUS
        paths = sorted(p for p in corpus.iterdir() if p.is_file() and p.name != "README.md")
        source = f"{corpus} ({'shared' if corpus == SHARED_CORPUS else 'bundled with the tests'})"
    files = [(p.name, p.read_bytes()[:args.limit]) for p in paths]
    total = sum(len(d) for _, d in files)
    peers, notes = load_peers()
    cs = contenders(peers)
    if args.only:
        cs = [c for c in cs if c.name.startswith(tuple(args.only.split(",")))]
    limited = f", the first {args.limit} bytes of each" if args.limit is not None else ""
    print(f"corpus: {source}: {len(files)} files{limited}, {total / 1e6:.1f} MB")
    print(f"chunks: {', '.join(human(s) for s in chunk_sizes)}; best of {args.rounds} interleaved rounds, "
          f"{'CPU time of the thread' if args.clock == 'cpu' else 'wall clock'}; Python {sys.version.split()[0]}")
    for note in notes:
        print(note)
    if "deflate" in peers:
        print("libdeflate cannot stream: it compresses each chunk as a stream of its own")

    clock = time.thread_time if args.clock == "cpu" else time.perf_counter
    best, sizes, every = measure(files, chunk_sizes, args.rounds, cs, clock)

    def paired(size, a, b, i=None):
        """a's speed over b's: the median over the rounds of the ratio of
        the two runs in the same round, which ran side by side (for one
        file, or summed over the files)."""
        ta, tb = every[(size, a.name, a.fmt)], every[(size, b.name, b.fmt)]
        if i is None:
            rs = sorted(sum(y) / sum(x) for x, y in zip(ta, tb))
        else:
            rs = sorted(y[i] / x[i] for x, y in zip(ta, tb))
        return rs[len(rs) // 2]

    def speed(size, c, i=None):
        t = best[(size, c.name, c.fmt)]
        return mbps(total, sum(t)) if i is None else mbps(len(files[i][1]), t[i])

    def ratio(size, c, i=None):
        o = sizes[(size, c.name, c.fmt)]
        return sum(o) / total if i is None else o[i] / max(1, len(files[i][1]))

    results = []  # (chunk, name, fmt, MB/s, out/in) for the plot
    for size in chunk_sizes:
        for fmt in FORMATS:
            rows = [c for c in cs if c.fmt == fmt or c.kind == "copy"]
            peer_rows = [c for c in rows if c.kind == "peer"]
            fastest = max((speed(size, c) for c in peer_rows), default=None)
            print(f"\n{human(size)} chunks, {fmt}: {total / 1e6:.1f} MB")
            print(f"  {'compressor':<26} {'MB/s':>9} {'out/in':>7} {'x fastest peer':>15}")
            for c in rows:
                s = speed(size, c)
                vs = f"{s / fastest:15.2f}" if fastest else f"{'-':>15}"
                print(f"  {c.name:<26} {s:9.1f} {ratio(size, c):7.3f} {vs}")
                if fmt == "raw":
                    results.append((size, c.name, s, ratio(size, c)))
            if args.per_file:
                names = [c.name for c in rows]
                print(f"  per file, MB/s: {', '.join(names)}")
                for i, (fname, _) in enumerate(files):
                    print(f"    {fname:<22} " + " ".join(f"{speed(size, c, i):8.1f}" for c in rows))

    by = {c.name + "/" + c.fmt: c for c in cs}
    ratio_rows = []
    print("\nkest's speed over another's, each the median over the rounds of two runs side by side: the sum of "
          "the files, and the worst file in brackets; the least that kest is built for, and whether it holds here")
    print(f"  {'':<34}" + "".join(f"{human(s):>22}" for s in chunk_sizes) + "  least")
    for t in TARGETS:
        if t.a not in by or t.b not in by:
            continue
        cells, misses = [], []
        for size in chunk_sizes:
            whole = paired(size, by[t.a], by[t.b])
            worst, worst_file = min((paired(size, by[t.a], by[t.b], i), name) for i, (name, _) in enumerate(files))
            cells.append(f"{whole:.2f}; {worst_file.split('.')[0][:10]} {worst:.2f}")
            misses += t.misses(size, whole, worst)
        verdict = "" if t.least is None else "holds" if not misses else "misses at " + ", ".join(misses)
        row = f"  {t.label:<34}" + "".join(f"{x:>22}" for x in cells)
        print(row + (f"  {t.stated()}: {verdict}" if t.least is not None else ""))
        ratio_rows.append((t, cells, verdict))

    if args.markdown:
        print("\nMarkdown: MB/s (output/input) and the ratio to the fastest peer in the same format and chunk size, "
              "sum of the corpus\n")
        print("| compressor | format | " + " | ".join(human(x) for x in chunk_sizes) + " |")
        print("|---|---|" + "---|" * len(chunk_sizes))
        shown = [c for c in cs if c.kind == "kest"] + [c for c in cs if c.kind != "kest" and c.fmt == "raw"]
        for c in shown:
            cells = []
            for size in chunk_sizes:
                fastest = max((speed(size, p) for p in cs if p.kind == "peer" and p.fmt == c.fmt), default=None)
                vs = f" x{speed(size, c) / fastest:.2f}" if fastest else ""
                cells.append(f"{speed(size, c):.0f} ({ratio(size, c):.3f}){vs}")
            print(f"| {c.name} | {c.fmt} | " + " | ".join(cells) + " |")
        print("\n| ratio (sum of the files; worst file) | " + " | ".join(human(x) for x in chunk_sizes) +
              " | built for | here |")
        print("|---|" + "---|" * len(chunk_sizes) + "---|---|")
        for t, cells, verdict in ratio_rows:
            print(f"| {t.label} | " + " | ".join(cells) + f" | {t.stated() if t.least is not None else '-'} | "
                  f"{verdict or '-'} |")

    if args.png:
        plot(results, args.png)

    if not args.no_memory:
        names = [n for n in ("kest 1", "kest 0", "zlib 1", "zlib-ng 1", "ISA-L 0", "ISA-L 1")
                 if n.split()[0] in ("kest", "zlib") or {"zlib-ng": "zlib_ng", "ISA-L": "isal"}[n.split()[0]] in peers]
        blob = b"".join(d for _, d in files) or b"\0"
        chunk = (blob * (65536 // len(blob) + 1))[:65536]
        per = memory(names, chunk, args.streams)
        print(f"\nresident memory per live stream: {args.streams} objects, raw deflate, each after one call of "
              f"{len(chunk)} bytes (libdeflate keeps no stream; zlib 6 keeps the state of zlib 1)")
        base = per.get("zlib 1")
        for name in names:
            v = per[name]
            if v is None:
                print(f"  {name:<12} failed")
            else:
                rel = f"  {v / base:.2f} x zlib 1" if base else ""
                print(f"  {name:<12} {v / 1024:9.1f} KiB{rel}")
        if args.markdown:
            print("\n| compressor | KiB per live stream | x zlib 1 |\n|---|---|---|")
            for name in names:
                if per[name] is not None:
                    print(f"| {name} | {per[name] / 1024:.1f} | {per[name] / base:.2f} |" if base else "")


# matplotlib's default cycle less its gray, which would read as the legend
# of the chunk sizes.
COLORS = ["C0", "C1", "C2", "C3", "C4", "C5", "C6", "C8", "C9"]


def plot(results, path):
    """Speed against ratio, raw deflate: the compressors in one panel, the
    stores (output/input about 1) in a narrow one of their own, so that their
    far-off points do not squeeze the rest into a corner."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"\nno plot: matplotlib is not installed (pip install \".[bench]\")")
        return
    names = sorted({r[1] for r in results}, key=lambda n: (not n.startswith("kest"), n))
    storing = [n for n in names if min(r[3] for r in results if r[1] == n) > 0.9]
    sizes = sorted({r[0] for r in results})
    markers = "os^Dv<>"
    fig, (ax, ax_store) = plt.subplots(1, 2, figsize=(10, 5.5), dpi=100, sharey=True,
                                       gridspec_kw={"width_ratios": [4, 1]})
    handles = {}
    for j, name in enumerate(names):
        pts = sorted((r for r in results if r[1] == name), key=lambda r: r[0])
        color = COLORS[j % len(COLORS)]
        where = ax_store if name in storing else ax
        where.plot([p[3] for p in pts], [p[2] for p in pts], "-", color=color, alpha=0.4, lw=1)
        for p in pts:
            dot = where.scatter(p[3], p[2], color=color, marker=markers[sizes.index(p[0]) % len(markers)], s=40)
            handles.setdefault(name, dot)
    for k, s in enumerate(sizes):
        handles[f"{human(s)} chunks"] = ax.scatter([], [], color="black", marker=markers[k % len(markers)], s=40)
    ax.set_yscale("log")
    ax.set_xlabel("output / input (raw deflate; smaller is better)")
    ax.set_ylabel("MB/s, log scale (higher is better)")
    ax.set_title("Compressing: better towards the upper left", fontsize=11)
    ax_store.set_title("Storing", fontsize=11)
    ax_store.set_xlabel("output / input")
    for a in (ax, ax_store):
        a.grid(True, which="both", alpha=0.3)
    if storing:
        lo = min(r[3] for r in results if r[1] in storing)
        ax_store.set_xlim(lo - 0.002, lo + 0.012)
    fig.legend(list(handles.values()), list(handles.keys()), loc="lower center", ncol=4, fontsize=10,
               frameon=False)
    fig.suptitle("Speed against ratio, one point per compressor and chunk size", fontsize=12)
    fig.tight_layout(rect=(0, 0.16, 1, 1))
    fig.savefig(path)
    print(f"\nplot: {path}")


if __name__ == "__main__":
    main()
