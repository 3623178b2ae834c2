"""The Python layer used as an attacker would: the interpreter finalising
while threads are inside compress, a fork while a thread is inside compress,
objects whose __init__ never ran, and refused arguments of any size."""
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import kest

# Runs of each script that can fail only now and then: enough to catch a
# fault that shows once in ten runs (0.9^40 < 1.5%). KEST_RUNS asks for more
# by hand.
RUNS = int(os.environ.get("KEST_RUNS", "40"))


def run_script(script, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


def run_many(script, runs, *args):
    """The outcomes of runs runs, eight at a time: (exit status, stdout, stderr)."""
    def one(_):
        try:
            p = run_script(script, *args)
        except subprocess.TimeoutExpired:
            return ("hung", "", "")
        return (p.returncode, p.stdout, p.stderr)

    with ThreadPoolExecutor(8) as pool:
        return list(pool.map(one, range(runs)))


def tally(outcomes, good):
    bad = [o for o in outcomes if o != good]
    assert not bad, f"{len(bad)} of {len(outcomes)} runs went wrong, the first: {bad[0]}"


# --- the interpreter finalises while threads are inside compress ------------

# Daemon threads loop on compress with 1 MiB inputs; the main thread leaves
# after a while, so that the interpreter finalises while most of them are in
# the encoder or waiting for an object's lock. A thread that comes back from
# the encoder then cannot have the interpreter lock again. At the teardown
# of the main module, a finaliser uses the shared object once more: it must
# find the object's lock free.
SHUTDOWN = textwrap.dedent('''
    import os, random, sys, threading, time
    import kest

    threads, shared, keyword = int(sys.argv[1]), sys.argv[2] == "shared", sys.argv[3] == "keyword"
    data = os.urandom(1 << 20)
    common = kest.compressobj(1, kest.KEST_FMT_GZIP)

    # The threads' function has globals of its own: the frames of threads
    # that finalisation stops keep them for ever, and the main module's
    # must go, with the finaliser.
    space = {}
    exec(
        "def loop(c, data, keyword):\\n"
        "    while True:\\n"
        "        c.compress(obj=data) if keyword else c.compress(data)\\n", space)

    class AtTeardown:
        def __init__(self, c, write):
            self.c, self.write = c, write

        def __del__(self):
            self.c.compress(b"at the teardown")
            self.c.flush()
            self.write(1, b"finaliser done")

    last = AtTeardown(common, os.write)
    for _ in range(threads):
        c = common if shared else kest.compressobj(1, kest.KEST_FMT_DEFLATE)
        threading.Thread(target=space["loop"], args=(c, data, keyword), daemon=True).start()
    time.sleep(random.uniform(0.05, 0.2))
''')


@pytest.mark.parametrize("threads, objects, how", [
    (1, "own", "positional"),
    (8, "own", "positional"),
    (8, "shared", "positional"),
    (8, "shared", "keyword"),
])
def test_finalising_while_threads_compress_ends_cleanly(threads, objects, how):
    tally(run_many(SHUTDOWN, RUNS, threads, objects, how), (0, "finaliser done", ""))


# --- fork while another thread is inside compress -----------------------------

# A thread is inside a long compress call on `busy` when the main thread
# forks. With a long switch interval the main thread only runs again once
# that thread has given up the interpreter lock inside compress, so the fork
# always finds the call under way.
FORK = textwrap.dedent('''
    import json, os, signal, sys, threading, zlib
    import kest

    def inflate(data):
        return zlib.decompress(data, -15)

    big = os.urandom(1 << 20) * 24
    busy = kest.compressobj(1, kest.KEST_FMT_DEFLATE)
    idle = kest.compressobj(1, kest.KEST_FMT_DEFLATE)
    head = idle.compress(b"before the fork " * 100)
    outs = []
    started = threading.Event()

    def work():
        started.set()
        outs.append(busy.compress(big))

    sys.setswitchinterval(30)
    t = threading.Thread(target=work)
    t.start()
    started.wait()
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)  # a call that hangs ends the child
        seen = {}
        for name, call in [("compress", lambda: busy.compress(b"x")), ("flush", busy.flush),
                           ("compress again", lambda: busy.compress(b"x"))]:
            try:
                call()
                seen[name] = "accepted"
            except RuntimeError as e:
                seen[name] = str(e)
        fresh = kest.compressobj(1, kest.KEST_FMT_GZIP)
        seen["fresh"] = zlib.decompress(fresh.compress(b"new in the child") + fresh.flush(), 31).decode()
        seen["idle"] = inflate(head + idle.compress(b"in the child") + idle.flush()).decode()
        os.write(1, json.dumps(seen).encode())
        os._exit(0)
    t.join()
    sys.setswitchinterval(0.005)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        print(json.dumps({"child": os.waitstatus_to_exitcode(status)}))
        sys.exit(0)
    assert inflate(outs[0] + busy.flush()) == big, "the parent's stream was harmed"
    assert inflate(head + idle.compress(b"in the parent") + idle.flush()).endswith(b"in the parent")
''')

IN_USE = ("compressobj was in use by another thread when the process forked: "
          "its stream cannot go on in this process; make a new compressobj")


def test_a_child_refuses_the_objects_in_use_at_the_fork():
    outcomes = run_many(FORK, RUNS // 2)
    expected = {"compress": IN_USE, "flush": IN_USE, "compress again": IN_USE, "fresh": "new in the child",
                "idle": "before the fork " * 100 + "in the child"}
    tally([(code, json.loads(out) if code == 0 and out else out, err) for code, out, err in outcomes],
          (0, expected, ""))


# --- objects whose __init__ never ran ----------------------------------------

# The memory of an object dropped with a large buffer is what a later object
# made by __new__ alone is likely to be handed.
UNINITIALISED = textwrap.dedent('''
    import sys, zlib
    import kest

    method = sys.argv[1]
    for _ in range(20):
        c = kest.compressobj(0, kest.KEST_FMT_DEFLATE)
        c.compress(bytes(4 << 20))
        del c
        o = kest.compressobj.__new__(kest.compressobj)
        for _ in range(2):
            try:
                o.compress(b"hello" * 100) if method == "compress" else o.flush()
            except TypeError as e:
                assert str(e) == method + "(): the compressobj is not initialised (its __init__ never ran)", e
            else:
                raise AssertionError("accepted")
        o.__init__(1, kest.KEST_FMT_ZLIB)  # and now it is a stream like any other
        assert zlib.decompress(o.compress(b"hello" * 100) + o.flush()) == b"hello" * 100
    print("refused")
''')


@pytest.mark.parametrize("method", ["compress", "flush"])
def test_methods_refuse_an_object_whose_init_never_ran(method):
    p = run_script(UNINITIALISED, method)
    assert (p.returncode, p.stdout, p.stderr) == (0, "refused\n", "")


def test_uninitialised_objects_cannot_be_made_another_way():
    class Sub(kest.compressobj):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        Sub()
    with pytest.raises(TypeError, match="pickle"):
        __import__("copy").copy(kest.compressobj())


# --- refused arguments of any size -------------------------------------------

BIG = 16 << 20  # a message holding the repr() of any of these would take tens of MB
COMPRESS_SIG = "(self: kest.compressobj, obj: bytes) -> bytes"
INIT_SIG = "kest.compressobj(level: int = 1, format: int = 2)"


@pytest.mark.parametrize("call, signature, shown", [
    pytest.param(lambda c: c.compress(bytearray(BIG)), COMPRESS_SIG, "kest.compressobj, bytearray", id="bytearray"),
    pytest.param(lambda c: c.compress(memoryview(bytes(BIG))), COMPRESS_SIG, "kest.compressobj, memoryview",
                 id="memoryview"),
    pytest.param(lambda c: c.compress("x" * BIG), COMPRESS_SIG, "kest.compressobj, str", id="str"),
    pytest.param(lambda c: c.compress(obj=bytearray(BIG)), COMPRESS_SIG, "kest.compressobj; kwargs: obj=bytearray",
                 id="keyword"),
    pytest.param(lambda c: c.compress(b"", bytearray(BIG)), COMPRESS_SIG, "kest.compressobj, bytes, bytearray",
                 id="one-too-many"),
    pytest.param(lambda c: c.compress(*[b""] * 100000), COMPRESS_SIG,
                 "kest.compressobj, bytes, bytes, bytes, bytes, bytes, bytes, bytes, ... (100001 positional arguments)",
                 id="very-many"),
    pytest.param(lambda c: c.flush(bytearray(BIG)), "(self: kest.compressobj) -> bytes", "kest.compressobj, bytearray",
                 id="flush"),
    pytest.param(lambda c: kest.compressobj("1" * BIG), INIT_SIG, "str", id="level-str"),
    pytest.param(lambda c: kest.compressobj(1, [2] * BIG), INIT_SIG, "int, list", id="format-list"),
    pytest.param(lambda c: kest.compressobj(level=bytes(BIG)), INIT_SIG, "kwargs: level=bytes", id="level-bytes"),
    pytest.param(lambda c: kest.compressobj(**{"x" * BIG: 1}), INIT_SIG, "kwargs: " + "x" * 40 + "...=int",
                 id="long-keyword"),
])
def test_refused_arguments_are_shown_by_type(call, signature, shown):
    c = kest.compressobj(0)
    with pytest.raises(TypeError) as e:
        call(c)
    message = str(e.value)
    assert len(message) < 500, message[:500]
    assert "incompatible" in message and f"    1. {signature}\n" in message, message
    assert message.endswith("\nInvoked with types: " + shown)
    # Nothing was taken.
    assert c.compress(b"abc") + c.flush() == bytes.fromhex("000300fcff616263" "0300")
