"""The fast level-1 encoder against the plain one kept beside it
(encoder/reference_block_encoder.cpp), natively and call by call: bytes
written, pending bits and state (tests/native/differential.cpp)."""
import subprocess

import pytest

from conftest import CORPUS, CORPUS_FILES


@pytest.fixture(scope="module")
def differential(native_build):
    return str(native_build / "kest_differential")


def run(exe, *args):
    r = subprocess.run([exe, *args], capture_output=True, text=True)
    assert r.returncode == 0, (r.stdout + r.stderr)[-3000:]
    assert "calls agree" in r.stdout


def test_generated_inputs_agree(differential):
    run(differential)


def test_corpus_agrees(differential):
    run(differential, *(str(CORPUS / name) for name in CORPUS_FILES))
