"""The `kest` command against gzip, pigz and igzip on one large file: wall
time, CPU time and peak resident memory, at one thread and at four; then
on many small files (-r over a tree) and the cost of starting at all.

    python bench/command_bench.py [--size MB] [--rounds N] [--dir DIR]
                                  [--threads 1,4,8] [--only WORDS] [--before PYTHON]
                                  [--keep] [--markdown] [--sections large,many,startup]
                                  [--tree DIR|generated] [--tree-files N] [--tree-dir DIR]
                                  [--starts N] [--cpus LIST]

Input: one file of --size MB (500 by default) made by repeating the files of
../shared/corpus beside the clone when it is there, else the corpus bundled
with the tests, written to --dir (/dev/shm when it has the room, else the
system's temporary directory), so that the disk times neither side.

Contenders, each compressing at its fastest compressing level to a file in
the same directory (stdout redirected, as `CMD -c big > big.gz`): `kest -1`
with -p N for every N of --threads; `igzip -1` (ISA-L's command; Debian's
is built without threads); ISA-L's threaded writer from Python
(`isal.igzip_threaded`, threads=N) where python-isal is installed; `pigz -1
-p N`; `gzip -1`, which has one thread only. A command that is not
installed is skipped with a note.

Many files (--sections many): a copy of --tree (/usr/include by default,
its symbolic links left out; `generated`, or when it is missing:
--tree-files files, 2,000 by default, of 1 to 64 KB cut from the corpus,
in 50 directories) in --tree-dir
(the system's temporary directory: a real disk, since syncing is what is
measured), made afresh for every run and synced before the clock starts.
Contenders: `kest -r` (inputs removed a batch at a time once the batch's
outputs are synced), `kest --synchronous -r` (each output synced with its
directory before its input goes: kest's behaviour before batching), `kest
--no-sync -r`, `gzip -1 -r`, `gzip -1 --synchronous -r`, `pigz -1 -r`.
The first, untimed, pass checks that every file of the tree became its
.gz and reads back.

Start-up (--sections startup): --starts runs each (interleaved, medians)
of `kest -c` on an empty file (the installed command beside this
interpreter, as a user runs it; with --before, that beside the other one
too), `gzip -c` and `pigz -c` on it, and the interpreter alone (`python -S
-c pass`, `python -c pass`), which sets the floor for a command written in
Python.

Every round runs every contender once, in an order shuffled afresh; the
figures are medians over the rounds. Time comes from the child's own
resource usage (os.wait4: user plus system CPU time), the peak resident set
from GNU time (see GNU_TIME). The ratios are medians over the rounds of the
ratio of two runs in the same round, which cancels slow and fast spells of
a shared machine. An untimed first pass reads every contender's output
back with zlib and checks that it gives the input. --cpus pins every
large-file contender to those CPUs (taskset), so that -p 1 and -p 4 compare
on the same cores of a shared machine.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHARED_CORPUS = ROOT.parent / "shared" / "corpus"
BUNDLED_CORPUS = ROOT / "tests" / "data" / "corpus"

# ISA-L's threaded writer, driven the way a Python program would drive it.
ISAL_THREADED = (
    "import shutil, sys\n"
    "from isal import igzip_threaded\n"
    "with open(sys.argv[1], 'rb') as src, igzip_threaded.open(sys.stdout.buffer, 'wb', compresslevel=1,"
    " threads=int(sys.argv[2])) as out:\n"
    "    shutil.copyfileobj(src, out, 1 << 20)\n"
)


class Run:
    """The figures of one run of one contender."""

    def __init__(self, wall, cpu, rss_kib, out_size):
        self.wall, self.cpu, self.rss_kib, self.out_size = wall, cpu, rss_kib, out_size


def cpu_name():
    """The CPU's model name, as /proc/cpuinfo gives it."""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def make_input(directory, size, corpus):
    files = sorted(p for p in corpus.iterdir() if p.is_file() and p.name != "README.md")
    blob = b"".join(p.read_bytes() for p in files)
    path = directory / f"command-bench-{size}.bin"
    if path.exists() and path.stat().st_size == size:
        return path, len(files)
    with open(path, "wb") as f:
        left = size
        while left:
            piece = blob[:left]
            f.write(piece)
            left -= len(piece)
    return path, len(files)


