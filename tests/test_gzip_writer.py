"""kest_gzip's writer: the command's bytes for every thread count and write
pattern, the header rules, flush, the failure paths (a broken pipe,
Ctrl-C, fork, an unclosed writer at exit), tarfile and pipes; judged by
Python's gzip and zlib, gzip -t and pigz -t."""
import array
import gzip
import io
import mmap
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import textwrap
import threading
import time
import zlib
from pathlib import Path

import pytest

import kest_gzip
from kest_gzip import SEGMENT_SIZE, GzipWriter
from conftest import CORPUS

CLI = [sys.executable, "-m", "kest_cli"]


@pytest.fixture(scope="module")
def data():
    """Over two segments of text with some noise in it."""
    block = (CORPUS / "pystdlib.tar").read_bytes()[:3 << 20] + os.urandom(70000)
    size = 2 * SEGMENT_SIZE + 777777
    return (block * (size // len(block) + 1))[:size]


@pytest.fixture(scope="module")
def command_output(data, tmp_path_factory):
    src = tmp_path_factory.mktemp("cmd") / "in"
    src.write_bytes(data)
    r = subprocess.run([*CLI, "-n", "-c", str(src)], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def judge(path, data):
    """Every reader that is at hand agrees that path holds data."""
    with open(path, "rb") as f:
        assert gzip.decompress(f.read()) == data
    for tool in ("gzip", "pigz"):
        if shutil.which(tool) is None:
            pytest.skip(f"no {tool} command")
        r = subprocess.run([tool, "-t", str(path)], capture_output=True)
        assert r.returncode == 0, (tool, r.stderr)


def write_pattern(w, data, pattern):
    if pattern == "whole":
        assert w.write(data) == len(data)
        return
    sizes = {"1 MiB + 1": [(1 << 20) + 1], "ragged": [1, 100, 4095, 70000, 1 << 20, 3, 5 << 20]}[pattern]
    pos = i = 0
    kinds = [bytes, bytearray, memoryview, lambda b: array.array("B", b)]
    while pos < len(data):
        n = sizes[i % len(sizes)]
        piece = kinds[i % len(kinds)](data[pos:pos + n])
        assert w.write(piece) == len(data[pos:pos + n])
        pos += n
        i += 1


@pytest.mark.parametrize("threads", [0, 1, 3, -1])
@pytest.mark.parametrize("pattern", ["whole", "1 MiB + 1", "ragged"])
def test_the_commands_bytes_for_every_thread_count(data, command_output, threads, pattern):
    out = io.BytesIO()
    with GzipWriter(out, threads=threads, mtime=0) as w:
        write_pattern(w, data, pattern)
        assert w.tell() == len(data)
    assert out.getvalue() == command_output
    assert kest_gzip.compress(data, mtime=0, threads=threads) == command_output


@pytest.mark.parametrize("size", [0, 1, SEGMENT_SIZE, 2 * SEGMENT_SIZE])
def test_segment_boundaries_and_empty_input(tmp_path, size, data):
    """An input that ends on a segment boundary, and no input at all, give
    the command's bytes too (the full segment is then the last)."""
    payload = (data * 2)[:size]
    src = tmp_path / "in"
    src.write_bytes(payload)
    ref = subprocess.run([*CLI, "-n", "-c", str(src)], capture_output=True, timeout=120).stdout
    with kest_gzip.open(tmp_path / "out.gz", "wb", mtime=0, stored_name="", threads=2) as w:
        w.write(payload)
    assert (tmp_path / "out.gz").read_bytes() == ref
    judge(tmp_path / "out.gz", payload)


def test_a_path_target_stores_gzips_name_and_time(tmp_path):
    """The header as gzip.GzipFile writes it for the same target: the base
    name without .gz, the time now unless given."""
    target = tmp_path / "big.log.gz"
    before = int(time.time())
    with kest_gzip.open(target, "wb") as w:
        w.write(b"hello")
    raw = target.read_bytes()
    assert raw[3] == 8 and raw[10:18] == b"big.log\0"
    assert before <= int.from_bytes(raw[4:8], "little") <= time.time() + 1
    assert w.name == str(target) and w.mtime >= before
    judge(target, b"hello")

    # The command's bytes for the same header settings.
    (tmp_path / "big.log").write_bytes(b"hello")
    os.utime(tmp_path / "big.log", (1000000, 1000000))
    ref = subprocess.run([*CLI, "-c", str(tmp_path / "big.log")], capture_output=True).stdout
    with kest_gzip.open(target, "wb", mtime=1000000) as w:
        w.write(b"hello")
    assert target.read_bytes() == ref


@pytest.mark.parametrize("kwargs, name", [
    ({}, b""),  # a file object without a name
    ({"stored_name": ""}, b""),
    ({"stored_name": "x.txt"}, b"x.txt"),
    ({"stored_name": "caf\xe9"}, b"caf\xe9"),
])
def test_stored_name(kwargs, name):
    out = io.BytesIO()
    with GzipWriter(out, mtime=0, **kwargs) as w:
        w.write(b"abc")
    raw = out.getvalue()
    assert raw[10:10 + len(name) + 1] == name + b"\0" if name else raw[3] == 0
    assert gzip.decompress(raw) == b"abc"


def test_non_latin1_path_stores_no_name(tmp_path):
    target = tmp_path / "\u20ac.gz"
    with kest_gzip.open(target, "wb") as w:
        w.write(b"abc")
    assert target.read_bytes()[3] == 0


@pytest.mark.parametrize("kwargs, error", [
    ({"mtime": -1}, ValueError),
    ({"mtime": 1 << 32}, ValueError),
    ({"stored_name": "a\0b"}, ValueError),
    ({"stored_name": "\u20ac"}, ValueError),
    ({"compresslevel": 10}, ValueError),
    ({"compresslevel": -1}, ValueError),
    ({"threads": -2}, ValueError),
    ({"threads": 1.5}, TypeError),
    ({"mode": "rb"}, ValueError),
    ({"mode": "wt"}, ValueError),
    ({"bgzf": True, "mtime": 5}, ValueError),
    ({"bgzf": True, "stored_name": "x"}, ValueError),
    ({"index": True}, ValueError),  # a file object target has no path to put it beside
    ({"index": 3}, TypeError),
])
def test_refused_arguments_write_nothing(kwargs, error):
    out = io.BytesIO()
    with pytest.raises(error):
        GzipWriter(out, **kwargs)
    assert out.getvalue() == b""


def test_level_0_stores():
    data = os.urandom(100000)
    raw = kest_gzip.compress(data, 0)
    assert len(raw) < len(data) + 100 and gzip.decompress(raw) == data
    assert raw == kest_gzip.compress(data, 0, threads=0)
    assert kest_gzip.compress(b"a" * 100000, 1) == kest_gzip.compress(b"a" * 100000, 9)


def test_write_keeps_no_reference_and_refuses_cleanly():
    out = io.BytesIO()
    with GzipWriter(out, mtime=0) as w:
        buf = bytearray(b"x" * 5000)
        w.write(buf)
        buf.extend(b"y" * 10)  # no export of buf is left
        buf[:] = b"z" * 5000  # and what was written is a copy
        w.write(memoryview(b"abcd").cast("B", (2, 2)))
        big = "secret" * 100000
        with pytest.raises(TypeError) as e:
            w.write(big)
        assert "secret" not in str(e.value) and len(str(e.value)) < 100
        with pytest.raises(BufferError):
            w.write(memoryview(b"abcdef")[::2])
        w.write(b"!")  # the refusals broke nothing
    assert gzip.decompress(out.getvalue()) == b"x" * 5000 + b"abcd!"


def test_any_bytes_like_object(tmp_path):
    payload = os.urandom(3000)
    (tmp_path / "m").write_bytes(payload)
    out = io.BytesIO()
    with open(tmp_path / "m", "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        with GzipWriter(out) as w:
            for obj in (payload, bytearray(payload), memoryview(payload), array.array("I", payload), m):
                assert w.write(obj) == 3000
    assert gzip.decompress(out.getvalue()) == payload * 5


def test_flush_makes_everything_so_far_readable(data, tmp_path):
    """After flush() the target holds a readable prefix; the member stays
    one valid member; close() then adds no segment, only the end."""
    target = tmp_path / "f.gz"
    with kest_gzip.open(target, "wb", threads=2) as w:
        w.write(data[:5000000])
        w.flush()
        d = zlib.decompressobj(31)
        assert d.decompress(target.read_bytes()) == data[:5000000]
        w.write(data[5000000:5000100])
        w.flush()
        w.flush()  # nothing buffered: nothing written
        size = target.stat().st_size
        assert zlib.decompressobj(31).decompress(target.read_bytes()) == data[:5000100]
    raw = target.read_bytes()
    assert len(raw) == size + 2 + 8  # an empty final block and the trailer
    judge(target, data[:5000100])


def test_text_and_append_modes(tmp_path):
    target = tmp_path / "t.gz"
    with kest_gzip.open(target, "wt", encoding="utf-8", newline="\r\n") as f:
        f.write("h\xe9llo\nworld\n")
    with kest_gzip.open(target, "at", encoding="utf-8") as f:
        f.write("more\n")
    assert gzip.decompress(target.read_bytes()) == "h\xe9llo\r\nworld\r\nmore\n".encode()
    with pytest.raises(FileExistsError):
        kest_gzip.open(target, "xb")
    with kest_gzip.open(tmp_path / "new.gz", "x") as f:
        f.write(b"x")
    judge(tmp_path / "new.gz", b"x")


def test_open_refusals(tmp_path):
    with pytest.raises(TypeError):
        kest_gzip.open(3.5, "wb")
    with pytest.raises(ValueError):
        kest_gzip.open(tmp_path / "a.gz", "wb", encoding="utf-8")
    with pytest.raises(ValueError):
        kest_gzip.open(tmp_path / "a.gz", "rwb")
    with pytest.raises(ValueError):
        kest_gzip.open(tmp_path / "a.gz", "rb", bgzf=True)
    with pytest.raises(ValueError):
        kest_gzip.open(tmp_path / "a.gz", "rb", mtime=3)
    with pytest.raises(ValueError):
        kest_gzip.open(tmp_path / "a.gz", "ab", index=True)
    with pytest.raises(ValueError):
        kest_gzip.open(tmp_path / "a.gz", "ab", bgzf=True)
    assert not (tmp_path / "a.gz").exists()
    with pytest.raises(ValueError):
        kest_gzip.open(tmp_path / "a.gz", "wt", compresslevel=10)


def test_read_modes_open_the_reader(tmp_path):
    with kest_gzip.open(tmp_path / "r.gz", "wt", encoding="latin-1") as f:
        f.write("caf\xe9\nline two\n")
    with kest_gzip.open(tmp_path / "r.gz") as f:
        assert isinstance(f, kest_gzip.GzipReader) and f.read() == b"caf\xe9\nline two\n"
    with kest_gzip.open(tmp_path / "r.gz", "rt", encoding="latin-1") as f:
        assert f.readlines() == ["caf\xe9\n", "line two\n"]


def test_a_file_object_is_not_closed(tmp_path):
    with open(tmp_path / "f.gz", "wb") as target:
        with kest_gzip.open(target, "wt") as f:
            f.write("abc")
        assert not target.closed
        target.write(gzip.compress(b"def"))
    with gzip.open(tmp_path / "f.gz") as f:
        assert f.read() == b"abcdef"


def test_file_object_interface(tmp_path):
    with open(tmp_path / "f.gz", "wb") as target:
        w = GzipWriter(target)
        assert w.writable() and not w.readable() and not w.seekable()
        assert w.fileno() == target.fileno() and w.name == target.name and w.mode == "wb"
        with pytest.raises(io.UnsupportedOperation):
            w.read()
        w.close()
        w.close()
        assert w.closed
        with pytest.raises(ValueError):
            w.write(b"x")
        with pytest.raises(ValueError):
            w.tell()


def test_tarfile_through_the_writer(tmp_path, data):
    with kest_gzip.open(tmp_path / "a.tar.gz", "wb", threads=2) as w:
        with tarfile.open(fileobj=w, mode="w") as tar:
            for i in range(3):
                info = tarfile.TarInfo(f"part{i}")
                info.size = len(data) // 3
                tar.addfile(info, io.BytesIO(data[i * info.size:(i + 1) * info.size]))
    with tarfile.open(tmp_path / "a.tar.gz", "r:gz") as tar:
        assert tar.extractfile("part1").read() == data[len(data) // 3:2 * (len(data) // 3)]


def test_a_pipe_target(data, command_output):
    r, wfd = os.pipe()
    got = []
    reader = threading.Thread(target=lambda: got.append(b"".join(iter(lambda: os.read(r, 1 << 16), b""))))
    reader.start()
    with open(wfd, "wb", buffering=0) as target:
        with GzipWriter(target, mtime=0, threads=4) as w:
            assert not w.seekable()
            w.write(data)
    reader.join()
    os.close(r)
    assert got[0] == command_output


def test_after_a_failure_the_writer_is_broken(data):
    r, wfd = os.pipe()
    target = open(wfd, "wb", buffering=0)
    w = GzipWriter(target, threads=2)
    os.close(r)  # the reader goes away
    with pytest.raises(BrokenPipeError):
        w.write(data)
        w.flush()
    with pytest.raises(ValueError, match="failed earlier"):
        w.write(b"x")
    with pytest.raises(ValueError, match="failed earlier"):
        w.flush()
    w.close()  # releases, writes nothing, raises nothing
    assert w.closed and not [t for t in threading.enumerate() if t.name.startswith("kest_gzip")]
    target.close()


def test_a_background_error_comes_with_the_next_call():
    """A worker's failure is raised by the caller's next call into the
    pipeline, which is then broken; its threads end."""
    from kest_gzip.framings import gzip_framing
    from kest_gzip.pipeline import SegmentPipeline
    from kest_gzip.segments import gzip_header

    good = gzip_framing(gzip_header())

    def encode(calls, level):
        if calls and calls[0].startswith(b"bad"):
            raise MemoryError("no room")
        return good.encode(calls, level)

    out = []
    pipe = SegmentPipeline(out.append, good.replace(encode=encode), level=1, threads=2)
    pipe.submit([b"fine"])
    with pytest.raises(MemoryError):
        for _ in range(10):
            pipe.submit([b"bad"])
    with pytest.raises(ValueError, match="failed earlier"):
        pipe.submit([b"fine"])
    with pytest.raises(ValueError):
        pipe.close()
    assert not [t for t in threading.enumerate() if t.name.startswith("kest_gzip")]


def test_a_workers_error_comes_with_the_writers_next_call(monkeypatch):
    """A segment that fails in a worker is raised by the next write, even
    one that would only have been buffered."""
    import kest_gzip.writer
    from kest_gzip.framings import gzip_framing

    def failing_framing(header):
        good = gzip_framing(header)

        def encode(calls, level):
            raise MemoryError("no room")
        return good.replace(encode=encode)
    monkeypatch.setattr(kest_gzip.writer, "gzip_framing", failing_framing)
    w = GzipWriter(io.BytesIO(), threads=2)
    w.write(bytes(SEGMENT_SIZE))  # handed to a worker, which fails
    deadline = time.monotonic() + 10
    while w._ok and time.monotonic() < deadline:
        time.sleep(0.01)
    with pytest.raises(MemoryError):
        w.write(b"x")
    with pytest.raises(ValueError, match="failed earlier"):
        w.write(b"x")
    w.close()
    assert not [t for t in threading.enumerate() if t.name.startswith("kest_gzip")]


def run_script(code, *args, timeout=60, **kw):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                          timeout=timeout, **kw)


def test_ctrl_c_is_prompt_and_leaves_no_thread(tmp_path):
    code = """
        import os, signal, sys, threading, time
        import kest_gzip
        data = os.urandom(1 << 20) * 64
        w = kest_gzip.open(sys.argv[1], "wb", threads=4)
        w.write(data)  # the threads are busy
        sent = []
        threading.Timer(0.2, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
        try:
            while True:
                w.write(data)
        except KeyboardInterrupt:
            took = time.monotonic() - sent[0]
        alive = [t.name for t in threading.enumerate() if t.name.startswith("kest_gzip")]
        w.close()
        print(took, alive)
    """
    r = run_script(code, tmp_path / "out.gz")
    assert r.returncode == 0, r.stderr
    took, alive = r.stdout.decode().split(" ", 1)
    # Promptly: a busy shared machine may delay the handler a little, but
    # the writer must not finish its queue of segments first.
    assert float(took) < 5 and alive.strip() == "[]"


def test_a_forked_child_never_writes(tmp_path, data):
    code = """
        import os, sys
        import kest_gzip
        data = open(sys.argv[2], "rb").read()
        w = kest_gzip.open(sys.argv[1], "wb", threads=2, mtime=0, stored_name="")
        w.write(data[:5000000])
        pid = os.fork()
        if pid == 0:
            for call in (lambda: w.write(b"child"), w.flush):
                try:
                    call()
                except RuntimeError:
                    pass
                else:
                    os._exit(3)
            w.close()
            sys.exit(0)  # through the interpreter's exit and its finalisation
        assert os.waitpid(pid, 0)[1] == 0
        w.write(data[5000000:])
        w.close()
    """
    (tmp_path / "in").write_bytes(data)
    r = run_script(code, tmp_path / "out.gz", tmp_path / "in")
    assert r.returncode == 0, r.stderr
    ref = subprocess.run([*CLI, "-n", "-c", str(tmp_path / "in")], capture_output=True).stdout
    assert (tmp_path / "out.gz").read_bytes() == ref


def test_an_unclosed_writer_is_finished_at_exit(tmp_path, data):
    code = """
        import sys
        import kest_gzip
        data = open(sys.argv[2], "rb").read()
        w = kest_gzip.open(sys.argv[1], "wb", threads=4)
        w.write(data)
        t = kest_gzip.open(sys.argv[1] + ".t", "wt")
        t.write("text")
    """
    (tmp_path / "in").write_bytes(data)
    r = run_script(code, tmp_path / "out.gz", tmp_path / "in", timeout=30)
    assert r.returncode == 0, r.stderr
    judge(tmp_path / "out.gz", data)
    assert gzip.decompress((tmp_path / "out.gz.t").read_bytes()) == b"text"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's malloc")
def test_freed_memory_is_kept_for_reuse():
    """Once kept, a large buffer freed and made again comes from the same
    pages: no page faults the second time (glibc's default hands it back
    and faults every page in anew). An allocator that ignores the setting
    (AddressSanitizer's, preloaded into a sanitized run) has nothing to
    show."""
    script = textwrap.dedent("""
        import resource, sys
        from kest_gzip import _native
        from kest_gzip.freed_memory import keep_freed_memory
        def faults_of_a_fresh_buffer():
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            b = bytearray(16 << 20)
            b[::4096] = b"x" * len(b[::4096])
            after = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            del b
            return after - before
        if sys.argv[1] == "kept":
            keep_freed_memory()
        faults_of_a_fresh_buffer()
        faults = faults_of_a_fresh_buffer()
        # Asked again, once measured: whether this process's malloc takes
        # the setting.
        print(int(_native.keep_freed_memory()), faults)
    """)
    runs = {how: subprocess.run([sys.executable, "-c", script, how], capture_output=True, text=True,
                                check=True).stdout.split() for how in ("kept", "default")}
    if runs["kept"][0] != "1":
        pytest.skip("this process's malloc ignores mallopt")
    faults = {how: int(out[1]) for how, out in runs.items()}
    pages = (16 << 20) // 4096
    assert faults["kept"] < pages // 16 and faults["default"] >= pages // 2, faults
