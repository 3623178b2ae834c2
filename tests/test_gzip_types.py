"""kest_gzip's types: the package passes mypy --strict, and a user's code
against it is checked (its py.typed and the extension's stub are
installed)."""
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

import kest_gzip

ROOT = Path(__file__).resolve().parent.parent

GOOD = """
import io
import kest_gzip

def pack(data: bytes, out: io.BytesIO) -> int:
    with kest_gzip.open(out, "wb", threads=2, mtime=0) as f:
        f.write(memoryview(data))
    seg = kest_gzip.compress_segment(bytearray(data), last=True)
    crc: int = kest_gzip.crc32_combine(kest_gzip.crc32(data), seg.crc, seg.size)
    head: bytes = kest_gzip.gzip_header(mtime=0, stored_name="x") + kest_gzip.gzip_trailer(crc, seg.size)
    return len(head) + len(kest_gzip.compress(data, 1, threads=0)) + kest_gzip.adler32(b"", 1)
"""

BAD = """
import kest_gzip
kest_gzip.crc32("text")
"""


def test_the_package_and_its_users_pass_mypy_strict(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (pip install '.[test]')")
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    installed = Path(kest_gzip.__file__).parent
    assert (installed / "py.typed").exists() and (installed / "_native.pyi").exists()
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                        "--no-error-summary", "--show-error-codes", str(ROOT / "python" / "kest_gzip"),
                        str(tmp_path / "good.py"), str(tmp_path / "bad.py")],
                       cwd=tmp_path, capture_output=True, text=True, timeout=300)
    errors = [line for line in r.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 1 and "bad.py:3:" in errors[0] and "[arg-type]" in errors[0], r.stdout + r.stderr