def _has_isal():
    try:
        import isal  # noqa: F401
    except ImportError:
        return False
    return True


def contenders(threads, before=None):
    """(label, argv, threads) for every command that is installed, and the
    notes for those that are not. {input} stands for the input's path.
    before: another interpreter whose kest is measured beside this one (an
    older build, say), labelled "kest@before"."""
    found, notes = [], []
    # The installed command, as users run it (and as the other sections
    # do): started without site, about 15 ms sooner than `python -m`.
    for n in threads:
        found.append((f"kest -1 -p {n}", _kest_script() + ["-1", "-p", str(n), "-c", "{input}"], n))
        if before:
            found.append((f"kest@before -1 -p {n}", _kest_script(before) + ["-1", "-p", str(n), "-c", "{input}"],
                          n))
    if shutil.which("igzip"):
        found.append(("igzip -1", ["igzip", "-1", "-c", "{input}"], 1))
    elif _has_isal():
        # python-isal's command: ISA-L's one-thread compressor behind an
        # interpreter's start, as kest's is.
        found.append(("igzip -1", [sys.executable, "-m", "isal.igzip", "-1", "-c", "{input}"], 1))
        notes.append("igzip -1 is python-isal's `python -m isal.igzip` (no igzip command installed)")
    else:
        notes.append("igzip not installed (Debian: apt-get install isal; or pip install isal)")
    try:
        import isal  # noqa: F401
        for n in threads:
            if n > 1:
                found.append((f"ISA-L threaded {n}", [sys.executable, "-c", ISAL_THREADED, "{input}", str(n)], n))
    except ImportError:
        notes.append("python-isal not installed: no ISA-L threaded writer (pip install isal)")
    if shutil.which("pigz"):
        for n in threads:
            found.append((f"pigz -1 -p {n}", ["pigz", "-1", "-p", str(n), "-c", "{input}"], n))
    else:
        notes.append("pigz not installed")
    if shutil.which("gzip"):
        found.append(("gzip -1", ["gzip", "-1", "-c", "{input}"], 1))
    else:
        notes.append("gzip not installed")
    return found, notes


# A child's peak resident set as the kernel counts it starts from that of
# the process it was forked from, so a launcher as large as this interpreter
# would hide the peak of a small command. GNU time forks it from a process
# of about 2 MiB; without it the figure is at least this process's own.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


# CPUs every contender is pinned to (--cpus), so that the thread counts
# compare on a fixed set of cores of a shared machine.
PIN = []


def run_once(argv, src, out_path):
    argv = PIN + [str(src) if a == "{input}" else a for a in argv]
    with tempfile.NamedTemporaryFile("r") as peak, open(out_path, "wb") as out:
        launch = [GNU_TIME, "-q", "-f", "%M", "-o", peak.name] + argv if GNU_TIME else argv
        start = time.perf_counter()
        proc = subprocess.Popen(launch, stdout=out, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(argv)} failed with status {proc.returncode}: {err.strip()}")
        rss_kib = int(peak.read().split()[-1]) if GNU_TIME else usage.ru_maxrss
    return Run(wall, usage.ru_utime + usage.ru_stime, rss_kib, out_path.stat().st_size)


