"""The `kest` command when the world moves under it: inputs replaced, grown,
shrunk or removed while they are read, output that is the input, signals
of every kind and in bursts, a closed stderr, odd names and odd numbers.
Outputs are read back by the gzip command and Python's gzip module."""
import collections
import concurrent.futures
import gzip
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import time
import zlib
from pathlib import Path

import pytest

import kest
import kest_cli
import kest_cli.commit
import kest_cli.errors
import kest_cli.parallel
import kest_gzip.segments
from helpers import CLI, bundled_corpus_repeated as data_of, gunzip, run_on_terminal
# KEST_FUZZ_SCALE multiplies the runs of the timing tests, for longer runs by hand.
SCALE = int(os.environ.get("KEST_FUZZ_SCALE", "1"))
MIB = 1 << 20


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A 24 MiB input (six -p segments) and a 256 MiB one, written once."""
    d = tmp_path_factory.mktemp("big")
    files = {}
    for name, size in (("small", 24 * MIB), ("large", 256 * MIB)):
        data = data_of(size)
        (d / name).write_bytes(data)
        files[name] = d / name
    return files


def leftovers(directory, *expected):
    return sorted(set(os.listdir(directory)) - set(expected))


def bytes_read(pid):
    """What a process has read so far (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])
    except (OSError, StopIteration):
        return 0


def wait_until_read(p, n, timeout=30):
    """Waits until the process p has read n bytes; False if it ended first."""
    end = time.monotonic() + timeout
    while p.poll() is None and time.monotonic() < end:
        if bytes_read(p.pid) >= n:
            return True
        time.sleep(0.001)
    return False


# ---------------------------------------------------------------------------
# An input that changes while it is compressed: the .gz is kept, complete for
# what was read, and so is the input, with a warning.


def append(path):
    with open(path, "ab") as f:
        f.write(b"NEW\n")


def truncate_and_write(path):
    os.truncate(path, 0)
    append(path)


def rewrite_same_size(path):
    with open(path, "r+b") as f:
        f.write(b"CHANGED")
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


def replace(path):
    Path(str(path) + ".new").write_bytes(b"NEW\n")
    os.replace(str(path) + ".new", path)


def remove(path):
    os.unlink(path)


CHANGES = [
    pytest.param(append, "changed while compressing", True, id="grown"),
    pytest.param(truncate_and_write, "changed while compressing", True, id="truncated and written"),
    pytest.param(rewrite_same_size, "changed while compressing", True, id="rewritten, same size"),
    pytest.param(replace, "replaced while compressing", True, id="replaced"),
    pytest.param(remove, "removed while compressing", False, id="removed"),
]


