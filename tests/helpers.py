"""What several test files share: how to run the `kest` command, how to read
its output back with the gzip command, the inputs they feed it (corpus data
repeated to a size), and the command's own format table."""
import errno
import fcntl
import os
import pty
import shutil
import struct
import subprocess
import sys
import termios

import pytest

from kest_cli.formats import FORMATS

from conftest import BUNDLED_CORPUS, CORPUS

CLI = [sys.executable, "-m", "kest_cli"]
# By format name: the suffix kest writes and the zlib wbits that read it.
SUFFIX = {name: suffix for name, (_, suffix, _) in FORMATS.items()}
WBITS = {name: wbits for name, (_, _, wbits) in FORMATS.items()}


def kest_run(*args, cwd, **kw):
    """The command in a subprocess; stdout and stderr captured."""
    kw.setdefault("timeout", 120)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([*CLI, *(a if isinstance(a, (str, bytes)) else str(a) for a in args)], cwd=cwd, **kw)


def gunzip(path):
    """What the gzip command reads from path."""
    if shutil.which("gzip") is None:
        pytest.skip("no gzip command")
    r = subprocess.run(["gzip", "-dc", str(path)], capture_output=True)
    assert r.returncode == 0, r.stderr
    return r.stdout


def repeat_to(block, n):
    """block repeated to n bytes, built without a second copy of the result."""
    return b"".join([block] * (n // len(block)) + [block[:n % len(block)]])


def corpus_file_repeated(name, n):
    """A file of the corpus in use, repeated to n bytes."""
    return repeat_to((CORPUS / name).read_bytes(), n)


def bundled_corpus_repeated(n):
    """The whole bundled corpus, repeated to n bytes: compressible, and the
    same bytes whichever corpus the run points at."""
    block = b"".join(p.read_bytes() for p in sorted(BUNDLED_CORPUS.iterdir()) if p.is_file())
    return repeat_to(block, n)


def run_on_terminal(args, cwd, stdout_tty=False, stdin_tty=False, answer=None, command=CLI):
    """Runs the command (or another one) with stderr (and, if asked, stdout
    and stdin) on a pseudo-terminal of its own, as its controlling terminal
    in the foreground; answer is typed once the command has written to it.
    Returns the exit status and what reached the terminal."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0 if stdin_tty else 2, termios.TIOCSCTTY, 0)
    try:
        p = subprocess.Popen([*command, *args], cwd=cwd, stderr=slave, preexec_fn=own_terminal,
                             stdin=slave if stdin_tty else subprocess.DEVNULL,
                             stdout=slave if stdout_tty else subprocess.DEVNULL)
    finally:
        os.close(slave)
    seen = b""
    while True:
        try:
            piece = os.read(master, 65536)
        except OSError as e:  # EIO: the other side has gone
            assert e.errno == errno.EIO
            break
        if not piece:
            break
        seen += piece
        if answer is not None:
            os.write(master, answer)
            answer = None
    os.close(master)
    return p.wait(timeout=60), seen
