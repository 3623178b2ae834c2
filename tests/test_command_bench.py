"""The command benchmark runs end to end on a tiny file: every contender
that is installed, checked by reading its output back, and the tables.
Nothing here is timed."""
import subprocess
import sys

from conftest import ROOT


def test_the_command_benchmark_runs_on_a_tiny_file(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "bench/command_bench.py"), "--size", "0.3", "--rounds", "1",
                           "--threads", "1,2", "--dir", str(tmp_path), "--markdown"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.startswith("one large file: 0.3 MB")
    assert "\n  kest -1 -p 1 " in out and "\n  kest -1 -p 2 " in out
    assert "kest -1 -p 2 / kest -1 -p 1" in out
    assert "| kest -1 -p 1 |" in out
    assert list(tmp_path.iterdir()) == []
