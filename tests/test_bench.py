"""The benchmark runs end to end on a tiny input: every contender that is
installed, every table, the memory figure, and the plot when matplotlib is
there. Nothing here is timed."""
import importlib.util
import subprocess
import sys

from conftest import ROOT


def test_the_benchmark_runs_on_a_tiny_input(tmp_path):
    data = tmp_path / "tiny.txt"
    data.write_bytes(b"a tiny input that repeats itself, " * 300 + bytes(range(256)) * 4)
    png = tmp_path / "plot.png"
    done = subprocess.run([sys.executable, str(ROOT / "bench/bench.py"), str(data), "--chunks", "1024,4096",
                           "--rounds", "1", "--streams", "20", "--png", str(png)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.startswith("corpus: the files given: 1 files")
    for heading in ("1 KiB chunks, raw", "4 KiB chunks, gzip", "4 KiB chunks, zlib", "kest's speed over another's",
                    "resident memory per live stream"):
        assert heading in out
    for row in ("kest 1", "kest 0", "zlib 1", "zlib 6", "bytearray(chunk)"):
        assert f"\n  {row} " in out
    # Each ratio with a least that kest is built for says whether it holds.
    assert "level 0 raw / copy" in out
    assert "level 1 gzip / level 1 raw" in out and ("0.95: holds" in out or "0.95: misses at" in out)
    if importlib.util.find_spec("matplotlib"):
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    else:
        assert "no plot" in out


def test_the_benchmark_falls_back_to_a_corpus_it_names(tmp_path):
    # Without files it takes the shared corpus beside the clone, else the
    # bundled one, and says which; a few bytes of each file keep this quick,
    # and so does --only, which keeps kest's formats and the copy (and the
    # ratios between them).
    done = subprocess.run([sys.executable, str(ROOT / "bench/bench.py"), "--chunks", "4096", "--rounds", "1",
                           "--limit", "5000", "--no-memory", "--only", "kest,bytearray"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    first = done.stdout.splitlines()[0]
    assert first.startswith("corpus: ") and ("(shared)" in first or "(bundled with the tests)" in first)
    assert "\n  kest 0 " in done.stdout and "\n  zlib 1 " not in done.stdout
    assert "level 0 gzip / level 0 raw" in done.stdout
