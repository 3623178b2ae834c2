"""The `kest` command end to end: files in a temporary directory, the
command in a subprocess, the results read back by the gzip command and by
Python's gzip and zlib modules."""
import errno
import gzip
import hashlib
import os
import posix
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import zlib
from pathlib import Path

import pytest

import kest
import kest_cli
import kest_cli.commit
import kest_cli.errors
import kest_cli.parallel
import kest_gzip.segments
from helpers import CLI, SUFFIX, WBITS, corpus_file_repeated, gunzip, kest_run, run_on_terminal
from conftest import CORPUS

SEGMENT = kest_cli.parallel.SEGMENT
SMALL = ["alice29.txt", "fireworks.jpeg", "kppkn.gtb", "geo.protodata"]
# Above the progress-bar limit and several -p segments long.
LARGE = "pystdlib.tar"
LARGE_SIZE = 15 << 20


def large_data():
    return corpus_file_repeated(LARGE, LARGE_SIZE)


def members(data):
    """The number of gzip members in data, each checked by zlib."""
    n = 0
    while data:
        d = zlib.decompressobj(31)
        d.decompress(data)
        assert d.eof
        data = d.unused_data
        n += 1
    return n


def snapshot(directory):
    """What each entry of a directory is and holds."""
    def entry(p):
        if p.is_symlink():
            return "link", os.readlink(p)
        if p.is_dir():
            return "dir"
        if not p.is_file():
            return "special"
        try:
            return hashlib.sha256(p.read_bytes()).hexdigest()
        except PermissionError:
            st = p.stat()
            return "unreadable", st.st_size, st.st_mtime_ns
    return {p.name: entry(p) for p in Path(directory).iterdir()}


@pytest.fixture
def copy(tmp_path):
    """Copies a corpus file (or gives an empty one for "") into tmp_path."""
    def make(name, directory=tmp_path):
        target = Path(directory) / (name or "empty")
        if name == LARGE:
            # Several segments and a progress bar, whichever corpus is in use.
            target.write_bytes(large_data())
        elif name:
            shutil.copyfile(CORPUS / name, target)
        else:
            target.write_bytes(b"")
        return target
    return make


