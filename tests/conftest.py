import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The corpus that travels with the repository; KEST_CORPUS names a larger one
# (CI points it at the full files the bundled ones are cut from). Tests that
# read a file by name need a corpus that has it.
BUNDLED_CORPUS = ROOT / "tests" / "data" / "corpus"
CORPUS = Path(os.environ.get("KEST_CORPUS") or BUNDLED_CORPUS)
if not CORPUS.is_dir():
    raise pytest.UsageError(f"KEST_CORPUS={CORPUS} is not a directory")
CORPUS_FILES = sorted(p.name for p in CORPUS.iterdir() if p.is_file() and p.name != "README.md")
# Slices cut from a file that the larger corpus does not have; no test reads
# them by name.
BUNDLED_ONLY = {"base.xml"}
missing = {p.name for p in BUNDLED_CORPUS.iterdir()} - set(CORPUS_FILES) - {"README.md"} - BUNDLED_ONLY
if missing:
    raise pytest.UsageError(f"the corpus {CORPUS} lacks {', '.join(sorted(missing))}, which the tests read by name")


def pytest_report_header(config):
    return f"corpus: {CORPUS} ({len(CORPUS_FILES)} files)"


@pytest.fixture(scope="session")
def corpus():
    """Reads a corpus file by name."""
    return lambda name: (CORPUS / name).read_bytes()


class Probe:
    """A line-by-line session with tests/native/probe.cpp."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        assert answer, f"the probe died on: {line[:200]}"
        return answer.strip()

    def init(self, fmt, level):
        assert self.ask(f"init {fmt} {level}") == "ok"

    def _written(self, answer):
        out, state, bits = answer.split()
        return (b"" if out == "-" else bytes.fromhex(out)), int(state), int(bits)

    def encode(self, data, more=1):
        return self._written(self.ask(f"encode {more} {data.hex() or '-'}"))

    def finish(self):
        return self._written(self.ask("finish"))

    def checksum(self, name, value, data, length=None, variant="-", offset=0):
        """crc32_update or adler32_update, or one variant of it by name, over
        data placed `offset` bytes past a 64-byte boundary."""
        length = len(data) if length is None else length
        return int(self.ask(f"{name} {value} {length} {data.hex() or '-'} {variant} {offset}"))

    def variants(self, name):
        """The variants of a checksum built in, as {name: runs on this CPU}."""
        return {v: flag == "1" for v, flag in (item.split(":") for item in self.ask(f"variants {name}").split())}

    def close(self):
        self.proc.stdin.close()
        assert self.proc.stdout.read() == ""
        self.proc.stdout.close()
        assert self.proc.wait() == 0


@pytest.fixture(scope="session")
def native_build():
    """tests/native built by CMake from the same library targets as the module,
    with AddressSanitizer and UndefinedBehaviorSanitizer and the encoder's
    invariant checks; the directory that holds the programs. A build that
    cannot have the sanitizers fails here rather than running the native
    tests without them."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("the native tests need cmake")
    build = ROOT / "build" / "native-tests"
    configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DKEST_PYTHON=OFF", "-DKEST_PROBE=ON", "-DKEST_SANITIZE=ON"]
    compile_ = [cmake, "--build", str(build), "--target", "kest_probe", "kest_differential", "-j", "4"]
    for step in (configure, compile_):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"building the sanitized native tests failed: {' '.join(step)}\n{done.stdout}{done.stderr}")
    return build


@pytest.fixture(scope="session")
def probe(native_build):
    """The native code behind a command loop (tests/native/probe.cpp)."""
    p = Probe(str(native_build / "kest_probe"))
    yield p
    p.close()