def check_output(out_path, src):
    """The output reads back as the input, whole: the same length and
    CRC-32 (zlib checks the member's own trailer on the way)."""
    def crc_of(chunks):
        crc = size = 0
        for piece in chunks:
            crc, size = zlib.crc32(piece, crc), size + len(piece)
        return crc, size

    def pieces(path):
        with open(path, "rb") as f:
            while piece := f.read(1 << 20):
                yield piece

    d = zlib.decompressobj(31)
    try:
        got = crc_of(d.decompress(piece) for piece in pieces(out_path))
    except zlib.error:
        return False
    return d.eof and not d.unused_data and got == crc_of(pieces(src))


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def one_large_file(args):
    directory = args.dir
    corpus = SHARED_CORPUS if SHARED_CORPUS.is_dir() else BUNDLED_CORPUS
    src, nfiles = make_input(directory, args.size, corpus)
    out_path = directory / "command-bench.out"
    found, notes = contenders(args.threads, args.before)
    if args.only:
        found = [c for c in found if any(word in c[0] for word in args.only.split(","))]
    print(f"one large file: {args.size / 1e6:.1f} MB, {corpus} ({nfiles} files) repeated, in {directory}, "
          f"on {cpu_name()}")
    print(f"medians of {args.rounds} rounds, contenders shuffled per round; Python {sys.version.split()[0]}, "
          + (f"pinned to CPUs {args.cpus}" if args.cpus else f"{len(os.sched_getaffinity(0))} CPUs"))
    if GNU_TIME is None:
        notes.append("no GNU time (Debian: apt-get install time): peak RSS includes this interpreter's own")
    for note in notes:
        print(note)
    for label, argv, _ in found:
        run_once(argv, src, out_path)
        if not check_output(out_path, src):
            raise SystemExit(f"{label}: its output does not read back as the input")
    runs = {label: [] for label, _, _ in found}
    for _ in range(args.rounds):
        order = list(found)
        random.shuffle(order)
        for label, argv, _ in order:
            runs[label].append(run_once(argv, src, out_path))
    out_path.unlink()
    if not args.keep:
        src.unlink()

    print(f"\n  {'command':<22} {'wall s':>8} {'CPU s':>8} {'MB/s':>8} {'peak RSS':>10} {'out/in':>7}")
    for label, _, _ in found:
        rs = runs[label]
        wall = median([r.wall for r in rs])
        print(f"  {label:<22} {wall:8.3f} {median([r.cpu for r in rs]):8.3f} {args.size / wall / 1e6:8.1f} "
              f"{median([r.rss_kib for r in rs]) / 1024:7.1f} MiB {rs[0].out_size / args.size:7.3f}")

    def paired(a, b):
        """b's wall time over a's, the median of the rounds' pairs."""
        return median([y.wall / x.wall for x, y in zip(runs[a], runs[b])])

    print("\n  ratios of wall time, side by side (above 1: the first is faster)")
    pairs = []
    one = f"kest -1 -p 1"
    if one in runs:
        for label in ("igzip -1", "pigz -1 -p 1", "gzip -1"):
            if label in runs:
                pairs.append((one, label))
        for n in args.threads:
            if n > 1:
                pairs.append((f"kest -1 -p {n}", one))
                for peer in (f"ISA-L threaded {n}", f"pigz -1 -p {n}"):
                    if peer in runs:
                        pairs.append((f"kest -1 -p {n}", peer))
    if args.before:
        for n in args.threads:
            pairs.append((f"kest -1 -p {n}", f"kest@before -1 -p {n}"))
        pairs.append(("kest@before -1 -p 1", "igzip -1"))
        for n in args.threads:
            if n > 1:
                pairs.append((f"kest@before -1 -p {n}", "kest@before -1 -p 1"))
    for a, b in pairs:
        if a not in runs or b not in runs:
            continue
        print(f"  {a + ' / ' + b:<40} {paired(a, b):6.2f}x")
    if args.markdown:
        print("\n| command | wall s | CPU s | peak RSS MiB | out/in |\n|---|---|---|---|---|")
        for label, _, _ in found:
            rs = runs[label]
            print(f"| {label} | {median([r.wall for r in rs]):.3f} | {median([r.cpu for r in rs]):.3f} | "
                  f"{median([r.rss_kib for r in rs]) / 1024:.1f} | {rs[0].out_size / args.size:.3f} |")


def _kest_script(python=sys.executable):
    """The installed `kest` command beside the interpreter (what users
    run), else the module."""
    script = Path(python).with_name("kest")
    return [str(script)] if script.exists() else [python, "-m", "kest_cli"]


def _copy_tree(source, dest):
    """source copied to dest without its symbolic links (every command here
    refuses them, each with its own status)."""
    def links(directory, names):
        return [n for n in names if os.path.islink(os.path.join(directory, n))]
    shutil.copytree(source, dest, symlinks=True, ignore=links)


