"""The Python layer under load: threads, long lives, refused calls, failed
allocations and calls of several GiB."""
import gc
import itertools
import os
import random
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

import pytest

import kest
from helpers import repeat_to

GZIP, ZLIB, RAW = kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB, kest.KEST_FMT_DEFLATE
MiB = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
HIGH = bytes(144 + i % 112 for i in range(256))  # every byte whose fixed code takes 9 bits


def wbits(fmt):
    return {GZIP: 31, ZLIB: 15}.get(fmt, -15)


def decode(fmt, stream):
    d = zlib.decompressobj(wbits(fmt))
    data = d.decompress(stream)
    assert d.eof, "the stream has no end"
    assert d.unused_data == b"", "bytes after the end of the stream"
    return data


def compress_chunks(chunks, level, fmt):
    c = kest.compressobj(level, fmt)
    return b"".join([c.compress(x) for x in chunks] + [c.flush()])


class Inflater:
    """Inflates a stream piece by piece with bounded memory and compares the
    output, as it comes, with the data: a list of bytes objects read one after
    the other (the same object may stand in the list many times)."""

    def __init__(self, fmt, segments):
        self.d = zlib.decompressobj(wbits(fmt))
        self.segments, self.seg, self.off, self.total = segments, 0, 0, 0

    def _compare(self, out):
        pos = 0
        while pos < len(out):
            assert self.seg < len(self.segments), f"more than the {self.total} bytes of data"
            s = self.segments[self.seg]
            take = min(len(s) - self.off, len(out) - pos)
            if s[self.off:self.off + take] != out[pos:pos + take]:
                raise AssertionError(f"the output differs from the data within bytes {self.total} to {self.total + take}")
            pos += take
            self.off += take
            self.total += take
            if self.off == len(s):
                self.seg, self.off = self.seg + 1, 0

    def feed(self, piece):
        view = memoryview(piece)
        for p in range(0, len(view), 16 * MiB):
            data = view[p:p + 16 * MiB]
            while data:
                self._compare(self.d.decompress(data, 64 * MiB))
                data = self.d.unconsumed_tail

    def end(self):
        self._compare(self.d.flush())
        assert self.d.eof, "the stream has no end"
        assert self.d.unused_data == b"", "bytes after the end of the stream"
        assert self.seg == len(self.segments), f"the stream ends after {self.total} bytes of data"
        return self.total


def free():
    gc.collect()


# --- threads --------------------------------------------------------------

THREAD_FILES = ["alice29.txt", "kppkn.gtb", "fireworks.jpeg", "geo.protodata", "html", "pystdlib.tar"]


def test_threads_on_their_own_objects_write_the_serial_bytes(corpus):
    files = {name: corpus(name) for name in THREAD_FILES}
    jobs = [(name, level, fmt, [1 << 16, 1000003, 4093, None][i % 4])
            for i, (name, level, fmt) in enumerate(itertools.product(THREAD_FILES, (0, 1), (GZIP, ZLIB, RAW)))]

    def run(job):
        name, level, fmt, size = job
        data = files[name]
        chunks = [data] if size is None else [data[i:i + size] for i in range(0, len(data), size)]
        return compress_chunks(chunks, level, fmt)

    serial = [run(job) for job in jobs]
    for job, out in zip(jobs, serial):
        assert decode(job[2], out) == files[job[0]], job
    start = threading.Barrier(len(jobs))

    def threaded(job):
        start.wait()
        return run(job)

    with ThreadPoolExecutor(len(jobs)) as pool:
        parallel = list(pool.map(threaded, jobs))
    for job, a, b in zip(jobs, parallel, serial):
        assert a == b, f"{job}: another thread's work changed the bytes"


THREADS, CALLS, BLOCK = 12, 400, 256


def block(t, i, j):
    """Block j of call i of thread t: a label, then bytes that odd levels
    compress (repeats) or store (nine-bit literals)."""
    label = b"<%02d:%04d:%03d>" % (t, i, j)
    rng = random.Random(t << 32 | i << 12 | j)
    body = (rng.randbytes(rng.randint(1, 60)) * BLOCK)[:BLOCK - len(label)]
    return label + (body.translate(HIGH) if j % 3 == 0 else body)


def blocks_of(data):
    return [data[k:k + BLOCK] for k in range(0, len(data), BLOCK)]


def chunk(t, i):
    # Every 50th call is large, so that the buffer grows while others wait.
    blocks = 400 if i % 50 == 49 else 1 + (t + i) % 7
    return b"".join(block(t, i, j) for j in range(blocks))


