"""kest_gzip.distributed on a real Dask LocalCluster with worker processes
and a real S3 protocol server (moto's, on 127.0.0.1, with its IAM checks on,
so that wrong credentials are refused): the objects against the command's
bytes, read back whole and by ranges, and the runs that fail, each of which
must leave nothing behind."""
from __future__ import annotations

import gzip
import io
import json
import logging
import os
import random
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import uuid
import zlib
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")
boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto")
pytest.importorskip("s3fs")

import dask  # noqa: E402
from fsspec.utils import read_block  # noqa: E402

from conftest import BUNDLED_CORPUS  # noqa: E402
from kest_gzip import gzidx  # noqa: E402
from kest_gzip.reader import GzipReader  # noqa: E402
from kest_gzip import distributed as kd  # noqa: E402
from kest_gzip._distributed import plan  # noqa: E402

pytestmark = pytest.mark.dask

BUCKET = "kest-tests"
MiB = 1 << 20


# The engine and the server, once for this module (and gone before the rest
# of the suite runs, which forks and counts threads).

@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(processes=True, n_workers=3, threads_per_worker=1,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class S3Server:
    def __init__(self, url, key, secret):
        self.url = url
        self.key = key
        self.secret = secret
        self.options = {"key": key, "secret": secret, "endpoint_url": url,
                        "client_kwargs": {"region_name": "us-east-1"}}
        self.s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                               aws_access_key_id=key, aws_secret_access_key=secret)

    def keys(self, prefix=""):
        listing = self.s3.list_objects_v2(Bucket=BUCKET, Prefix=prefix)
        return sorted(o["Key"] for o in listing.get("Contents", []))

    def uploads(self):
        return self.s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])

    def get(self, key):
        return self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()

    def put(self, key, data):
        self.s3.put_object(Bucket=BUCKET, Key=key, Body=data)


