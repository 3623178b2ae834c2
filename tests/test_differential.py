"""The fast level-1 encoder against the plain one kept beside it
(encoder/reference_block_encoder.cpp), natively and call by call: bytes
written, pending bits and state (tests/native/differential.cpp)."""
import shutil
import subprocess

import pytest

from conftest import CORPUS, CORPUS_FILES, ROOT


@pytest.fixture(scope="module")
def differential(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.fail("no C++ compiler for the differential test")
    sources = [str(p) for d in ("encoder", "formats") for p in sorted((ROOT / d).glob("*.cpp"))]
    exe = tmp_path_factory.mktemp("differential") / "differential"
    base = [cxx, "-std=c++17", "-O2", "-g", "-o", str(exe), str(ROOT / "tests/native/differential.cpp"), *sources]
    sanitized = base + ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]
    if subprocess.run(sanitized, capture_output=True).returncode != 0:
        subprocess.run(base, check=True)
    return str(exe)


def run(exe, *args):
    r = subprocess.run([exe, *args], capture_output=True, text=True)
    assert r.returncode == 0, (r.stdout + r.stderr)[-3000:]
    assert "calls agree" in r.stdout


def test_generated_inputs_agree(differential):
    run(differential)


def test_corpus_agrees(differential):
    run(differential, *(str(CORPUS / name) for name in CORPUS_FILES))