@pytest.mark.parametrize("flush_midway", [False, True])
@pytest.mark.parametrize("level, fmt", [
    pytest.param(1, RAW, id="raw-level-1"),
    pytest.param(1, GZIP, id="gzip-level-1"),
    pytest.param(0, ZLIB, id="zlib-level-0"),
])
def test_a_dozen_threads_share_one_object(level, fmt, flush_midway):
    c = kest.compressobj(level, fmt)
    record = []  # (what, thread, call, output), in the order the calls left the object
    start = threading.Barrier(THREADS + flush_midway)

    def work(t):
        start.wait()
        for i in range(CALLS):
            try:
                out = c.compress(chunk(t, i))
            except ValueError:
                record.append(("refused", t, i, None))
                return
            record.append(("compress", t, i, out))

    def flush_later():
        start.wait()
        while len(record) < THREADS * CALLS // 3:
            time.sleep(0.0005)
        record.append(("flush", None, None, c.flush()))

    # A thread only gives up the interpreter lock inside compress and flush
    # (before it takes the object's lock), unless another waits for longer
    # than the switch interval. With a long interval, a call that has left
    # the object's lock appends its record before any later call can
    # return, so the record's order is the order in which the calls wrote.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(2.0)
    try:
        threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
        if flush_midway:
            threads.append(threading.Thread(target=flush_later))
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(interval)
    if not flush_midway:
        record.append(("flush", None, None, c.flush()))
    assert c.flush() == b""

    what = [r[0] for r in record]
    f = what.index("flush")
    assert what.count("flush") == 1
    assert "refused" not in what[:f] and set(what[f + 1:]) <= {"refused"}, "compress accepted after flush"
    accepted = record[:f]
    for t in range(THREADS):
        calls = [i for _, u, i, _ in accepted if u == t]
        refused = [i for w, u, i, _ in record[f + 1:] if u == t]
        assert calls == list(range(len(calls)))
        assert refused == ([] if len(calls) == CALLS else [len(calls)])
    if flush_midway:
        assert len(accepted) < THREADS * CALLS

    data = decode(fmt, b"".join(r[3] for r in record[:f + 1]))
    # Whatever the order of the calls: every chunk arrives whole, once, and
    # each thread's chunks in the order it sent them.
    got = blocks_of(data)
    sent = [b for _, t, i, _ in accepted for b in blocks_of(chunk(t, i))]
    assert sorted(got) == sorted(sent)
    for t in range(THREADS):
        label = b"<%02d:" % t
        mine = [b[:14] for b in got if b.startswith(label)]
        assert mine == sorted(mine)
    # And in the recorded order exactly.
    assert data == b"".join(chunk(t, i) for _, t, i, _ in accepted)


def test_a_long_call_lets_other_threads_run(corpus):
    data = repeat_to(corpus("pystdlib.tar"), 256 * MiB)
    count = 0
    stop = False

    def spin():
        nonlocal count
        while not stop:
            count += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.05)
        c0, t0 = count, time.perf_counter()
        time.sleep(0.2)
        rate = (count - c0) / (time.perf_counter() - t0)  # spins a second with the lock all to itself

        c = kest.compressobj(1, RAW)
        c0, t0 = count, time.perf_counter()
        out = c.compress(data)
        seconds, spins = time.perf_counter() - t0, count - c0
    finally:
        stop = True
        spinner.join()
    print(f"\n256 MiB at level 1: {seconds:.2f} s; the other thread spun {spins} times ({rate:.3g}/s alone)")
    # Had the call kept the interpreter lock, the other thread would have run
    # for one switch interval (5 ms) of it at most.
    assert seconds > 20 * sys.getswitchinterval(), "the call is too short to tell"
    assert spins > 0.1 * rate * seconds
    del out, data
    free()


# --- memory ---------------------------------------------------------------

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


SAMPLES = [b"", b"abc", b"kest " * 60, bytes(range(256)) * 4, bytes(2000)]
STREAMS = [(level, fmt) for level in (0, 1) for fmt in (GZIP, ZLIB, RAW)]


def cycles(n):
    for i in range(n):
        c = kest.compressobj(*STREAMS[i % 6])
        c.compress(SAMPLES[i % 5])
        if i % 7:  # and now and then a stream dropped unfinished
            c.flush()


