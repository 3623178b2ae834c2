"""Compress one object on a Dask cluster into one gzip member, then read it
back in parallel through the index written beside it.

    python examples/distributed_compress.py SRC DST [--scheduler tcp://scheduler:8786]
        [--task-size MiB] [--endpoint-url http://127.0.0.1:9000]

SRC is a path or an fsspec URL (s3://bucket/big.log), DST s3://bucket/key
or a path that every worker can reach. Without --scheduler the script
starts a LocalCluster of worker processes on this machine. Credentials are
found as s3fs finds them (environment, ~/.aws, instance roles), on the
driver and on every worker; --endpoint-url points both at a MinIO server
or another S3 endpoint. The result is the same bytes as `kest -n -c SRC`.
"""
from __future__ import annotations

import argparse

from distributed import Client, LocalCluster

from kest_gzip import distributed as kd


def main() -> None:
    ap = argparse.ArgumentParser(description="Compress one object on a Dask cluster.")
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--scheduler", help="the scheduler's address (default: a LocalCluster here)")
    ap.add_argument("--task-size", type=int, default=1024, help="MiB of input per task (default 1024)")
    ap.add_argument("--endpoint-url", help="an S3 endpoint other than AWS's")
    args = ap.parse_args()

    options = {"endpoint_url": args.endpoint_url} if args.endpoint_url else {}
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(processes=True, threads_per_worker=1))
    with client:
        result = kd.compress(args.src, args.dst, client=client, task_size=args.task_size << 20,
                             storage_options=options)
        print(f"{result.bytes_in:,} bytes -> {result.bytes_out:,} in {result.parts} parts, "
              f"{result.seconds:.1f} s ({result.throughput / 1e6:.0f} MB/s); index: {result.index}")
        # Each block is inflated on a worker from its own ranged read.
        lines = kd.read_text(args.dst, encoding="latin-1", storage_options=options)
        print(f"{lines.count().compute():,} lines")


# Worker processes start by importing this script again: the work must not
# run then.
if __name__ == "__main__":
    main()
