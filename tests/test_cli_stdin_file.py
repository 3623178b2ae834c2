"""stdin redirected from a regular file (kest -p N < file) is read as a named
file is, by the workers at offsets: from stdin's offset when the command
started (a shell may hand the descriptor over part read) to the end, where
the descriptor is left for whoever shares it. The bytes are a pipe's."""
import os
import subprocess
import sys
import zlib

import pytest

from kest_cli.parallel import SEGMENT
from helpers import CLI, WBITS, bundled_corpus_repeated as corpus_bytes, kest_run

# Several segments and a part one: some read by offset, the last short.
SIZE = 3 * SEGMENT + 12345

# The command in this interpreter, its reads by offset recorded (the size
# the source was given, and the offsets), the input changed at the third
# one: "grow" appends to it, "shrink" cuts it inside the second segment.
PROBE = """
import os, sys
import kest_cli, kest_cli.streams as streams
change, path, args = sys.argv[1], sys.argv[2], sys.argv[3:]
real = streams.Source.pread
seen = []
def pread(self, offset, n):
    seen.append((self.size_hint, offset))
    if len(seen) == 3 and change == "grow":
        with open(path, "ab") as f:
            f.write(b"NEW\\n")
    if len(seen) == 3 and change == "shrink":
        os.truncate(path, %d)
    return real(self, offset, n)
streams.Source.pread = pread
status = kest_cli.main(args)
sys.stderr.write(repr((seen[0][0], min(o for _, o in seen)) if seen else None))
sys.exit(status)
""" % (SEGMENT + 5)


@pytest.fixture
def big(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(corpus_bytes(SIZE))
    return path


def from_stdin(path, *args, offset=0, argv=None):
    """The command with stdin the file from offset on: its result and the
    offset it left the descriptor at."""
    with open(path, "rb") as f:
        f.seek(offset)
        r = subprocess.run(argv or [*CLI, *args], cwd=path.parent, stdin=f, capture_output=True, timeout=120)
        return r, os.lseek(f.fileno(), 0, os.SEEK_CUR)


@pytest.mark.parametrize("fmt", ["gzip", "zlib", "raw"])
@pytest.mark.parametrize("threads", ["1", "4"])
def test_same_bytes_as_a_pipe_and_the_file_named(big, fmt, threads):
    data = big.read_bytes()
    args = ("-c", "--format", fmt, "-p", threads)
    r, at = from_stdin(big, *args)
    assert (r.returncode, r.stderr, at) == (0, b"", SIZE)
    d = zlib.decompressobj(WBITS[fmt])
    assert d.decompress(r.stdout) == data and d.eof and d.unused_data == b""
    # Without a name or a time stamp (-n), every way in gives one output.
    plain = from_stdin(big, "-n", *args)[0].stdout
    assert plain == kest_run("-n", *args, cwd=big.parent, input=data).stdout
    assert plain == kest_run("-n", *args, big.name, cwd=big.parent).stdout
    if fmt == "gzip":
        # stdin's header: no name, the file's time stamp, as before.
        assert r.stdout[3] == 0 and int.from_bytes(r.stdout[4:8], "little") == int(big.stat().st_mtime)
        assert r.stdout[8:] == plain[8:]
    else:
        assert r.stdout == plain


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("offset", [SEGMENT + 777, SIZE, SIZE + 5], ids=["middle", "end", "past the end"])
def test_part_read_stdin_gives_the_rest_and_is_left_at_the_end(big, threads, offset):
    r, at = from_stdin(big, "-c", "--format", "zlib", "-p", threads, offset=offset)
    assert (r.returncode, r.stderr) == (0, b"")
    assert zlib.decompress(r.stdout) == big.read_bytes()[offset:]
    # Where reading to the end leaves it (past the end: where it was).
    assert at == max(offset, SIZE)


@pytest.mark.parametrize("stdin", ["file", "pipe", "/dev/null"])
def test_workers_read_a_regular_file_by_offset(big, stdin):
    offset = SEGMENT + 777
    data = big.read_bytes()[offset:]
    argv = [sys.executable, "-c", PROBE, "none", str(big), "-c", "--format", "zlib", "-p", "4"]
    if stdin == "file":
        r, at = from_stdin(big, offset=offset, argv=argv)
        assert at == SIZE
    elif stdin == "pipe":
        r = subprocess.run(argv, input=data, capture_output=True, timeout=120)
    else:
        data = b""
        with open(os.devnull, "rb") as f:
            r = subprocess.run(argv, stdin=f, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert zlib.decompress(r.stdout) == data
    # The size past stdin's offset, read from the first segment on; a pipe
    # or a device is read in turn.
    assert r.stderr.decode() == (repr((SIZE - offset, 0)) if stdin == "file" else "None")


@pytest.mark.parametrize("change", ["grow", "shrink"])
def test_file_changed_while_read_as_when_named(big, change):
    """Nothing lost, as with the file named: what was appended is read; a
    file cut short ends where a read first found its end (calls read before
    the cut keep what they read: at most two of the second segment's
    four), with nothing after it; the descriptor is
    left past what was compressed. Whole segments: the file's end is read
    after the change, whichever segment a worker reads first."""
    data = corpus_bytes(4 * SEGMENT)
    big.write_bytes(data)
    args = [sys.executable, "-c", PROBE, change, str(big), "-c", "--format", "zlib", "-p", "4"]
    named = subprocess.run([*args, big.name], cwd=big.parent, capture_output=True, timeout=120)
    big.write_bytes(data)
    r, at = from_stdin(big, argv=args)
    for run in (named, r):
        assert run.returncode == 0, run.stderr
        out = zlib.decompress(run.stdout)
        if change == "grow":
            assert out == data + b"NEW\n"
        else:
            assert SEGMENT + 5 <= len(out) < 2 * SEGMENT and data.startswith(out)
    assert at == len(out)