@pytest.mark.parametrize("level", ["-0", "-1"])
@pytest.mark.parametrize("name", SMALL + [""])
def test_compress_in_place(copy, tmp_path, name, level):
    src = copy(name)
    original = src.read_bytes()
    os.chmod(src, 0o640)
    os.utime(src, ns=(1_000_000_000_000_000_000, 1_234_567_890_123_456_789))
    r = kest_run(level, src.name, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    out = tmp_path / (src.name + ".gz")
    assert sorted(os.listdir(tmp_path)) == [out.name]
    assert gunzip(out) == original
    assert gzip.decompress(out.read_bytes()) == original
    st = out.stat()
    assert stat.S_IMODE(st.st_mode) == 0o640
    assert st.st_mtime_ns == 1_234_567_890_123_456_789
    if level == "-0":
        assert len(out.read_bytes()) >= len(original)


def test_keep_stdout_and_stdin_agree(copy, tmp_path):
    """-k, -c, stdin and `-` give the same bytes (with -n: stdin has no
    name), and only -k writes a file."""
    src = copy("alice29.txt")
    os.utime(src, (0, 0))  # stdin from a file gives its time stamp, as with gzip
    kept = kest_run("-k", "-n", src.name, cwd=tmp_path)
    assert kept.returncode == 0
    packed = (tmp_path / "alice29.txt.gz").read_bytes()
    assert gzip.decompress(packed) == src.read_bytes()
    (tmp_path / "alice29.txt.gz").unlink()
    before = snapshot(tmp_path)
    for args, stdin in [(["-c", "-n", src.name], None), ([], src), (["-"], src), (["-c", "-"], src),
                        (["-N"], src)]:
        with open(stdin or os.devnull, "rb") as f:
            r = kest_run(*args, cwd=tmp_path, stdin=f)
        assert (r.returncode, r.stderr) == (0, b""), args
        assert r.stdout == packed, args
    assert snapshot(tmp_path) == before


def test_stdout_concatenates_members(copy, tmp_path):
    a, b = copy("alice29.txt"), copy("geo.protodata")
    r = kest_run("-c", a.name, b.name, cwd=tmp_path)
    assert r.returncode == 0
    assert members(r.stdout) == 2
    assert gzip.decompress(r.stdout) == a.read_bytes() + b.read_bytes()


@pytest.mark.parametrize("fmt", ["gzip", "zlib", "raw"])
@pytest.mark.parametrize("name", ["alice29.txt", "kppkn.gtb", ""])
def test_formats_round_trip(copy, tmp_path, fmt, name):
    src = copy(name)
    original = src.read_bytes()
    r = kest_run("--format", fmt, src.name, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    packed_path = tmp_path / (src.name + SUFFIX[fmt])
    assert sorted(os.listdir(tmp_path)) == [packed_path.name]
    packed = packed_path.read_bytes()
    d = zlib.decompressobj(WBITS[fmt])
    assert d.decompress(packed) == original and d.eof and not d.unused_data

    # From stdin and to stdout, with the format given.
    with open(packed_path, "rb") as f:
        r = kest_run("-d", "--format", fmt, cwd=tmp_path, stdin=f)
    assert (r.returncode, r.stdout) == (0, original), r.stderr
    r = kest_run("-dc", packed_path.name, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, original), r.stderr
    # In place, the format found by the suffix.
    r = kest_run("-d", packed_path.name, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert sorted(os.listdir(tmp_path)) == [src.name]
    assert src.read_bytes() == original


def test_decompress_reads_what_others_write(copy, tmp_path):
    """-d takes several members, zero padding after them, and streams
    that other compressors wrote."""
    src = copy("alice29.txt")
    original = src.read_bytes()
    packed = tmp_path / "x.gz"
    packed.write_bytes(gzip.compress(original[:1000], 9) + gzip.compress(original[1000:], 1) + b"\0" * 1000)
    (tmp_path / "y.zz").write_bytes(zlib.compress(original, 9))
    r = kest_run("-dc", "x.gz", "y.zz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == original * 2


def test_decompress_bomb_in_bounded_memory(tmp_path):
    """128 MiB of zeros from a file of a hundred KiB or so: the output goes
    out piece by piece, not through one buffer."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    zero = bytes(1 << 20)
    packed = b"".join(c.compress(zero) for _ in range(128)) + c.flush()
    (tmp_path / "z.gz").write_bytes(packed)
    r, rss = max_rss_kib(["-d", "z.gz"], tmp_path)
    assert (tmp_path / "z").stat().st_size == 128 << 20
    assert rss < 64 << 10


def readers_agree(path, original):
    """Every reader a user may have reads the whole of one gzip member."""
    packed = path.read_bytes()
    assert zlib.decompress(packed, 31) == original  # the first member only
    assert gzip.decompress(packed) == original
    assert gunzip(path) == original
    for cmd in (["gzip", "-t"], ["pigz", "-t"]):
        if shutil.which(cmd[0]) is None:
            pytest.skip(f"no {cmd[0]} command")
        r = subprocess.run([*cmd, str(path)], capture_output=True)
        assert (r.returncode, r.stderr) == (0, b""), cmd
    r = subprocess.run(["gzip", "-l", str(path)], capture_output=True, text=True)
    assert r.returncode == 0
    compressed, uncompressed = map(int, r.stdout.splitlines()[1].split()[:2])
    assert (compressed, uncompressed) == (len(packed), len(original))


def test_threads(copy, tmp_path):
    """-p writes one gzip member, the same bytes for any thread count, from
    a file or a pipe, and without -p; every reader reads it whole."""
    src = copy(LARGE)
    original = src.read_bytes()
    assert len(original) > 3 * SEGMENT
    r = kest_run("-k", "-n", "-p", 4, src.name, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    out = tmp_path / (src.name + ".gz")
    packed = out.read_bytes()
    assert members(packed) == 1
    readers_agree(out, original)
    for threads in ["1", "2", "3", "8", "0"]:
        assert kest_run("-c", "-n", "-p", threads, src.name, cwd=tmp_path).stdout == packed, threads
    assert kest_run("-c", "-n", src.name, cwd=tmp_path).stdout == packed
    piped = kest_run("-p", 3, cwd=tmp_path, input=original)
    assert piped.stdout == packed
    # Joining costs 5 bytes a segment or so over one stream of the same calls.
    c = kest.compressobj(1, kest.KEST_FMT_GZIP)
    one_stream = sum(len(c.compress(original[i:i + (1 << 20)])) for i in range(0, len(original), 1 << 20))
    assert len(packed) <= one_stream + len(c.flush()) + 6 * (len(original) // SEGMENT + 1)

    r = kest_run("-d", "-c", out.name, cwd=tmp_path)
    assert r.stdout == original


def max_rss_kib(args, cwd, **kw):
    """Runs the command in a child that reports its peak memory (the high
    water mark of its own address space: getrusage would count the parent's
    from before exec)."""
    r = subprocess.run([sys.executable, "-c",
                        "import re, sys, kest_cli\n"
                        "rc = kest_cli.main(sys.argv[1:])\n"
                        "status = open('/proc/self/status').read()\n"
                        "sys.stderr.write(re.search(r'VmHWM:\\s*(\\d+) kB', status)[1])\n"
                        "sys.exit(rc)", *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120, **kw)
    assert r.returncode == 0, r.stderr
    return r, int(r.stderr)


def test_threads_memory_bounded(tmp_path):
    """A pipe delivers 160 MB faster than two threads compress it; only a
    few segments may wait in memory."""
    data = large_data() * 11
    r, rss = max_rss_kib(["-p", "2"], tmp_path, input=data)
    assert rss < 72 << 10  # KiB: about 40 MiB here; unbounded, over 100
    assert zlib.decompressobj(31).decompress(r.stdout[: 1 << 20])[:4096] == data[:4096]


@pytest.mark.parametrize("level", ["-0", "-1"])
@pytest.mark.parametrize("size", [0, 1, SEGMENT - 1, SEGMENT, 2 * SEGMENT, 2 * SEGMENT + 5])
def test_threads_segment_edges(tmp_path, size, level):
    """Inputs that end on, just before and just after a segment boundary,
    stored and compressed, from a file and from a pipe."""
    data = (b"kest segment edges " * (size // 19 + 1))[:size]
    src = tmp_path / "edge"
    src.write_bytes(data)
    from_file = kest_run("-c", "-n", level, "-p", 4, "edge", cwd=tmp_path)
    from_pipe = kest_run(level, "-p", 2, cwd=tmp_path, input=data)
    assert from_file.returncode == from_pipe.returncode == 0
    assert from_file.stdout == from_pipe.stdout
    assert members(from_file.stdout) == 1
    out = tmp_path / "edge.gz"
    out.write_bytes(from_file.stdout)
    readers_agree(out, data)
    if size <= SEGMENT:
        # One segment: the module's own gzip stream of the same calls.
        c = kest.compressobj(int(level[1]), kest.KEST_FMT_GZIP)
        calls = [data[i:i + (1 << 20)] for i in range(0, size, 1 << 20)]
        assert from_file.stdout == b"".join(map(c.compress, calls)) + c.flush()


def test_progress_bar_on_a_terminal(copy, tmp_path):
    src = copy(LARGE)
    rc, seen = run_on_terminal(["-k", src.name], tmp_path)
    assert rc == 0
    assert b"%" in seen and b"MB/s" in seen and b"] " in seen
    assert max(map(len, seen.split(b"\r"))) <= 100 + 3
    assert seen.endswith(b"\r\x1b[K")  # the bar is wiped at the end
    (tmp_path / (src.name + ".gz")).unlink()

    rc, seen = run_on_terminal(["-q", "-k", src.name], tmp_path)
    assert (rc, seen) == (0, b"")
    (tmp_path / (src.name + ".gz")).unlink()

    small = copy("alice29.txt")
    rc, seen = run_on_terminal(["-k", small.name], tmp_path)
    assert (rc, seen) == (0, b"")
    # Not on a terminal: no bar either.
    r = kest_run("-c", src.name, cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert (r.returncode, r.stderr) == (0, b"")


def test_verbose_reports_sizes_ratio_and_speed(copy, tmp_path):
    """-v is gzip's line (tests/test_cli_habits.py); -vv adds the sizes and
    the speed; -q silences both."""
    src = copy("alice29.txt")
    size = src.stat().st_size
    r = kest_run("-vv", src.name, cwd=tmp_path)
    assert r.returncode == 0
    packed = (tmp_path / "alice29.txt.gz").stat().st_size
    line = r.stderr.decode()
    assert line.count("\n") == 1
    assert line.startswith("alice29.txt:\t")
    assert f"({size:,} -> {packed:,} bytes, " in line
    assert "MB/s) -- replaced with alice29.txt.gz" in line
    r = kest_run("-q", "-vv", "-d", "alice29.txt.gz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")


# ---------------------------------------------------------------------------
# Failures: non-zero status, one line on stderr, nothing lost, nothing left.


def unprivileged():
    """A preexec_fn that takes root's power to ignore file permissions away
    from the child (a no-op for other users)."""
    if os.geteuid() != 0:
        return None
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 24, 1, 2

    def drop():
        for cap in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
            if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
                os._exit(99)
    probe = subprocess.run(["true"], preexec_fn=drop)
    if probe.returncode == 99:
        pytest.skip("root here cannot give up its file-permission override")
    return drop


def setup_exists(t, copy):
    copy("alice29.txt")
    (t / "alice29.txt.gz").write_bytes(b"precious")
    return ["alice29.txt"]


def setup_exists_d(t, copy):
    (t / "alice29.txt.gz").write_bytes(gzip.compress(b"new"))
    (t / "alice29.txt").write_bytes(b"precious")
    return ["-d", "alice29.txt.gz"]


def setup_unreadable(t, copy):
    os.chmod(copy("alice29.txt"), 0)
    return ["alice29.txt"]


def setup_readonly_dir(t, copy):
    (t / "ro").mkdir()
    copy("alice29.txt", t / "ro")
    os.chmod(t / "ro", 0o555)
    return ["ro/alice29.txt"]


def setup_corrupt(t, copy):
    data = bytearray(gzip.compress((CORPUS / "alice29.txt").read_bytes()))
    data[len(data) // 2] ^= 0xFF
    (t / "alice29.txt.gz").write_bytes(bytes(data))
    return ["-d", "alice29.txt.gz"]


def setup_truncated(t, copy):
    data = kest_run("-c", CORPUS / "alice29.txt", cwd=t).stdout
    (t / "alice29.txt.gz").write_bytes(data[: len(data) // 2])
    return ["-d", "alice29.txt.gz"]


def setup_bad_crc(t, copy):
    data = bytearray(kest_run("-c", CORPUS / "alice29.txt", cwd=t).stdout)
    data[-8] ^= 1
    (t / "alice29.txt.gz").write_bytes(bytes(data))
    return ["-d", "alice29.txt.gz"]


def setup_not_gzip(t, copy):
    copy("alice29.txt")
    os.rename(t / "alice29.txt", t / "alice29.txt.gz")
    return ["-d", "alice29.txt.gz"]


def setup_symlink(t, copy):
    copy("alice29.txt")
    os.symlink("alice29.txt", t / "link")
    return ["link"]


def setup_hard_link(t, copy):
    copy("alice29.txt")
    os.link(t / "alice29.txt", t / "other")
    return ["alice29.txt"]


def setup_fifo(t, copy):
    os.mkfifo(t / "fifo")
    return ["fifo"]


FAILURES = [
    # id, setup or argv, expected status, expected text, needs unprivileged, stdout
    ("missing", ["nothing"], 1, "nothing: No such file or directory", False, None),
    ("directory", lambda t, c: (t / "sub").mkdir() or ["sub"], 2, "sub: is a directory", False, None),
    ("output exists", setup_exists, 2, "alice29.txt.gz: already exists; not overwritten", False, None),
    ("-d output exists", setup_exists_d, 2, "alice29.txt: already exists; not overwritten", False, None),
    ("unreadable", setup_unreadable, 1, "alice29.txt: Permission denied", True, None),
    ("read-only directory", setup_readonly_dir, 1, "ro/alice29.txt.gz: Permission denied", True, None),
    ("disk full on stdout", lambda t, c: c("alice29.txt") and ["-c", "alice29.txt"], 1,
     "stdout: No space left on device", False, "/dev/full"),
    ("-d corrupt", setup_corrupt, 1, "alice29.txt.gz: not valid gzip data", False, None),
    ("-d truncated", setup_truncated, 1, "alice29.txt.gz: unexpected end of file", False, None),
    ("-d bad crc", setup_bad_crc, 1, "alice29.txt.gz: not valid gzip data (incorrect data check)", False, None),
    ("-d not gzip", setup_not_gzip, 1, "alice29.txt.gz: not in gzip format", False, None),
    ("-d unknown suffix", lambda t, c: c("alice29.txt") and ["-d", "alice29.txt"], 2,
     "alice29.txt: unknown suffix", False, None),
    ("already .gz", lambda t, c: setup_not_gzip(t, c)[1:], 0, "alice29.txt.gz: already has the .gz suffix",
     False, None),
    ("symlink", setup_symlink, 1, "link: is a symbolic link", False, None),
    ("hard link", setup_hard_link, 2, "alice29.txt: has 1 other link(s)", False, None),
    ("fifo", setup_fifo, 2, "fifo: not a regular file", False, None),
    ("bad thread count", lambda t, c: c("alice29.txt") and ["-p", "x", "alice29.txt"], 1,
     "invalid thread count 'x'", False, None),
    ("unknown option", lambda t, c: c("alice29.txt") and ["--bogus", "alice29.txt"], 1,
     "unrecognized option '--bogus'", False, None),
]


@pytest.mark.parametrize("setup, status, text, needs_unprivileged, stdout", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_failures_lose_nothing(copy, tmp_path, setup, status, text, needs_unprivileged, stdout):
    preexec = unprivileged() if needs_unprivileged else None
    args = setup if isinstance(setup, list) else setup(tmp_path, copy)
    tree = {d: snapshot(d) for d in [tmp_path, *[p for p in tmp_path.iterdir() if p.is_dir()]]
            if os.access(d, os.R_OK)}
    modes = {p: p.lstat().st_mode for p in tmp_path.rglob("*")}
    with open(stdout or os.devnull, "wb") as out:
        r = kest_run(*args, cwd=tmp_path, stdout=out, stderr=subprocess.PIPE, preexec_fn=preexec)
    err = r.stderr.decode()
    assert r.returncode == status, err
    assert err.count("\n") == 1 and err.startswith("kest: "), err
    assert text in err
    assert {d: snapshot(d) for d in tree} == tree
    assert {p: p.lstat().st_mode for p in tmp_path.rglob("*")} == modes


def test_terminal_refused(copy, tmp_path):
    copy("alice29.txt")
    rc, seen = run_on_terminal(["-c", "alice29.txt"], tmp_path, stdout_tty=True)
    assert rc == 1
    assert seen == b"kest: compressed data not written to a terminal; use -f to force\r\n"


def test_an_error_does_not_stop_the_rest(copy, tmp_path):
    copy("alice29.txt")
    r = kest_run("nothing", "alice29.txt", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == ["kest: nothing: No such file or directory"]
    assert os.listdir(tmp_path) == ["alice29.txt.gz"]


def test_force_overwrites(copy, tmp_path):
    src = copy("alice29.txt")
    original = src.read_bytes()
    (tmp_path / "alice29.txt.gz").write_bytes(b"old")
    r = kest_run("-f", src.name, cwd=tmp_path)
    assert r.returncode == 0
    assert gzip.decompress((tmp_path / "alice29.txt.gz").read_bytes()) == original


# In-process failures that a subprocess cannot be made to meet on cue: the
# disk filling up in the middle of a file, and Ctrl-C in the middle of one.

@pytest.fixture
def large(copy, tmp_path):
    src = copy(LARGE)
    return src, src.read_bytes()


def full_disk_after(limit):
    real = os.write
    written = [0]

    def write(fd, data):
        if fd > 2:
            if written[0] + len(data) > limit:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            written[0] += len(data)
        return real(fd, data)
    return write


class InterruptingKest:
    """The kest module, with a signal arriving during the nth compress call."""

    def __init__(self, n, interrupt):
        self.calls = 0
        self.n = n
        self.interrupt = interrupt
        self.KEST_FMT_GZIP, self.KEST_FMT_ZLIB, self.KEST_FMT_DEFLATE = (
            kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB, kest.KEST_FMT_DEFLATE)

    def compressobj(self, *args):
        real = kest.compressobj(*args)
        outer = self

        class Interrupting:
            def compress(self, data):
                outer.calls += 1
                if outer.calls == outer.n:
                    outer.interrupt()
                return real.compress(data)

            def flush(self):
                return real.flush()
        return Interrupting()

    def encode_segment(self, calls, level, fmt):
        """The library's one-stretch segment encoder, counting its calls."""
        for _ in calls:
            self.calls += 1
            if self.calls == self.n:
                self.interrupt()
        return kest_gzip._native.encode_segment(calls, level, fmt)


def ctrl_c():
    raise KeyboardInterrupt


def sigterm():
    # From a worker thread too: the handler runs in the main thread.
    os.kill(os.getpid(), signal.SIGTERM)


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("fault, status, text", [
    ("disk full", 1, "{src}.gz: No space left on device"),
    (ctrl_c, 130, "interrupted"),
    (sigterm, 143, "terminated by SIGTERM"),
], ids=["disk full", "ctrl-c", "sigterm"])
def test_fault_mid_file(large, tmp_path, monkeypatch, capsys, threads, fault, status, text):
    src, original = large
    if fault == "disk full":
        # The command writes through posix (os.write is the same function).
        monkeypatch.setattr(posix, "write", full_disk_after(3 << 20))
    else:
        fake = InterruptingKest(6, fault)
        monkeypatch.setattr(kest_gzip.segments, "kest", fake)
        monkeypatch.setattr(kest_gzip.segments, "encode_segment", fake.encode_segment)
    handler = signal.getsignal(signal.SIGTERM)
    assert kest_cli.main(["-p", threads, str(src)]) == status
    assert signal.getsignal(signal.SIGTERM) is handler
    monkeypatch.undo()
    assert capsys.readouterr() == ("", f"kest: {text.format(src=src)}\n")
    assert os.listdir(tmp_path) == [src.name]
    assert src.read_bytes() == original


def installed_command():
    places = os.pathsep.join([sysconfig.get_path("scripts"), sysconfig.get_path("scripts", f"{os.name}_user")])
    script = shutil.which("kest", path=places)
    assert script, f"no kest script in {places}"
    return script


def imports_of(argv, cwd):
    """Runs argv with the interpreter telling of every module it imports;
    returns the status, the modules' names and the files of their code."""
    r = subprocess.run(argv, cwd=cwd, capture_output=True, timeout=60, env={**os.environ, "PYTHONVERBOSE": "1"})
    lines = r.stderr.decode(errors="replace").splitlines()
    names = {line.split("'")[1] for line in lines if line.startswith("import '")}
    files = [line.split("'")[1] for line in lines if line.startswith("# code object from '")]
    return r.returncode, names, files


@pytest.mark.parametrize("how", ["installed", "through a link", "moved"])
def test_installed_command(copy, tmp_path, how):
    """The distribution's `kest` (a small program, and its Python half
    .kest.py beside it, which names the interpreter) runs the same
    command: as installed, starting the interpreter without its site and
    finding its own site-packages; through a link to it, as a user's own
    bin directory holds it; and from a place with no site-packages of its
    own, through the interpreter's site after all."""
    script = installed_command()
    if how == "through a link":
        (tmp_path / "bin").mkdir()
        os.symlink(script, tmp_path / "bin" / "kest")
        script = str(tmp_path / "bin" / "kest")
    elif how == "moved":
        (tmp_path / "bin").mkdir()
        for name in ("kest", ".kest.py"):
            shutil.copy2(os.path.join(os.path.dirname(script), name), tmp_path / "bin")
        script = str(tmp_path / "bin" / "kest")
    src = copy("alice29.txt")
    r = subprocess.run([script, "-k", src.name], cwd=tmp_path, capture_output=True)
    assert (r.returncode, r.stderr) == (0, b"")
    assert gunzip(tmp_path / "alice29.txt.gz") == src.read_bytes()
    r = subprocess.run([script, "--help"], capture_output=True, text=True)
    assert r.returncode == 0 and "--threads" in r.stdout
    status, names, files = imports_of([script, "-c", src.name], tmp_path)
    assert status == 0
    # The command's own modules, from the installation the script is in.
    ours = [f for f in files if "kest_cli" in f]
    assert ours and all(f.startswith(os.path.dirname(kest_cli.__file__) + os.sep) for f in ours)
    # Without site, unless the installation is not laid out as the command
    # expects (<prefix>/bin beside <prefix>/lib/pythonX.Y/site-packages).
    prefix = os.path.dirname(os.path.dirname(os.path.realpath(installed_command())))
    usual = os.path.dirname(os.path.dirname(kest_cli.__file__)) in (
        os.path.join(prefix, lib, f"python{sys.version_info[0]}.{sys.version_info[1]}", "site-packages")
        for lib in (sys.platlibdir, "lib"))
    assert ("site" in names) == (how == "moved" or not usual)
    if "site" not in names:
        # Nothing but what the run needs: not even os, nor, for an input
        # of one encoder call, kest_gzip's private extension.
        assert sorted(names & {"os", "kest_gzip._native", *HEAVY}) == []


@pytest.mark.parametrize("force", [False, True], ids=["keeps", "replaces"])
def test_commit_never_replaces_without_force(tmp_path, force):
    """A target that appeared while the output was written: without -f the
    commit refuses and leaves it alone; with -f it is replaced whole."""
    tmp, target = tmp_path / "out.tmp", tmp_path / "out.gz"
    tmp.write_bytes(b"new")
    target.write_bytes(b"theirs")
    if force:
        kest_cli.commit.commit(str(tmp), str(target), force=True)
        assert target.read_bytes() == b"new" and not tmp.exists()
    else:
        with pytest.raises(kest_cli.errors.Failure, match="already exists"):
            kest_cli.commit.commit(str(tmp), str(target), force=False)
        assert target.read_bytes() == b"theirs"


# Modules whose import costs more than a run on a small file takes: a run
# that does not need them must not import them.
HEAVY = ["argparse", "typing", "enum", "re", "threading", "queue", "concurrent", "dataclasses", "inspect",
         "logging", "tempfile", "ctypes", "textwrap", "collections", "signal", "kest_cli.listing",
         "kest_cli.usage", "kest_gzip.reader", "kest_gzip.writer",
         # An input of one encoder call goes through the module's stream alone.
         "kest_cli.parallel", "kest_gzip.pipeline", "kest_gzip.framings", "kest_gzip.segments",
         # A file to find and load for one name: the command's annotations
         # that name what only type checking imports are strings.
         "__future__"]


@pytest.mark.parametrize("args", [["-c", "empty"], ["-dc", "empty.gz"], ["-c", "-p", "4", "empty"], ["-k", "f"]])
def test_start_up_imports_only_what_the_run_needs(tmp_path, args):
    """The few milliseconds before any work are most of a run on a small
    file: the thread pool, the listing, --help's formatting and the parts
    of kest_gzip a run does not use are not imported."""
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "f").write_bytes(b"")
    (tmp_path / "empty.gz").write_bytes(gzip.compress(b""))
    code = ("import sys, kest_cli\n"
            "status = kest_cli.main(sys.argv[1:])\n"
            "sys.stderr.write(' '.join(sorted(sys.modules)))\n"
            "sys.exit(status)\n")
    r = subprocess.run([sys.executable, "-I", "-c", code, *args], cwd=tmp_path, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    loaded = set(r.stderr.decode().split())
    assert "kest_cli.command" in loaded
    # What the interpreter itself loads before any code of ours runs (a
    # site's .pth files may import some of these) is not the command's doing.
    bare = subprocess.run([sys.executable, "-I", "-c", "import sys; print(' '.join(sys.modules))"],
                          capture_output=True, text=True, timeout=60, check=True).stdout.split()
    assert sorted((loaded - set(bare)) & set(HEAVY)) == []
