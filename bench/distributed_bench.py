"""kest_gzip.distributed against the kest command, on one machine.

A LocalCluster of 4 worker processes compresses a large file (2 GB by
default, made from the corpus) from a file source to a file destination;
`kest -c` with one thread and `kest -p 4` compress the same file, in
rounds with the order shuffled after an untimed run of each (which checks
that the bytes are the same), all wall-clock timed from the page cache to a
file beside the source; the ratios are medians over the rounds of two runs
in the same round. Then the same run through moto's S3 server on
127.0.0.1: the run's wall time, and the bytes that passed through the
driver process (everything it read or wrote, sockets included, while the
run lasted), against the object's size.

    pip install ".[test]" && python bench/distributed_bench.py [--size 2e9] [--rounds 3]

Goals: the cluster at least 3x `kest -c`, and within 0.8x of `kest -p 4`.
"""
from __future__ import annotations

import argparse
import os
import platform
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from command_bench import BUNDLED_CORPUS, SHARED_CORPUS, cpu_name, make_input  # noqa: E402

MiB = 1 << 20


def cpu() -> str:
    return f"{cpu_name()}, {os.cpu_count()} CPUs"


def corpus_dir() -> Path:
    for d in (os.environ.get("KEST_CORPUS"), SHARED_CORPUS, BUNDLED_CORPUS):
        if d and Path(d).is_dir():
            return Path(d)
    raise SystemExit("no corpus found")


def warm(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(64 * MiB):
            pass


def kest_command(src: Path, out: Path, *args: str) -> float:
    start = time.perf_counter()
    with open(out, "wb") as f:
        subprocess.run([sys.executable, "-m", "kest_cli", "-n", "-c", *args, str(src)], stdout=f, check=True)
    return time.perf_counter() - start


def start_moto() -> tuple[subprocess.Popen[bytes], str]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}"
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            urllib.request.urlopen(url + "/moto-api/", timeout=1).close()
            return server, url
        except OSError:
            if time.monotonic() > deadline:
                server.kill()
                raise SystemExit("moto's server did not start")
            time.sleep(0.05)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=float, default=2e9, help="bytes of input (default 2e9)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--task-size", type=int, default=32, help="MiB per task (default 32)")
    ap.add_argument("--moto-size", type=float, default=512e6, help="bytes sent through moto (default 512e6)")
    ap.add_argument("--dir", help="where the files go (default: a new temporary directory)")
    args = ap.parse_args()

    import distributed
    import fsspec
    import psutil

    from kest_gzip import distributed as kd

    size = int(args.size)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        d = Path(tmp)
        src, _ = make_input(d, size, corpus_dir())
        warm(src)
        print(f"CPU: {cpu()}; Python {platform.python_version()}; input {size:,} bytes from {corpus_dir()}; "
              f"{args.workers} worker processes, tasks of {args.task_size} MiB; {args.rounds} rounds, "
              "wall-clock, order shuffled per round")
        times: dict[str, list[float]] = {"kest -c": [], "kest -p 4": [], "cluster": []}
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                      dashboard_address=":0", silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            def run_cluster() -> float:
                start = time.perf_counter()
                kd.compress(str(src), str(d / "cluster.gz"), client=client, task_size=args.task_size * MiB,
                            progress=False)
                return time.perf_counter() - start

            runs = {
                "kest -c": lambda: kest_command(src, d / "one.gz"),
                "kest -p 4": lambda: kest_command(src, d / "four.gz", "-p", "4"),
                "cluster": run_cluster,
            }
            # An untimed first run of each, which also checks the bytes: the
            # workers import what they need and set up their memory once.
            kest_command(src, d / "one.gz")
            run_cluster()
            same = subprocess.run(["cmp", str(d / "one.gz"), str(d / "cluster.gz")]).returncode == 0
            print(f"cluster output identical to `kest -n -c`: {same}")
            for _ in range(args.rounds):
                order = list(runs)
                random.shuffle(order)
                for name in order:
                    # Each writes a new file: no run pays for freeing an
                    # earlier one's blocks.
                    for p in d.glob("*.gz*"):
                        p.unlink()
                    times[name].append(runs[name]())
            median = {name: statistics.median(t) for name, t in times.items()}
            for name, t in median.items():
                print(f"  {name:10} {t:6.2f} s  {size / t / 1e6:7.0f} MB/s  (rounds: "
                      + ", ".join(f"{x:.2f}" for x in times[name]) + ")")

            # Ratios of two runs of the same round, medians over the rounds:
            # steadier than the quotient of two medians on a shared machine.
            def ratio(other: str) -> float:
                return statistics.median(a / b for a, b in zip(times[other], times["cluster"]))

            print(f"cluster / kest -c:   x{ratio('kest -c'):.2f} (goal >= 3)")
            print(f"cluster / kest -p 4: x{ratio('kest -p 4'):.2f} (goal >= 0.8)")
            for p in d.glob("*.gz*"):
                p.unlink()

            moto_size = min(int(args.moto_size), size)
            part = d / "part.bin"
            with open(src, "rb") as f, open(part, "wb") as g:
                g.write(f.read(moto_size))
            server, url = start_moto()
            try:
                options = {"key": "bench", "secret": "bench", "endpoint_url": url,
                           "client_kwargs": {"region_name": "us-east-1"}}
                import boto3
                s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                                  aws_access_key_id="bench", aws_secret_access_key="bench")
                s3.create_bucket(Bucket="bench")
                # What the driver itself sends to S3: the bodies of its requests,
                # counted on its own s3fs client (the one compress() uses).
                sent = {"requests": 0, "bytes": 0}

                def count(request: object, **_: object) -> None:
                    body = getattr(request, "body", None)
                    sent["requests"] += 1
                    sent["bytes"] += len(body) if isinstance(body, (bytes, bytearray)) else 0

                fsspec.filesystem("s3", **options).s3.meta.events.register("before-send.s3", count)
                me = psutil.Process()
                before = me.io_counters()
                start = time.perf_counter()
                result = kd.compress(str(part), "s3://bench/part.bin.gz", client=client,
                                     task_size=args.task_size * MiB, dst_storage_options=options,
                                     progress=False)
                wall = time.perf_counter() - start
                after = me.io_counters()
                through = (after.read_chars - before.read_chars) + (after.write_chars - before.write_chars)
                print(f"through moto: {moto_size:,} bytes in {wall:.2f} s ({moto_size / wall / 1e6:.0f} MB/s), "
                      f"{result.parts} parts + trailer, object {result.bytes_out:,} bytes; the driver sent "
                      f"S3 {sent['requests']} requests with {sent['bytes']:,} bytes of bodies; its process "
                      f"read and wrote {through:,} bytes in all meanwhile (sockets and files, the "
                      "in-process scheduler's messages included)")
            finally:
                server.terminate()
                server.wait(10)


if __name__ == "__main__":
    main()