def _generate_tree(dest, corpus, files=2000, dirs=50):
    blob = b"".join(p.read_bytes() for p in sorted(corpus.iterdir()) if p.is_file() and p.name != "README.md")
    rng = random.Random(19)
    for i in range(files):
        d = dest / f"d{i % dirs:02d}"
        d.mkdir(parents=True, exist_ok=True)
        size = rng.randrange(1 << 10, 64 << 10)
        start = rng.randrange(0, len(blob) - size)
        (d / f"f{i:04d}.h").write_bytes(blob[start:start + size])


def _tree_files(root):
    return sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink())


def _timed(argv, cwd):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed with status {os.waitstatus_to_exitcode(status)}: {err[-500:]}")
    return Run(wall, usage.ru_utime + usage.ru_stime, 0, 0)


def many_files(args):
    corpus = SHARED_CORPUS if SHARED_CORPUS.is_dir() else BUNDLED_CORPUS
    work = Path(tempfile.mkdtemp(prefix="kest-many-", dir=args.tree_dir))
    master = work / "master"
    source = None if args.tree == "generated" or not Path(args.tree).is_dir() else Path(args.tree)
    if source is None:
        _generate_tree(master, corpus, args.tree_files)
    else:
        _copy_tree(source, master)
    originals = _tree_files(master)
    total = sum(p.stat().st_size for p in originals)
    kest = _kest_script()
    found = [("kest -r", kest + ["-r", "{tree}"]),
             ("kest --synchronous -r", kest + ["--synchronous", "-r", "{tree}"]),
             ("kest --no-sync -r", kest + ["--no-sync", "-r", "{tree}"])]
    if args.before:
        found.append(("kest@before -r", _kest_script(args.before) + ["-r", "{tree}"]))
    notes = []
    for tool in ("gzip", "pigz"):
        if shutil.which(tool):
            found.append((f"{tool} -1 -r", [tool, "-1", "-r", "{tree}"]))
            if tool == "gzip":
                found.append(("gzip -1 --synchronous -r", [tool, "-1", "--synchronous", "-r", "{tree}"]))
        else:
            notes.append(f"{tool} not installed")
    print(f"\nmany files: {source or 'generated'} ({len(originals)} files, {total / 1e6:.1f} MB) copied afresh "
          f"for each run into {work}; medians of {args.rounds} rounds")
    for note in notes:
        print(note)

    def one(argv, check):
        tree = work / "tree"
        shutil.copytree(master, tree, symlinks=True)
        os.sync()  # the copy's own writing is not charged to the command
        run = _timed([str(tree) if a == "{tree}" else a for a in argv], work)
        if check:
            for p in originals:
                packed = tree / (str(p.relative_to(master)) + ".gz")
                if zlib.decompress(packed.read_bytes(), 31) != p.read_bytes():
                    raise SystemExit(f"{' '.join(argv)}: {packed} does not read back as its input")
            if any(not p.name.endswith(".gz") for p in _tree_files(tree)):
                raise SystemExit(f"{' '.join(argv)}: inputs left behind")
        shutil.rmtree(tree)
        return run

    for label, argv in found:
        one(argv, check=True)
    runs = {label: [] for label, _ in found}
    for _ in range(args.rounds):
        order = list(found)
        random.shuffle(order)
        for label, argv in order:
            runs[label].append(one(argv, check=False))
    shutil.rmtree(work)
    print(f"\n  {'command':<28} {'wall s':>8} {'CPU s':>8} {'files/s':>8}")
    for label, _ in found:
        wall = median([r.wall for r in runs[label]])
        print(f"  {label:<28} {wall:8.3f} {median([r.cpu for r in runs[label]]):8.3f} {len(originals) / wall:8.0f}")
    print("\n  ratios of wall time, side by side (above 1: the first is slower)")
    for a, b in (("kest -r", "gzip -1 -r"), ("kest -r", "pigz -1 -r"), ("kest --synchronous -r", "kest -r"),
                 ("kest -r", "gzip -1 --synchronous -r"), ("kest --no-sync -r", "gzip -1 -r"),
                 ("kest@before -r", "kest -r")):
        if a in runs and b in runs:
            ratio = median([x.wall / y.wall for x, y in zip(runs[a], runs[b])])
            print(f"  {a + ' / ' + b:<50} {ratio:6.2f}x")


