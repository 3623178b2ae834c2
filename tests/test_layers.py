"""The include checker of the build (cmake/check_layers.cmake) on a copy of
the tree: it passes the tree as it is and names the file of each include
that points up the layers or climbs out of its folder."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FOLDERS = ("arch", "encoder", "formats", "python", "cmake")


@pytest.fixture
def tree(tmp_path):
    for folder in FOLDERS:
        shutil.copytree(ROOT / folder, tmp_path / folder, ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path


def check(tree):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("the layer check needs cmake")
    return subprocess.run([cmake, f"-DSOURCE_DIR={tree}", "-P", str(tree / "cmake" / "check_layers.cmake")],
                          capture_output=True, text=True)


def add_include(path, header):
    path.write_text(f'#include "{header}"\n' + path.read_text())


def test_the_tree_as_it_is_passes(tree):
    done = check(tree)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("file, header, complaint", [
    ("encoder/deflate.cpp", "formats/gzip.h", "encoder/ may include only its own headers"),
    ("encoder/block_encoder.cpp", "arch/cpu.h", "encoder/ may include only its own headers"),
    ("arch/cpu.cpp", "encoder/stream.h", "arch/ may include only its own headers"),
    ("formats/zlib.cpp", "python/compressobj.h", "formats/ may include its own headers and those of encoder/, arch/"),
    ("formats/crc32.cpp", "../encoder/byte_order.h", "climbs out of its folder"),
    ("encoder/deflate.h", "../formats/gzip.h", "climbs out of its folder"),
])
def test_an_include_against_the_layers_fails_naming_the_file(tree, file, header, complaint):
    add_include(tree / file, header)
    done = check(tree)
    assert done.returncode != 0
    line = next(line for line in done.stderr.splitlines() if f'#include "{header}"' in line)
    assert line.strip().startswith(f"{file}:") and complaint in line