@pytest.fixture(scope="module")
def s3():
    """moto's S3 server on a free port of 127.0.0.1, with IAM checks from
    the fourth request on: the first three make the user and its key."""
    port = _free_port()
    url = f"http://127.0.0.1:{port}"
    env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE"):
        env.pop(name, None)
    server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                urllib.request.urlopen(url + "/moto-api/", timeout=1).close()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("moto's server did not start")
                time.sleep(0.05)
        iam = boto3.client("iam", endpoint_url=url, region_name="us-east-1",
                           aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
        iam.create_user(UserName="kest")
        iam.put_user_policy(UserName="kest", PolicyName="s3", PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="kest")["AccessKey"]
        server_ = S3Server(url, key["AccessKeyId"], key["SecretAccessKey"])
        server_.s3.create_bucket(Bucket=BUCKET)
        yield server_
    finally:
        server.terminate()
        server.wait(10)


# The data: about 100 MB made from the bundled corpus, and what the command
# makes of it.

SIZE = 100_000_000


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    blob = b"".join((BUNDLED_CORPUS / name).read_bytes()
                    for name in sorted(os.listdir(BUNDLED_CORPUS)) if name != "README.md")
    data = (blob * (SIZE // len(blob) + 1))[:SIZE]
    path = tmp_path_factory.mktemp("src") / "big.bin"
    path.write_bytes(data)
    return path


@pytest.fixture(scope="module")
def data(data_file):
    return data_file.read_bytes()


@pytest.fixture(scope="module")
def expected(data_file):
    return subprocess.run([sys.executable, "-m", "kest_cli", "-n", "-c", str(data_file)],
                          stdout=subprocess.PIPE, check=True).stdout


@pytest.fixture(scope="module")
def s3_source(s3, data):
    s3.put("src/big.bin", data)
    return f"s3://{BUCKET}/src/big.bin"


def _name():
    return uuid.uuid4().hex[:12]


def _check_readable(gz: bytes, data: bytes, index: bytes):
    """Real readers read it whole: gzip -t, zlib; and the library's reader
    through the index, from any segment."""
    subprocess.run(["gzip", "-t"], input=gz, check=True)
    assert zlib.decompress(gz, 31) == data
    points = gzidx.loads(index).points
    assert points[0][1] == 0 and [u for _, u in points] == list(range(0, len(data), 4 * MiB))
    with GzipReader(io.BytesIO(gz), index=gzidx.loads(index)) as r:
        for offset in random.Random(1).sample(range(len(data)), 12):
            r.seek(offset)
            assert r.read(5000) == data[offset:offset + 5000]


def _no_temporaries(directory: Path, *keep):
    assert sorted(p.name for p in directory.iterdir()) == sorted(keep)


# Compression.

@pytest.fixture(scope="module")
def s3_compressed(client, s3, s3_source):
    key = f"{_name()}/big.bin.gz"
    result = kd.compress(s3_source, f"s3://{BUCKET}/{key}", task_size=16 * MiB,
                         storage_options=s3.options, progress=False)
    return key, result


def test_s3_object_is_the_commands_bytes(s3, s3_compressed, data, expected):
    key, result = s3_compressed
    gz = s3.get(key)
    assert gz == expected
    _check_readable(gz, data, s3.get(key + ".gzidx"))
    # 100 MB in 16 MiB tasks, the short last one folded into the one before.
    assert (result.bytes_in, result.bytes_out, result.parts, result.segments) == (SIZE, len(gz), 5, 24)
    assert result.index == f"s3://{BUCKET}/{key}.gzidx"
    assert s3.keys(key.split("/")[0]) == [key, key + ".gzidx"] and not s3.uploads()
    assert s3.secret not in repr(result) and s3.key not in repr(result)


def test_file_destination_is_the_commands_bytes(client, data_file, data, expected, tmp_path):
    dst = tmp_path / "big.bin.gz"
    result = kd.compress(str(data_file), str(dst), task_size=8 * MiB, progress=False)
    assert dst.read_bytes() == expected
    _check_readable(expected, data, (tmp_path / "big.bin.gz.gzidx").read_bytes())
    assert (result.parts, result.bytes_out) == (12, len(expected))
    _no_temporaries(tmp_path, "big.bin.gz", "big.bin.gz.gzidx")


@pytest.mark.parametrize("size", [0, 1, 4 * MiB, 4 * MiB + 1])
def test_small_inputs_one_put(client, s3, data, tmp_path, size):
    """Within one task: one PutObject, no multipart upload; the ends of the
    segment rules (empty, one byte, exactly one segment) come out as the
    command writes them."""
    src = tmp_path / "small"
    src.write_bytes(data[:size])
    want = subprocess.run([sys.executable, "-m", "kest_cli", "-n", "-c", str(src)],
                          stdout=subprocess.PIPE, check=True).stdout
    key = f"{_name()}/small.gz"
    result = kd.compress(str(src), f"s3://{BUCKET}/{key}", dst_storage_options=s3.options, progress=False)
    assert s3.get(key) == want and result.parts == 1
    assert gzidx.loads(s3.get(key + ".gzidx")).uncompressed_size == size
    assert not s3.uploads()


def test_mtime_and_name_in_the_header(client, data, tmp_path):
    src = tmp_path / "named"
    src.write_bytes(data[:9 * MiB])
    dst = tmp_path / "named.gz"
    kd.compress(str(src), str(dst), mtime=1_700_000_000, stored_name="named", index=False, progress=False)
    os.utime(src, (1_700_000_000, 1_700_000_000))
    want = subprocess.run([sys.executable, "-m", "kest_cli", "-c", str(src)], stdout=subprocess.PIPE,
                          check=True).stdout
    assert dst.read_bytes() == want
    _no_temporaries(tmp_path, "named", "named.gz")


def test_progress_is_dasks_own(client, data, tmp_path, capsys):
    src = tmp_path / "src"
    src.write_bytes(data[:10 * MiB])
    kd.compress(str(src), str(tmp_path / "src.gz"), task_size=4 * MiB, index=False, progress=True)
    assert "100% Completed" in capsys.readouterr().out
    kd.compress(str(src), str(tmp_path / "src.gz"), task_size=4 * MiB, index=False)  # not a terminal
    assert capsys.readouterr().out == ""


def test_compute_false_is_a_delayed(client, data_file, expected, tmp_path):
    dst = tmp_path / "later.gz"
    delayed = kd.compress(str(data_file), str(dst), task_size=32 * MiB, compute=False)
    assert not dst.exists()
    result = delayed.compute()
    assert isinstance(result, kd.Result) and dst.read_bytes() == expected


# Reading back.

def test_read_back(client, s3, s3_compressed, data, tmp_path, monkeypatch):
    key, _ = s3_compressed
    # Several parts of 16 MiB rather than one of the whole.
    monkeypatch.setattr(kd, "DECOMPRESS_SEGMENTS", 4)
    gz = tmp_path / "big.gz"
    gz.write_bytes(s3.get(key))
    (tmp_path / "big.gz.gzidx").write_bytes(s3.get(key + ".gzidx"))

    out = f"{_name()}/back.bin"
    result = kd.decompress(f"s3://{BUCKET}/{key}", f"s3://{BUCKET}/{out}", storage_options=s3.options)
    assert s3.get(out) == data and result.bytes_out == SIZE and result.parts == 6
    kd.decompress(str(gz), str(tmp_path / "back.bin"))
    assert (tmp_path / "back.bin").read_bytes() == data

    blocks = kd.read_bytes(f"s3://{BUCKET}/{key}", blocksize="16 MiB", storage_options=s3.options)
    got = dask.compute(*blocks)
    assert len(got) == 6 and b"".join(got) == data

    bag = kd.read_text(str(gz), encoding="latin-1", blocksize="8 MiB")
    assert bag.npartitions == 12
    text = data.decode("latin-1")
    # Per partition: its lines, all whole but perhaps the file's last, and
    # joined: every line once, in order.
    parts = bag.map_partitions(lambda lines: [(len(lines), all(x.endswith("\n") for x in lines[:-1]),
                                               "".join(lines))]).compute()
    assert "".join(p[2] for p in parts) == text and all(p[1] for p in parts)
    assert sum(p[0] for p in parts) == text.count("\n") + (not text.endswith("\n"))
    assert not s3.uploads()


def _edge_data():
    """Records cut by delimiters that sit on the block edges: one ending
    just before a segment's end, one straddling it, a record longer than a
    block, and short ones."""
    rng = random.Random(7)
    # Letters, with a line end about every 150 bytes.
    out = bytearray(rng.randbytes(17 * MiB).translate(bytes((b % 8) + 97 if b else 10 for b in range(256))))
    seg = 4 * MiB
    out[seg - 1:seg] = b"\n"
    out[2 * seg - 1:2 * seg + 1] = b"<>"
    out[2 * seg + 5:3 * seg + 50] = b"x" * (seg + 45)  # no delimiter for more than a block
    out[4 * seg:4 * seg + 2] = b"<>"
    return bytes(out)


@pytest.mark.parametrize("delimiter", [b"\n", b"<>", b"x\n", None])
def test_blocks_cut_as_dask_cuts_plain_files(client, tmp_path, delimiter):
    raw = tmp_path / "edges"
    raw.write_bytes(_edge_data())
    kd.compress(str(raw), str(tmp_path / "edges.gz"), progress=False)
    ours = dask.compute(*kd.read_bytes(str(tmp_path / "edges.gz"), delimiter=delimiter, blocksize=4 * MiB))
    # dask.bytes.read_bytes cuts each block of a plain file with fsspec's
    # read_block; here at the same offsets.
    size = raw.stat().st_size
    with open(raw, "rb") as f:
        theirs = [read_block(f, offset, min(4 * MiB, size - offset), delimiter)
                  for offset in range(0, size, 4 * MiB)]
    assert [len(b) for b in ours] == [len(b) for b in theirs] and list(ours) == theirs


def test_no_index_one_block_and_a_warning(client, s3, data, tmp_path):
    gz = tmp_path / "plain.gz"
    gz.write_bytes(gzip.compress(data[:6 * MiB], 1))
    with pytest.warns(UserWarning, match="no index"):
        blocks = kd.read_bytes(str(gz), blocksize="1 MiB")
    assert len(blocks) == 1 and blocks[0].compute() == data[:6 * MiB]
    with pytest.warns(UserWarning, match="no index"):
        assert kd.read_text(str(gz), encoding="latin-1").npartitions == 1
    key = f"{_name()}/back"
    with pytest.warns(UserWarning, match="no index"):
        kd.decompress(str(gz), f"s3://{BUCKET}/{key}", storage_options=s3.options)
    assert s3.get(key) == data[:6 * MiB] and not s3.uploads()


# Faults: each run ends cleanly and leaves nothing behind.

def _on_task(action, marker, every=False):
    """A worker plugin that, as a compression task starts, does action
    (once, or every time): a real signal to a real process."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class OnTask(WorkerPlugin):
        def transition(self, key, start, finish, **kwargs):
            if finish != "executing" or not (isinstance(key, tuple) and key[0].startswith("kest-compress-")):
                return
            if not every:
                try:
                    os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
                except FileExistsError:
                    return
            else:
                with open(marker, "a") as f:
                    f.write("x")
            action()

    return OnTask()


def _kill_self():
    import threading
    threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGKILL)).start()


@pytest.fixture
def plugin(client):
    names = []

    def register(p):
        name = f"kest-test-{_name()}"
        client.register_plugin(p, name=name)
        names.append(name)

    yield register
    for name in names:
        client.unregister_worker_plugin(name)
    client.wait_for_workers(3, timeout=60)


@pytest.mark.parametrize("to", ["s3", "file"])
def test_killed_worker_same_bytes(client, s3, s3_source, data_file, expected, tmp_path, plugin, to):
    marker = tmp_path / "killed"
    plugin(_on_task(_kill_self, str(marker)))
    if to == "s3":
        key = f"{_name()}/big.gz"
        kd.compress(s3_source, f"s3://{BUCKET}/{key}", task_size=16 * MiB, storage_options=s3.options,
                    progress=False)
        assert s3.get(key) == expected and not s3.uploads()
    else:
        out = tmp_path / "out"
        out.mkdir()
        kd.compress(str(data_file), str(out / "big.gz"), task_size=16 * MiB, progress=False)
        assert (out / "big.gz").read_bytes() == expected
        _no_temporaries(out, "big.gz", "big.gz.gzidx")
    assert marker.exists()


@pytest.mark.parametrize("to", ["s3", "file"])
def test_killed_worker_past_allowed_failures(client, s3, data_file, tmp_path, plugin, to):
    scheduler = client.cluster.scheduler
    allowed = scheduler.allowed_failures
    scheduler.allowed_failures = 0
    try:
        plugin(_on_task(_kill_self, str(tmp_path / "kills"), every=True))
        out = tmp_path / "out"
        out.mkdir()
        key = f"{_name()}/big.gz"
        dst = f"s3://{BUCKET}/{key}" if to == "s3" else str(out / "big.gz")
        with pytest.raises(distributed.KilledWorker):
            kd.compress(str(data_file), dst, task_size=16 * MiB, dst_storage_options=s3.options,
                        progress=False)
    finally:
        scheduler.allowed_failures = allowed
    assert s3.keys(key.split("/")[0]) == [] and not s3.uploads()
    _no_temporaries(out)


def _change(path_or_key, s3, how):
    if isinstance(path_or_key, Path):
        if how == "remove":
            path_or_key.unlink()
        else:
            with open(path_or_key, "r+b") as f:
                f.write(b"changed")
    elif how == "remove":
        s3.s3.delete_object(Bucket=BUCKET, Key=path_or_key)
    else:
        s3.put(path_or_key, b"changed" + s3.get(path_or_key)[7:])


@pytest.mark.parametrize("how", ["change", "remove"])
@pytest.mark.parametrize("source", ["file", "s3"])
def test_source_changed_or_gone(client, s3, data, tmp_path, how, source):
    """The driver pins the version when the run is made (compute=False), the
    source changes before it runs: no gzip of two versions, nothing left."""
    part = data[:40 * MiB]
    if source == "file":
        src = tmp_path / "src"
        src.write_bytes(part)
        url, handle = str(src), src
    else:
        handle = f"{_name()}/src"
        s3.put(handle, part)
        url = f"s3://{BUCKET}/{handle}"
    key = f"{_name()}/out.gz"
    out = tmp_path / "out"
    out.mkdir()
    runs = [kd.compress(url, dst, task_size=8 * MiB, storage_options=s3.options, compute=False)
            for dst in (f"s3://{BUCKET}/{key}", str(out / "out.gz"))]
    _change(handle, s3, how)
    for run in runs:
        with pytest.raises(kd.SourceChangedError):
            run.compute()
    assert s3.keys(key.split("/")[0]) == [] and not s3.uploads()
    _no_temporaries(out)


def test_versioned_source_reads_the_version_pinned(client, s3, data, tmp_path):
    """Where the bucket keeps versions, the run reads the one it began
    with, whatever is written over it meanwhile."""
    bucket = "kest-versioned"
    s3.s3.create_bucket(Bucket=bucket)
    s3.s3.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
    part = data[:20 * MiB]
    s3.s3.put_object(Bucket=bucket, Key="src", Body=part)
    run = kd.compress(f"s3://{bucket}/src", str(tmp_path / "out.gz"), task_size=8 * MiB,
                      storage_options=s3.options, compute=False)
    s3.s3.put_object(Bucket=bucket, Key="src", Body=b"overwritten")
    run.compute()
    assert zlib.decompress((tmp_path / "out.gz").read_bytes(), 31) == part


def test_refusals_leave_nothing(client, s3, data_file, tmp_path):
    wrong = dict(s3.options, secret="not-the-secret")
    with pytest.raises(PermissionError):
        kd.compress(str(data_file), f"s3://{BUCKET}/refused/big.gz", task_size=16 * MiB,
                    dst_storage_options=wrong, progress=False)
    small = tmp_path / "small"
    small.write_bytes(b"x" * 1000)
    with pytest.raises(PermissionError):  # refused inside the task's PutObject
        kd.compress(str(small), f"s3://{BUCKET}/refused/small.gz", dst_storage_options=wrong, progress=False)
    with pytest.raises(PermissionError):
        kd.compress(f"s3://{BUCKET}/src/big.bin", str(tmp_path / "x.gz"), src_storage_options=wrong)
    for path in (data_file, small):
        with pytest.raises(FileNotFoundError):
            kd.compress(str(path), "s3://kest-no-such-bucket/big.gz", task_size=16 * MiB,
                        dst_storage_options=s3.options, progress=False)
    assert s3.keys("refused") == [] and not s3.uploads()
    assert "kest-no-such-bucket" not in [b["Name"] for b in s3.s3.list_buckets()["Buckets"]]
    _no_temporaries(tmp_path, "small")


def test_part_under_5_mib_stops_the_run(client, s3, tmp_path):
    zeros = tmp_path / "zeros"
    zeros.write_bytes(bytes(64 * MiB))
    with pytest.raises(ValueError, match="834,666,496"):
        kd.compress(str(zeros), f"s3://{BUCKET}/zeros/z.gz", task_size=8 * MiB,
                    dst_storage_options=s3.options, progress=False)
    assert s3.keys("zeros") == [] and not s3.uploads()


def test_interrupted_driver_aborts(client, s3, data_file, tmp_path, plugin):
    """Ctrl-C in the driver while the tasks run: the upload is aborted once
    the running tasks are done, and nothing is left."""
    plugin(_on_task(lambda: os.kill(DRIVER, signal.SIGINT), str(tmp_path / "interrupted")))
    with pytest.raises(KeyboardInterrupt):
        kd.compress(str(data_file), f"s3://{BUCKET}/interrupted/big.gz", task_size=16 * MiB,
                    dst_storage_options=s3.options, progress=False)
    assert s3.keys("interrupted") == [] and not s3.uploads()


DRIVER = os.getpid()


def test_the_benchmark_runs_on_a_small_input(tmp_path):
    done = subprocess.run([sys.executable, str(Path(__file__).parent.parent / "bench" / "distributed_bench.py"),
                           "--size", "40e6", "--rounds", "1", "--task-size", "16", "--moto-size", "12e6",
                           "--dir", str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "identical to `kest -n -c`: True" in done.stdout and "through moto: 12,000,000 bytes" in done.stdout
    assert list(tmp_path.iterdir()) == []


# How inputs are cut into tasks (no cluster needed).

GiB = 1 << 30


@pytest.mark.parametrize("size, task_size, s3, sizes", [
    (0, GiB, True, [0]),
    (GiB, GiB, True, [GiB]),
    # A short last task is folded into the one before...
    (2 * GiB + 100 * MiB, GiB, True, [GiB, GiB + 100 * MiB]),
    (100 * MiB, 16 * MiB, True, [16 * MiB] * 5 + [20 * MiB]),
    # ...unless it alone always makes a part of 5 MiB...
    (2 * GiB + 796 * MiB, GiB, True, [GiB, GiB, 796 * MiB]),
    # ...or the merged part could pass 5 GiB: then the two share evenly.
    (4556 * MiB, 4548 * MiB, True, [2280 * MiB, 2276 * MiB]),
    # A file destination has no such rules; task_size is in whole segments.
    (2 * GiB + 100 * MiB, GiB, False, [GiB, GiB, 100 * MiB]),
    (10 * MiB, 1, False, [4 * MiB, 4 * MiB, 2 * MiB]),
])
def test_task_plan(size, task_size, s3, sizes):
    ranges = plan.plan_tasks(size, task_size, s3=s3)
    assert [b - a for a, b in ranges] == sizes
    assert ranges[0][0] == 0 and ranges[-1][1] == size
    assert all(a == end and a % (4 * MiB) == 0 for (a, _), (_, end) in zip(ranges[1:], ranges))


def test_task_plan_s3_limits():
    # 1 GiB tasks would make more than 9,999 parts: the tasks grow.
    ranges = plan.plan_tasks(10 << 40, GiB, s3=True)
    assert len(ranges) <= 9_999 and ranges[-1][1] == 10 << 40
    assert max(b - a for a, b in ranges) <= plan.MAX_TASK
    # The largest task's part, with a header, stays within 5 GiB whatever the data.
    assert plan.MAX_TASK // (4 * MiB) * plan.MAX_SEGMENT_OUT + (64 << 10) <= 5 * GiB
    with pytest.raises(ValueError, match="5 GiB"):
        plan.plan_tasks(GiB, plan.MAX_TASK + 1, s3=True)
    with pytest.raises(ValueError, match="too large for one S3 object"):
        plan.plan_tasks(9_999 * plan.MAX_TASK + 1, GiB, s3=True)
    # The bound on a part's smallest size: 13 bits per 258 bytes.
    assert plan.SAFE_TASK == 796 * MiB and plan.SAFE_TASK * 13 / (258 * 8) >= 5 * MiB


# Refused before anything runs.

def test_refused_arguments(client, data_file):
    with pytest.raises(NotImplementedError, match="s3://bucket/key"):
        kd.compress(str(data_file), "gs://bucket/key")
    with pytest.raises(ValueError, match="task_size"):
        kd.compress(str(data_file), "s3://b/k", task_size=6 << 30)
    with pytest.raises(ValueError, match="s3://bucket/key"):
        kd.compress(str(data_file), "s3://bucket-only")


def test_no_client_is_a_clear_error(data_file, tmp_path):
    # Run in a fresh interpreter: this one has the module's client.
    code = ("import kest_gzip.distributed as kd, sys\n"
            f"try: kd.compress({str(data_file)!r}, {str(tmp_path / 'x.gz')!r})\n"
            "except RuntimeError as e: print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, check=True).stdout
    assert "no Dask client" in out
    assert not (tmp_path / "x.gz").exists()
