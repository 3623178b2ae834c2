"""Every format is written in segments: -p N gives one zlib stream (or raw
deflate stream) of the same bytes for every N, from a file or a pipe, read
back whole by zlib and by pigz, which check the Adler-32 combined from the
segments' own."""
import shutil
import subprocess
import zlib

import pytest

import kest
from kest_cli.parallel import SEGMENT
from helpers import WBITS, bundled_corpus_repeated as corpus_bytes, kest_run


@pytest.mark.parametrize("fmt", ["zlib", "raw"])
@pytest.mark.parametrize("size", [0, 5, SEGMENT, 3 * SEGMENT + 12345])
def test_threads_give_one_stream_of_the_same_bytes(tmp_path, fmt, size):
    data = corpus_bytes(size)
    (tmp_path / "f").write_bytes(data)
    first = kest_run("-c", "--format", fmt, "f", cwd=tmp_path)
    assert (first.returncode, first.stderr) == (0, b"")
    packed = first.stdout
    for threads in ["2", "3", "8", "0"]:
        assert kest_run("-c", "--format", fmt, "-p", threads, "f", cwd=tmp_path).stdout == packed, threads
    assert kest_run("--format", fmt, "-p", "4", cwd=tmp_path, input=data).stdout == packed
    d = zlib.decompressobj(WBITS[fmt])
    assert d.decompress(packed) == data and d.eof and d.unused_data == b""
    if size <= SEGMENT:
        # One segment: the module's own stream of the same calls.
        c = kest.compressobj(1, kest.KEST_FMT_ZLIB if fmt == "zlib" else kest.KEST_FMT_DEFLATE)
        assert packed == b"".join(c.compress(data[i:i + (1 << 20)]) for i in range(0, size, 1 << 20)) + c.flush()
    if fmt == "zlib" and shutil.which("pigz"):
        r = subprocess.run(["pigz", "-dz", "-c"], input=packed, capture_output=True, timeout=60)
        assert (r.returncode, r.stdout == data) == (0, True), r.stderr


def test_zlib_file_written_with_threads_reads_back(tmp_path):
    data = corpus_bytes(2 * SEGMENT + 1)
    (tmp_path / "f").write_bytes(data)
    r = kest_run("-p", "4", "--format", "zlib", "f", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert zlib.decompress((tmp_path / "f.zz").read_bytes()) == data
    r = kest_run("-d", "f.zz", cwd=tmp_path)
    assert r.returncode == 0 and (tmp_path / "f").read_bytes() == data