class ChangingKest:
    """The kest module, with the input changed during the nth compress call."""

    def __init__(self, n, change):
        self.calls = 0
        self.n = n
        self.change = change
        self.KEST_FMT_GZIP, self.KEST_FMT_ZLIB, self.KEST_FMT_DEFLATE = (
            kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB, kest.KEST_FMT_DEFLATE)

    def compressobj(self, *args):
        real = kest.compressobj(*args)
        outer = self

        class Changing:
            def compress(self, data):
                outer.calls += 1
                if outer.calls == outer.n:
                    outer.change()
                return real.compress(data)

            def flush(self):
                return real.flush()
        return Changing()

    def encode_segment(self, calls, level, fmt):
        """The library's one-stretch segment encoder, counting its calls."""
        for _ in calls:
            self.calls += 1
            if self.calls == self.n:
                self.change()
        return kest_gzip._native.encode_segment(calls, level, fmt)


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("when", ["mid-run", "after the last read"])
@pytest.mark.parametrize("change, text, kept", CHANGES)
def test_input_changed_while_compressing(tmp_path, monkeypatch, capsys, big, threads, when, change, text, kept):
    src = tmp_path / "log"
    original = big["small"].read_bytes()
    src.write_bytes(original)
    if when == "mid-run":
        fake = ChangingKest(6, lambda: change(src))
        monkeypatch.setattr(kest_gzip.segments, "kest", fake)
        monkeypatch.setattr(kest_gzip.segments, "encode_segment", fake.encode_segment)
    else:
        real_settle = kest_cli.commit.settle

        def settle(*args, **kw):
            change(src)
            return real_settle(*args, **kw)
        monkeypatch.setattr(kest_cli.commit, "settle", settle)
    before = src.read_bytes() if kept and when == "mid-run" and change is append else None
    status = kest_cli.main(["-p", threads, str(src)])
    monkeypatch.undo()
    now = src.read_bytes() if src.exists() else None
    err = capsys.readouterr().err
    assert status == 2, err
    assert err.startswith(f"kest: {src}: {text}") and err.count("\n") == 1, err
    assert f"{src}.gz is complete for what was read" in err
    assert leftovers(tmp_path, "log", "log.gz") == []
    packed = gunzip(tmp_path / "log.gz")
    assert (now is not None) == kept
    # Nothing is lost: the .gz holds what was read, a prefix of the input
    # as it was (or the file that was opened, when it was replaced), and
    # the input holds the rest.
    if change in (append, rewrite_same_size, truncate_and_write, remove):
        assert original.startswith(packed[:len(original) // 2])
    if change is replace:
        assert packed == original and now == b"NEW\n"
    if change is append:
        assert now == original + b"NEW\n"
        assert before is None or now.startswith(before)
    if change is truncate_and_write:
        assert now == b"NEW\n"


def run_and_change(src, args, change, at):
    """Runs the command on src, changes src once the command has read `at`
    bytes of it, and returns the result (None when the command ended first)."""
    p = subprocess.Popen([*CLI, *args, src.name], cwd=src.parent, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reached = wait_until_read(p, at)
    if reached:
        change(src)
    out, err = p.communicate(timeout=60)
    return (p.returncode, err.decode()) if reached else None


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("change, text", [
    pytest.param(replace, "replaced while compressing", id="moved over (mv)"),
    pytest.param(truncate_and_write, "changed while compressing", id="truncated, then a line"),
])
def test_input_changed_under_the_process(tmp_path, big, threads, change, text):
    """The same in a real process, changed from outside when half read."""
    original = big["large"].read_bytes()
    runs = 0
    for attempt in range(3 * SCALE):
        src = tmp_path / "log"
        src.write_bytes(original)
        result = run_and_change(src, ["-p", threads], change, len(original) // 2)
        if result is None:
            os.unlink(tmp_path / "log.gz")
            continue
        runs += 1
        rc, err = result
        assert (rc, text in err) == (2, True), err
        assert src.read_bytes() == b"NEW\n"
        packed = gunzip(tmp_path / "log.gz")
        assert original.startswith(packed) and len(packed) >= len(original) // 4
        assert leftovers(tmp_path, "log", "log.gz") == []
        os.unlink(tmp_path / "log.gz")
    assert runs, "the command was never caught mid-run"


def test_unchanged_input_is_still_replaced(tmp_path, big, capsys):
    """The checks find nothing in an input that stays put, with -p or not,
    nor in an empty one."""
    for threads in ["1", "8"]:
        for data in [big["small"].read_bytes(), b""]:
            src = tmp_path / "log"
            src.write_bytes(data)
            assert kest_cli.main(["-p", threads, str(src)]) == 0
            assert capsys.readouterr().err == ""
            assert os.listdir(tmp_path) == ["log.gz"]
            assert gzip.decompress((tmp_path / "log.gz").read_bytes()) == data
            os.unlink(tmp_path / "log.gz")


# ---------------------------------------------------------------------------
# Output that is the input.


@pytest.mark.parametrize("args, shell", [
    pytest.param(["-c", "self"], "{kest} -c self >> self", id="-c file >> file"),
    pytest.param(["-c", "self"], "{kest} -c self 1<> self", id="-c file 1<> file"),
    pytest.param([], "{kest} < self >> self", id="stdin >> stdin"),
    pytest.param(["-c", "other", "self"], "{kest} -c other self >> self", id="second operand"),
    pytest.param(["-dc", "self"], "{kest} -dc self >> self", id="-d"),
])
def test_output_is_an_input(tmp_path, args, shell):
    data = data_of(4 * MIB)
    (tmp_path / "self").write_bytes(gzip.compress(data) if "-dc" in args else data)
    (tmp_path / "other").write_bytes(b"other\n")
    before = (tmp_path / "self").read_bytes()
    kest = " ".join(map(str, CLI))
    # A command that feeds on its own output stops at 64 MiB (SIGXFSZ).
    r = subprocess.run("ulimit -f 65536; " + shell.format(kest=kest), shell=True, cwd=tmp_path,
                       capture_output=True, timeout=60)
    name = "stdin" if not args else "self"
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == [f"kest: {name}: input file is output file"]
    after = (tmp_path / "self").read_bytes()
    if "other" in args:
        after, tail = after[:len(before)], after[len(before):]
        assert gzip.decompress(tail) == b"other\n"
    assert after == before


# ---------------------------------------------------------------------------
# Signals: any number, in any order, at any time; the command ends with
# 128 + the first one, removes nothing it has not finished with and leaves
# no temporary file.


def signal_run(args, cwd, signals, at, gap):
    """Starts the command, sends `signals` `gap` seconds apart once it has
    read `at` bytes; returns (status, stderr, reached) or raises on a hang."""
    p = subprocess.Popen([*CLI, *args], cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    reached = wait_until_read(p, at)
    for i, signum in enumerate(signals):
        if i:
            time.sleep(gap)
        try:
            p.send_signal(signum)
        except ProcessLookupError:
            pass
    try:
        err = p.communicate(timeout=20)[1]
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "hang", "", reached
    return p.returncode, err.decode(), reached


def test_signal_bursts_end_the_command(tmp_path, big):
    """Two to five SIGINT and SIGTERM, a few milliseconds apart, into
    `kest -p 8` writing a file or stdout: every run ends at once with 130 or
    143, one line, no traceback, the input whole and nothing else left."""
    src = big["large"]
    size = src.stat().st_size
    rng = random.Random(12)
    plans = []
    for i in range(120 * SCALE):
        to_file = i % 2 == 0
        count = rng.choice([2, 2, 2, 3, 5])
        signals = [rng.choice([signal.SIGINT, signal.SIGTERM]) for _ in range(count)]
        plans.append((i, to_file, signals, rng.uniform(0.05, 0.8) * size, rng.uniform(0, 0.005)))

    def one(plan):
        i, to_file, signals, at, gap = plan
        d = tmp_path / f"run{i}"
        d.mkdir()
        os.link(src, d / "large")
        args = ["-k", "-p", "8", "large"] if to_file else ["-c", "-p", "8", "large"]
        rc, err, reached = signal_run(args, d, signals, at, gap)
        left = leftovers(d, "large")
        if rc == 0 and left == ["large.gz"]:
            os.unlink(d / "large.gz")  # the signals came after the end
            left = []
        return i, signals, rc, err, left

    faults = collections.Counter()
    examples = []
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        for i, signals, rc, err, left in pool.map(one, plans):
            fault = ("hang" if rc == "hang" else f"killed by {signal.Signals(-rc).name}" if rc < 0
                     else "traceback" if "Traceback" in err else "files left" if left
                     else f"status {rc}" if rc not in (0, 130, 143) else "not one line" if err.count("\n") > 1
                     else None)
            if fault:
                faults[fault] += 1
                examples.append((i, [s.name for s in signals], rc, err[-300:], left))
    assert src.read_bytes() == data_of(src.stat().st_size)
    assert not faults, f"{sum(faults.values())} of {len(plans)} runs went wrong: {dict(faults)}; {examples[:3]}"


TERMINATING = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM,
               signal.SIGKILL]


@pytest.mark.parametrize("named", [False, True], ids=["unnamed temporary", "named temporary"])
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("signum", TERMINATING, ids=[s.name for s in TERMINATING])
def test_no_temporary_file_left_by_a_signal(tmp_path, big, signum, threads, named):
    """Whatever ends the command in the middle of a file leaves the input
    and nothing else. Where temporary files cannot be unnamed, every signal
    that can be caught is, and SIGKILL is the one exception."""
    if named and signum == signal.SIGKILL:
        pytest.skip("nothing can clean up after SIGKILL")
    src = big["large"]
    prelude = "import os, sys\n"
    if named:
        prelude += "del os.O_TMPFILE\n"
    code = prelude + "import kest_cli\nsys.exit(kest_cli.main(sys.argv[1:]))\n"
    caught = 0
    for attempt in range(5 * SCALE):
        d = tmp_path / f"run{attempt}"
        d.mkdir()
        os.link(src, d / "large")
        p = subprocess.Popen([sys.executable, "-c", code, "-k", "-p", threads, "large"], cwd=d,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if wait_until_read(p, src.stat().st_size // 3):
            p.send_signal(signum)
            caught += 1
        err = p.communicate(timeout=30)[1].decode()
        left = leftovers(d, "large")
        if p.returncode == 0:
            assert left == ["large.gz"]
            continue
        assert left == [], (p.returncode, err)
        assert p.returncode in (128 + signum, -signum), err
        assert "Traceback" not in err
    assert caught


# ---------------------------------------------------------------------------
# A signal after the work is done.


@pytest.mark.parametrize("operands, status, text", [
    pytest.param(["a"], 0, "", id="last operand: done"),
    pytest.param(["a", "b"], 143, "kest: terminated by SIGTERM\n", id="more to do: stops before the next"),
])
def test_signal_while_committing(tmp_path, monkeypatch, capsys, operands, status, text):
    for name in "ab":
        (tmp_path / name).write_bytes(data_of(MIB))
    def then_sigterm(real):
        def commit(*args, **kw):
            result = real(*args, **kw)
            os.kill(os.getpid(), signal.SIGTERM)
            return result
        return commit
    for name in ("commit", "commit_unnamed"):  # whichever the file system has
        monkeypatch.setattr(kest_cli.commit, name, then_sigterm(getattr(kest_cli.commit, name)))
    assert kest_cli.main([str(tmp_path / n) for n in operands]) == status
    monkeypatch.undo()
    assert capsys.readouterr().err == text
    # a is done: its .gz complete and a itself gone; b is untouched.
    assert gzip.decompress((tmp_path / "a.gz").read_bytes()) == data_of(MIB)
    assert sorted(os.listdir(tmp_path)) == ["a.gz", "b"]


# ---------------------------------------------------------------------------
# stderr closed, odd names, odd thread counts.


def test_closed_stderr_goes_on_with_the_next_operand(tmp_path):
    (tmp_path / "s1").write_bytes(b"hello\n" * 1000)
    kest = " ".join(map(str, CLI))
    r = subprocess.run(f"{kest} nonexist s1 2>&-", shell=True, cwd=tmp_path, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert os.listdir(tmp_path) == ["s1.gz"]
    assert gunzip(tmp_path / "s1.gz") == b"hello\n" * 1000
    r = subprocess.run(f"{kest} -v -d s1.gz 2>&-", shell=True, cwd=tmp_path, capture_output=True, timeout=60)
    assert r.returncode == 0 and os.listdir(tmp_path) == ["s1"]


@pytest.mark.parametrize("name, shown", [
    pytest.param("a\nb", "'a'$'\\n''b'", id="newline"),
    pytest.param("\x1b[31mred", "$'\\033''[31mred'", id="escape sequence"),
    pytest.param("tab\there", "'tab'$'\\t''here'", id="tab"),
    pytest.param("it's\r", "'it'\\''s'$'\\r'", id="quote and return"),
    pytest.param(os.fsdecode(b"\x9bbyte"), "$'\\233''byte'", id="8-bit control"),
    pytest.param("\u009b[31m", "$'\\302\\233''[31m'", id="C1 control"),
    pytest.param("plain name.txt", "plain name.txt", id="plain"),
])
def test_names_are_shown_escaped(tmp_path, name, shown):
    r = subprocess.run([*CLI, name], cwd=tmp_path, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.decode() == f"kest: {shown}: No such file or directory\n"


def test_progress_bar_escapes_the_name(tmp_path, big):
    name = "\x1b[31m\nred"
    os.link(big["small"], tmp_path / name)
    rc, seen = run_on_terminal(["-k", name], tmp_path)
    assert rc == 0
    assert b"\x1b[31m" not in seen and b"\n" not in seen
    assert b"$'\\033'" in seen


@pytest.mark.parametrize("value", ["-1", "\u0663", "1_6", "+8", " 8", "0x8", "129"])
@pytest.mark.parametrize("form", ["-p {}", "-p{}", "--threads={}", "--threads {}"])
def test_bad_thread_counts_refused(tmp_path, value, form):
    (tmp_path / "f").write_bytes(b"x")
    args = form.format(value).split(" ", 1) if " " in form else [form.format(value)]
    r = subprocess.run([*CLI, *args, "f"], cwd=tmp_path, capture_output=True, timeout=60)
    err = r.stderr.decode()
    assert r.returncode == 1 and err.count("\n") == 1, err
    # The count as typed, never what it was taken for.
    assert f"invalid thread count '{value}'" in err and "a whole number from 0 to 128" in err, err
    assert os.listdir(tmp_path) == ["f"]


@pytest.mark.parametrize("setup, args, signum", [
    pytest.param(None, ["-c"], signal.SIGTERM, id="stdin pipe with no data"),
    pytest.param(None, ["-c", "-p", "4"], signal.SIGINT, id="-p, stdin pipe with no data"),
    pytest.param(lambda d: os.mkfifo(d / "fifo"), ["-c", "fifo"], signal.SIGINT, id="FIFO with no writer"),
])
def test_a_signal_ends_a_blocked_wait(tmp_path, setup, args, signum):
    if setup:
        setup(tmp_path)
    writer = subprocess.Popen(["sleep", "60"], stdout=subprocess.PIPE)
    try:
        p = subprocess.Popen([*CLI, *args], cwd=tmp_path, stdin=writer.stdout, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        writer.stdout.close()
        time.sleep(0.5)  # started, and waiting
        assert p.poll() is None
        p.send_signal(signum)
        err = p.communicate(timeout=10)[1].decode()
    finally:
        writer.kill()
        writer.wait()
    assert p.returncode == 128 + signum
    assert err == ("kest: interrupted\n" if signum == signal.SIGINT else "kest: terminated by SIGTERM\n")


def test_ignored_signals_stay_ignored(tmp_path, big):
    """Under nohup SIGHUP is ignored, and stays so: the run goes on."""
    os.link(big["large"], tmp_path / "large")
    p = subprocess.Popen([*CLI, "-k", "large"], cwd=tmp_path, stderr=subprocess.PIPE,
                         preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    assert wait_until_read(p, big["large"].stat().st_size // 3)
    p.send_signal(signal.SIGHUP)
    assert p.communicate(timeout=60)[1] == b"" and p.returncode == 0
    assert gunzip(tmp_path / "large.gz") == big["large"].read_bytes()


@pytest.mark.parametrize("exists", [False, True], ids=["new", "in the way"])
@pytest.mark.parametrize("force", [False, True], ids=["no -f", "-f"])
def test_unnamed_output_put_in_place(tmp_path, exists, force):
    fd = kest_cli.commit.open_unnamed(str(tmp_path))
    if fd is None:
        pytest.skip("no unnamed files here")
    target = tmp_path / "out.gz"
    if exists:
        target.write_bytes(b"theirs")
    try:
        os.write(fd, b"ours")
        if exists and not force:
            with pytest.raises(kest_cli.errors.Failure, match="already exists"):
                kest_cli.commit.commit_unnamed(fd, str(target), force)
        else:
            kest_cli.commit.commit_unnamed(fd, str(target), force)
    finally:
        os.close(fd)
    assert target.read_bytes() == (b"theirs" if exists and not force else b"ours")
    assert os.listdir(tmp_path) == ["out.gz"]  # no hidden name left


# ---------------------------------------------------------------------------
# Descriptors that do not block: a read that finds nothing yet is not the
# end of the input, nor a write that finds the pipe full a failure.


def nonblocking_pipe():
    r, w = os.pipe()
    os.set_blocking(r, False)
    return r, w


def feed_slowly(fd, data, delay, piece=64 << 10):
    """Writes data into fd in pieces with pauses, after delay seconds with
    nothing written, then closes fd."""
    time.sleep(delay)
    with os.fdopen(fd, "wb", buffering=0) as f:
        for i in range(0, len(data), piece):
            try:
                f.write(data[i:i + piece])
            except BrokenPipeError:
                return  # the command stopped reading: the output shows what it kept
            time.sleep(0.002)


@pytest.mark.parametrize("delay", [0, 0.3], ids=["data at once", "no data at the first read"])
@pytest.mark.parametrize("args", [["-c"], ["-c", "-p", "4"], ["-c", "--format", "zlib"], ["-dc"]])
def test_nonblocking_stdin_is_read_to_its_end(tmp_path, args, delay):
    original = data_of(3 * MIB)
    data = gzip.compress(original, 1) if args == ["-dc"] else original
    r, w = nonblocking_pipe()
    p = subprocess.Popen([*CLI, *args], stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(r)
    writer = concurrent.futures.ThreadPoolExecutor(1).submit(feed_slowly, w, data, delay)
    out, err = p.communicate(timeout=60)
    writer.result()
    assert (p.returncode, err) == (0, b"")
    if args == ["-dc"]:
        assert out == original
    elif "zlib" in args:
        assert zlib.decompress(out) == original
    else:
        assert gzip.decompress(out) == original


def test_nonblocking_stdout_gets_all_of_the_output(tmp_path):
    """A reader slower than the command: writes that find the pipe full
    wait for room."""
    original = data_of(3 * MIB)
    (tmp_path / "f").write_bytes(original)
    r, w = os.pipe()
    os.set_blocking(w, False)
    p = subprocess.Popen([*CLI, "-c", "-0", "f"], cwd=tmp_path, stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    packed = b""
    with os.fdopen(r, "rb", buffering=0) as f:
        while piece := f.read(16 << 10):
            packed += piece
            time.sleep(0.0005)
    err = p.communicate(timeout=60)[1]
    assert (p.returncode, err) == (0, b"")
    assert gzip.decompress(packed) == original


# ---------------------------------------------------------------------------
# -r on a tree of any depth, and the batch of inputs removed together.


def nest(top, depth):
    """depth directories, one inside the other, under top, with a file in
    every hundredth; made through descriptors, since the path of the
    deepest can be longer than the system takes."""
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY)
    for level in range(depth):
        os.mkdir("d", dir_fd=fd)
        if level % 100 == 0:
            with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(b"some text\n" * 10)
        inner = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    os.close(fd)


def unnest(top):
    """Removes what nest() made, without recursion."""
    fds = [os.open(top, os.O_RDONLY)]
    while "d" in os.listdir(fds[-1]):
        fds.append(os.open("d", os.O_RDONLY, dir_fd=fds[-1]))
    while fds:
        fd = fds.pop()
        for name in os.listdir(fd):
            if name != "d":
                os.unlink(name, dir_fd=fd)
        if fds:
            os.rmdir("d", dir_fd=fds[-1])
        os.close(fd)


@pytest.mark.parametrize("depth", [1000, 5000])
def test_recursive_into_a_deep_tree(tmp_path, depth):
    """Every level whose name the system takes is compressed; a deeper one
    gets one line; the next operand is done either way."""
    nest(tmp_path / "top", depth)
    (tmp_path / "other").write_bytes(b"other\n")
    try:
        r = subprocess.run([*CLI, "-r", "top", "other"], cwd=tmp_path, capture_output=True, timeout=120)
        assert r.stderr.count(b"\n") <= 1 and b"Traceback" not in r.stderr, r.stderr[-500:]
        assert gunzip(tmp_path / "other.gz") == b"other\n"
        assert r.returncode == (0 if depth * 2 < os.pathconf(tmp_path, "PC_PATH_MAX") else 1)
        path = tmp_path / "top"
        for level in range(min(depth, 1000)):
            assert sorted(os.listdir(path)) == (["d", "f.gz"] if level % 100 == 0 else ["d"])
            path = path / "d"
    finally:
        unnest(tmp_path / "top")


def crash_after_sync(args, cwd):
    """Runs the command with a crash (SIGKILL) right after its first sync of
    a batch of outputs."""
    code = ("import os, signal, sys\n"
            "import kest_cli, kest_cli.removal as removal\n"
            "real = removal.sync_outputs\n"
            "def sync_then_crash(*a):\n"
            "    real(*a)\n"
            "    os.kill(os.getpid(), signal.SIGKILL)\n"
            "removal.sync_outputs = sync_then_crash\n"
            "sys.exit(kest_cli.main(sys.argv[1:]))\n")
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, capture_output=True, timeout=60)


def test_crash_between_sync_and_removal_keeps_both(tmp_path):
    names = [f"f{i}" for i in range(40)]
    for i, name in enumerate(names):
        (tmp_path / name).write_bytes(data_of(1000 + 997 * i))
    r = crash_after_sync(names, tmp_path)
    assert r.returncode == -signal.SIGKILL, r.stderr
    # Every input is still there, and every output is complete beside it.
    assert sorted(os.listdir(tmp_path)) == sorted(names + [n + ".gz" for n in names])
    for i, name in enumerate(names):
        assert gunzip(tmp_path / (name + ".gz")) == data_of(1000 + 997 * i) == (tmp_path / name).read_bytes()


@pytest.mark.parametrize("mode", [[], ["--synchronous"], ["--no-sync"]], ids=["batch", "each", "none"])
def test_sync_modes_remove_every_input(tmp_path, mode):
    names = [f"f{i}" for i in range(20)]
    for name in names:
        (tmp_path / name).write_bytes(name.encode() * 100)
    r = subprocess.run([*CLI, *mode, "-v", *names], cwd=tmp_path, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr.decode().splitlines() == [f"{n}:\t{r.stderr.decode().splitlines()[i].split(chr(9))[1]}"
                                              for i, n in enumerate(names)]
    assert all(line.endswith(f" -- replaced with {n}.gz") for line, n in zip(r.stderr.decode().splitlines(), names))
    assert sorted(os.listdir(tmp_path)) == sorted(n + ".gz" for n in names)
    for name in names:
        assert gunzip(tmp_path / (name + ".gz")) == name.encode() * 100


# ---------------------------------------------------------------------------
# Ctrl-C from the first line of the command on.


def installed_script():
    places = os.pathsep.join([sysconfig.get_path("scripts"), sysconfig.get_path("scripts", f"{os.name}_user")])
    script = shutil.which("kest", path=places)
    assert script, f"no kest script in {places}"
    return script


def before_the_command(err, script):
    """Whether a run was stopped by the interpreter's own start-up, before
    the line of the command's Python half (.kest.py, beside the script)
    that holds the signals back had run: nothing of the command can act
    then."""
    half = os.path.join(os.path.dirname(script), ".kest.py")
    lines = Path(half).read_text().splitlines()
    holding = next(i for i, line in enumerate(lines, 1) if "pthread_sigmask" in line)
    frames = re.findall(rb'File "([^"]*)", line (\d+)', err)
    ours = [path for path, line in frames
            if b"kest" in os.path.basename(os.path.dirname(path))
            or (os.path.basename(path) == b".kest.py" and int(line) > holding)]
    return b"KeyboardInterrupt" in err and not ours


def test_early_ctrl_c_ends_as_any_interrupt(tmp_path):
    """Ctrl-C at any moment of a run's first tens of milliseconds: status
    130 (or 0 when the run was over first) and one line at most, never a
    traceback."""
    # Long enough that the command's own work, not the interpreter's
    # start, takes most of a run, so that most delays land inside it.
    (tmp_path / "f").write_bytes(data_of(8 * MIB))
    script = installed_script()
    outcomes = collections.Counter()
    faults = []
    # Delays across the whole of a run, however long one takes here.
    times = []
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([script, "-c", "f"], cwd=tmp_path, stdout=subprocess.DEVNULL, check=True, timeout=60)
        times.append(time.monotonic() - start)
    run_time = sorted(times)[1]
    for i in range(40):
        delay = run_time * (0.05 + 0.03 * i)
        r = subprocess.run(["timeout", "--preserve-status", "-s", "INT", f"{delay:.4f}", script, "-c", "f"],
                           cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        if before_the_command(r.stderr, script):
            outcomes["interpreter"] += 1
        elif r.returncode not in (0, 130) or r.stderr.count(b"\n") > 1 or b"Traceback" in r.stderr:
            faults.append((delay, r.returncode, r.stderr[-400:]))
        else:
            outcomes["interrupted" if r.returncode == 130 else "done"] += 1
    assert not faults, faults[:3]
    assert outcomes["interrupted"] >= 5, outcomes