def start_up(args):
    work = Path(tempfile.mkdtemp(prefix="kest-start-"))
    (work / "empty").write_bytes(b"")
    found = [("python -S -c pass", [sys.executable, "-S", "-c", "pass"]),
             ("python -c pass", [sys.executable, "-c", "pass"]),
             ("kest -c empty", _kest_script() + ["-c", "empty"])]
    if args.before:
        found.append(("kest@before -c empty", _kest_script(args.before) + ["-c", "empty"]))
    for tool in ("gzip", "pigz"):
        if shutil.which(tool):
            found.append((f"{tool} -c empty", [tool, "-c", "empty"]))
    runs = {label: [] for label, _ in found}
    for _ in range(args.starts):
        order = list(found)
        random.shuffle(order)
        for label, argv in order:
            runs[label].append(_timed(argv, work))
    shutil.rmtree(work)
    print(f"\nstart-up: {args.starts} runs of each, interleaved; medians")
    print(f"\n  {'command':<28} {'wall ms':>8}")
    for label, _ in found:
        print(f"  {label:<28} {median([r.wall for r in runs[label]]) * 1e3:8.2f}")
    print("\n  ratios of wall time, side by side")
    for a, b in (("kest -c empty", "python -S -c pass"), ("kest -c empty", "python -c pass"),
                 ("kest -c empty", "gzip -c empty"), ("kest -c empty", "pigz -c empty"),
                 ("kest@before -c empty", "python -S -c pass"), ("kest@before -c empty", "kest -c empty")):
        if a in runs and b in runs:
            ratio = median([x.wall / y.wall for x, y in zip(runs[a], runs[b])])
            print(f"  {a + ' / ' + b:<50} {ratio:6.2f}x")


def default_dir(size):
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK) and shutil.disk_usage(shm).free > 3 * size:
        return shm
    return Path(tempfile.gettempdir())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=float, default=500, help="the large file's size in MB (default 500)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", type=Path, default=None, help="where the file goes (default: /dev/shm if it has room)")
    ap.add_argument("--threads", default="1,4,8", help="the thread counts, comma-separated (default 1,4,8)")
    ap.add_argument("--only", default=None, help="only the contenders whose label holds one of these words, "
                    "comma-separated (kest,igzip)")
    ap.add_argument("--before", default=None, metavar="PYTHON",
                    help="also run the kest of this interpreter (another build) beside this one")
    ap.add_argument("--keep", action="store_true", help="keep the large file for the next run")
    ap.add_argument("--cpus", default=None, help="pin every large-file contender to these CPUs (taskset -c LIST)")
    ap.add_argument("--markdown", action="store_true", help="also print the table as Markdown")
    ap.add_argument("--sections", default="large,many,startup",
                    help="which parts to run, comma-separated: large, many, startup (default all)")
    ap.add_argument("--tree", default="/usr/include",
                    help="the tree for many files (default /usr/include; 'generated': one cut from the corpus)")
    ap.add_argument("--tree-files", type=int, default=2000, help="the files of a generated tree (default 2000)")
    ap.add_argument("--tree-dir", default=None, help="where the tree is copied (default: the temporary directory)")
    ap.add_argument("--starts", type=int, default=100, help="runs of each command for start-up (default 100)")
    args = ap.parse_args()
    args.size = int(args.size * 1e6)
    args.threads = [int(x) for x in args.threads.split(",")]
    args.dir = args.dir or default_dir(args.size)
    if args.cpus:
        PIN[:] = ["taskset", "-c", args.cpus]
    sections = args.sections.split(",")
    if "large" in sections:
        one_large_file(args)
    if "many" in sections:
        many_files(args)
    if "startup" in sections:
        start_up(args)


if __name__ == "__main__":
    main()
