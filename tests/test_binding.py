"""How compressobj takes part in Python's object protocols: pickling and
copying, a second __init__, and import into sub-interpreters."""
import gzip
import subprocess
import sys
import textwrap

import pytest

import kest


def run_script(script, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


# --- pickling and copying ----------------------------------------------------

# Each refusal runs in a process of its own: a wrong one aborts the
# interpreter. The object must still work afterwards.
REFUSAL = textwrap.dedent('''
    import copy, pickle, sys, zlib
    import kest

    c = kest.compressobj(1, kest.KEST_FMT_ZLIB)
    head = c.compress(b"before ")
    try:
        eval(sys.argv[1])
    except TypeError as e:
        print("TypeError:", e)
    else:
        print("accepted")
    assert zlib.decompress(head + c.compress(b"after") + c.flush()) == b"before after"
''')


@pytest.mark.parametrize("expression, message", [
    *[pytest.param(f"pickle.dumps(c, {p})", "cannot pickle 'kest.compressobj' object", id=f"pickle-{p}")
      for p in range(6)],
    pytest.param("c.__reduce_ex__(1)", "cannot pickle 'kest.compressobj' object", id="reduce_ex-1"),
    pytest.param("c.__reduce__()", "cannot pickle 'kest.compressobj' object", id="reduce"),
    pytest.param("copy.copy(c)", "cannot pickle 'kest.compressobj' object", id="copy"),
    pytest.param("copy.deepcopy(c)", "cannot pickle 'kest.compressobj' object", id="deepcopy"),
    pytest.param("kest.compressobj.__base__()", "No constructor defined", id="base-class"),
    # The binding library's base common to all its classes, and a class
    # derived from it alone: no binding registered either.
    pytest.param("kest.compressobj.__mro__[2]()", "cannot create", id="common-base"),
    pytest.param("kest.compressobj.__mro__[2].__new__(kest.compressobj.__mro__[2])", "cannot create",
                 id="common-base-new"),
    pytest.param("type('Derived', (kest.compressobj.__mro__[2],), {})()", "cannot create 'Derived'",
                 id="derived-from-common-base"),
])
def test_pickling_and_copying_are_refused(expression, message):
    p = run_script(REFUSAL, expression)
    assert (p.returncode, p.stderr) == (0, ""), p.stderr[-2000:]
    assert p.stdout.startswith("TypeError:") and message in p.stdout, p.stdout


# --- a second __init__ ------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    pytest.param(("x",), {}, TypeError, "incompatible constructor arguments", id="str"),
    pytest.param((1.0,), {}, TypeError, "incompatible constructor arguments", id="float"),
    pytest.param((1, 2, 3), {}, TypeError, "incompatible constructor arguments", id="three"),
    pytest.param((1, 4), {}, ValueError, "invalid format 4", id="bad-format"),
    pytest.param((0, 2), {}, TypeError, "already initialised", id="other-stream"),
    pytest.param((1, kest.KEST_FMT_GZIP), {}, TypeError, "already initialised", id="same-stream"),
    pytest.param((), {}, TypeError, "already initialised", id="defaults"),
    pytest.param((), {"format": 1}, TypeError, "already initialised", id="keyword"),
])
def test_a_second_init_raises_and_changes_nothing(args, kwargs, error, message):
    data = b"the first part of the stream; " * 50
    c = kest.compressobj(1, kest.KEST_FMT_GZIP)
    out = c.compress(data)
    with pytest.raises(error, match=message):
        c.__init__(*args, **kwargs)
    assert gzip.decompress(out + c.compress(data) + c.flush()) == data * 2


def test_init_on_an_object_made_by_new_alone_makes_it_a_stream():
    c = kest.compressobj.__new__(kest.compressobj)
    with pytest.raises(TypeError, match="incompatible"):
        c.__init__("x")
    c.__init__(1, kest.KEST_FMT_GZIP)
    assert gzip.decompress(c.compress(b"abc") + c.flush()) == b"abc"
    with pytest.raises(TypeError, match="already initialised"):
        c.__init__()


# --- sub-interpreters ---------------------------------------------------------

# Steps, in order: "main" imports the module in the main interpreter and uses
# it, "again" imports it there once more after dropping its package from
# sys.modules, "sub" tries the import and the use in a new sub-interpreter.
# kest_gzip itself is pure Python and imports its native part on first use,
# so there the refusal comes from the use.
IMPORTS = textwrap.dedent('''
    import importlib, sys, zlib
    import _xxsubinterpreters as interpreters

    name, native = sys.argv[1], "kest" if sys.argv[1] == "kest" else "kest_gzip._native"
    package = name.partition(".")[0]
    use = {
        "kest": "c = m.compressobj(); assert zlib.decompress(c.compress(b'abc') + c.flush(), -15) == b'abc'",
        "kest_gzip": "assert m.crc32(b'abc') == zlib.crc32(b'abc')",
        "kest_gzip._native": "assert m.crc32(b'abc') == zlib.crc32(b'abc')",
    }[name]
    code = f"import importlib, zlib\\nm = importlib.import_module({name!r})\\n{use}"
    for step in sys.argv[2].split(","):
        if step in ("main", "again"):
            first = sys.modules.get(native)
            for key in [k for k in sys.modules if k == package or k.startswith(package + ".")]:
                del sys.modules[key]
            exec(code)
            assert first is None or sys.modules[native] is first
            print(step, "ok")
        else:
            i = interpreters.create()
            try:
                interpreters.run_string(i, code)
            except interpreters.RunFailedError as e:
                refused = "ImportError" in str(e) and f"{native} cannot be imported in a sub-interpreter" in str(e)
                print("sub", "refused" if refused else e)
            else:
                print("sub accepted")
            interpreters.destroy(i)
''')


@pytest.mark.parametrize("steps", ["sub", "sub,main", "main,sub", "sub,sub", "main,sub,sub", "sub,main,again,sub"])
@pytest.mark.parametrize("module", ["kest", "kest_gzip._native", "kest_gzip"])
def test_sub_interpreters_are_refused_at_once(module, steps):
    try:
        p = run_script(IMPORTS, module, steps, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the import hung")
    expected = "".join("sub refused\n" if s == "sub" else f"{s} ok\n" for s in steps.split(","))
    assert (p.returncode, p.stdout, p.stderr) == (0, expected, "")
