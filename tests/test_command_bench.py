"""The command benchmark runs end to end on a tiny file: every contender
that is installed, checked by reading its output back, and the tables.
Nothing here is timed."""
import subprocess
import sys

from conftest import ROOT


def test_the_command_benchmark_runs_on_a_tiny_file(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "bench/command_bench.py"), "--size", "0.3", "--rounds", "1",
                           "--threads", "1,2", "--dir", str(tmp_path), "--markdown", "--sections", "large"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.startswith("one large file: 0.3 MB")
    assert "\n  kest -1 -p 1 " in out and "\n  kest -1 -p 2 " in out
    assert "kest -1 -p 2 / kest -1 -p 1" in out
    assert "| kest -1 -p 1 |" in out
    assert list(tmp_path.iterdir()) == []


def test_the_many_files_and_start_up_sections_run(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "bench/command_bench.py"), "--sections", "many,startup",
                           "--tree", "generated", "--tree-files", "100", "--tree-dir", str(tmp_path), "--rounds", "1", "--starts", "2"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "many files: generated (100 files" in out
    assert "kest -r / gzip -1 -r" in out and "kest --synchronous -r / kest -r" in out
    assert "kest -c empty / python -S -c pass" in out
    assert list(tmp_path.iterdir()) == []