def long_life(n):
    c = kest.compressobj(1, GZIP)
    d = zlib.decompressobj(31)
    for i in range(n):
        data = SAMPLES[i % 5] * (1 + i % 9) if i % 1000 else bytes(range(256)) * 1024
        d.decompress(c.compress(data))  # each call's output lags, so compare at the end
    d.decompress(c.flush())
    assert d.eof


def refusals(n):
    done = kest.compressobj()
    done.flush()
    c = kest.compressobj()
    refused = [
        (TypeError, c.compress, bytearray(b"abc")), (TypeError, c.compress, "abc"), (TypeError, c.compress, None),
        (TypeError, kest.compressobj, 1.5), (TypeError, kest.compressobj, 2**31), (ValueError, kest.compressobj, 1, 4),
        (ValueError, done.compress, b"abc"),
    ]
    for _ in range(n):
        for error, call, *args in refused:
            try:
                call(*args)
            except error:
                pass
            else:
                raise AssertionError(f"{call} accepted {args}")
        assert done.flush() == b""
    assert decode(RAW, c.compress(b"still fine") + c.flush()) == b"still fine"


@pytest.mark.parametrize("loop, n", [
    pytest.param(cycles, 1_000_000, id="create-compress-flush-destroy"),
    pytest.param(long_life, 100_000, id="calls-on-one-object"),
    pytest.param(refusals, 100_000, id="refused-calls"),
])
def test_memory_stays_flat(loop, n):
    loop(n // 10)
    free()
    before = resident()
    loop(n)
    free()
    after = resident()
    print(f"\n{loop.__name__}: RSS {before / MiB:.1f} MiB before, {after / MiB:.1f} MiB after {n} more")
    assert after - before < 20 * MiB


# What each live stream keeps once a large call has returned: the call's
# output went with its result, so nothing of its size stays behind.
HELD_AFTER_A_LARGE_CALL = textwrap.dedent('''
    import gc, os, sys
    import kest

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    level, fmt = int(sys.argv[1]), int(sys.argv[2])
    big = os.urandom(16 << 20)  # as large stored as compressed
    kest.compressobj(level, fmt).compress(big)
    gc.collect()
    before = resident()
    live = []
    for _ in range(32):
        c = kest.compressobj(level, fmt)
        c.compress(big)
        live.append(c)
    gc.collect()
    print(resident() - before)
''')


@pytest.mark.parametrize("level, fmt", [(0, GZIP), (1, RAW)])
def test_a_stream_keeps_no_buffer_of_its_largest_call(level, fmt):
    # At most 1 MiB a stream, which also leaves room for a freed result or
    # two that the allocator keeps.
    grown = int(run_child(HELD_AFTER_A_LARGE_CALL, level, fmt))
    assert grown < 32 * MiB, f"{grown / 32 / MiB:.1f} MiB per live stream after a 16 MiB call"


CHILD = textwrap.dedent('''
    import os, resource, sys, zlib
    import kest

    PAGE = os.sysconf("SC_PAGE_SIZE")
    SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)

    def vm():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * PAGE

    def limit(room):
        """Leaves the process room more bytes of address space."""
        resource.setrlimit(resource.RLIMIT_AS, (vm() + room, HARD))

    def unlimit():
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))

    def wbits(fmt):
        return {0: 31, 1: 15}.get(fmt, -15)

    def goes_on_as_if_refused(fed, outs, message):
        """One more call and the flush; the whole must be what a twin that
        saw only the calls in fed writes, and decode to them."""
        fed.append(b"after the failure" * 300)
        outs.append(c.compress(fed[-1]))
        outs.append(c.flush())
        unlimit()
        twin = kest.compressobj(level, fmt)
        assert outs == [twin.compress(x) for x in fed] + [twin.flush()], message
        d = zlib.decompressobj(wbits(fmt))
        assert d.decompress(b"".join(outs)) == b"".join(fed) and d.eof and not d.unused_data

    level, fmt = int(sys.argv[1]), int(sys.argv[2])
    c = kest.compressobj(level, fmt)
''')

NO_BUFFER = CHILD + textwrap.dedent('''
    first = sys.argv[3] == "first"
    fed, outs = [], []
    if not first:
        fed.append(os.urandom(3000) + b"before" * 500)
        outs.append(c.compress(fed[-1]))
    big = bytes(256 << 20)  # address space only: its pages are never touched
    limit(32 << 20)
    before = vm()
    for _ in range(100):
        try:
            c.compress(big)
        except MemoryError:
            pass
        else:
            raise AssertionError("the output area grew beyond the limit")
    grown = vm() - before
    goes_on_as_if_refused(fed, outs, "the failed call changed the stream")
    assert grown < 16 << 20, grown
    print(grown)
''')

# Each allocation that a call makes from the interpreter's allocators fails
# in turn, one per call: where the output area is the result itself, made
# before the encoder runs, the call raises MemoryError and changes nothing;
# where the result is made (or cut to size) after the encoder ran, it raises
# RuntimeError and the call is undone.
EVERY_ALLOCATION = CHILD + textwrap.dedent('''
    import _testcapi
    size, expected = int(sys.argv[3]), set(sys.argv[4].split(","))
    fed, outs, seen = [], [], set()
    for k in range(12):
        x = os.urandom(size // 3) + b"kest " * (size // 15) + bytes(size - size // 3 - size // 15 * 5)
        _testcapi.set_nomemory(k, k + 1)
        try:
            out = c.compress(x)
        except (MemoryError, RuntimeError) as e:
            out = e
        finally:
            _testcapi.remove_mem_hooks()
        if isinstance(out, Exception):
            assert isinstance(out, MemoryError) or str(out) == "Could not allocate bytes object!", out
            seen.add(type(out).__name__)
        else:
            fed.append(x)
            outs.append(out)
    assert expected <= seen, seen
    goes_on_as_if_refused(fed, outs, "a failed call changed the stream")
''')


def run_child(script, *args):
    proc = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("level, fmt, when", [
    pytest.param(0, GZIP, "first", id="gzip-level-0-first-call"),
    pytest.param(1, ZLIB, "later", id="zlib-level-1-later-call"),
    pytest.param(1, RAW, "first", id="raw-level-1-first-call"),
    pytest.param(0, RAW, "later", id="raw-level-0-later-call"),
])
def test_no_memory_for_the_buffer_leaves_the_object_usable(level, fmt, when):
    run_child(NO_BUFFER, level, fmt, when)


@pytest.mark.parametrize("level, fmt, size, expected", [
    pytest.param(0, GZIP, 100_000, "MemoryError", id="gzip-level-0"),
    pytest.param(1, ZLIB, 100_000, "MemoryError,RuntimeError", id="zlib-level-1"),
    pytest.param(1, RAW, 3_000, "RuntimeError", id="raw-level-1-short"),
])
def test_no_memory_at_any_allocation_refuses_the_call(level, fmt, size, expected):
    pytest.importorskip("_testcapi")
    run_child(EVERY_ALLOCATION, level, fmt, size, expected)


# --- calls of several GiB -------------------------------------------------

@pytest.mark.large
@pytest.mark.parametrize("level", [0, 1])
def test_one_call_over_2_gib(level, corpus):
    # Above the one-piece limit: two pieces, cut inside a repeat.
    data = repeat_to(corpus("pystdlib.tar")[:1000003], 2**31 + 7)
    t0 = time.perf_counter()
    c = kest.compressobj(level, RAW)
    out = c.compress(data)
    end = c.flush()
    del c
    free()
    t1 = time.perf_counter()
    inflater = Inflater(RAW, [data])
    inflater.feed(out)
    del out
    inflater.feed(end)
    assert inflater.end() == len(data)
    print(f"\n2^31 + 7 bytes at level {level}: compress {t1 - t0:.1f} s, inflate and compare {time.perf_counter() - t1:.1f} s")
    del data, inflater
    free()


@pytest.mark.large
def test_gzip_member_over_4_gib(corpus):
    block = repeat_to(corpus("alice29.txt")[:4093], 256 * MiB)
    tail = b"and a few bytes more"
    segments = [block] * 16 + [tail]
    t0 = time.perf_counter()
    c = kest.compressobj(1, GZIP)
    inflater = Inflater(GZIP, segments)
    last = b""
    for piece in segments:
        out = c.compress(piece)
        inflater.feed(out)
        last = (last + out)[-8:]
        del out
    end = c.flush()
    inflater.feed(end)
    assert inflater.end() == 16 * len(block) + len(tail)
    crc = 0
    for piece in segments:
        crc = zlib.crc32(piece, crc)
    assert struct.unpack("<II", (last + end)[-8:]) == (crc, (16 * len(block) + len(tail)) % 2**32)
    print(f"\ngzip of 4 GiB + {len(tail)} bytes: {time.perf_counter() - t0:.1f} s")
    del block, segments, inflater, c
    free()
