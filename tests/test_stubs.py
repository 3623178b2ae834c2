"""The type stubs: mypy takes them for the installed module, accepts correct
code and rejects wrong calls, and they say what the module itself says."""
import ast
import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import kest

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "kest-stubs" / "__init__.pyi"

GOOD = """
import kest

def pack(chunks: list[bytes], fmt: int = kest.KEST_FMT_GZIP) -> bytes:
    c = kest.compressobj(1, fmt)
    parts = [c.compress(chunk) for chunk in chunks]
    parts.append(c.flush())
    return b"".join(parts)

stored: kest.compressobj = kest.compressobj(level=0, format=kest.KEST_FMT_ZLIB)
head: bytes = stored.compress(obj=b"")
formats: tuple[int, int, int] = (kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB, kest.KEST_FMT_DEFLATE)
print(len(pack([b"abc"])) + len(head) + sum(formats))
"""

# Each snippet holds one mistake, on its last line, that mypy must report
# with the given error code.
BAD = {
    "str_data": ('kest.compressobj().compress("str")', "arg-type"),
    "float_level": ("kest.compressobj(1.0)", "arg-type"),
    "str_format": ('kest.compressobj(1, "gzip")', "arg-type"),
    "misspelt_keyword": ("kest.compressobj(levle=1)", "call-arg"),
    "flush_argument": ('kest.compressobj().flush(b"")', "call-arg"),
    "result_is_bytes": ("text: str = kest.compressobj().flush()", "assignment"),
    "no_such_method": ('kest.compressobj().decompress(b"")', "attr-defined"),
    "constant_is_final": ("kest.KEST_FMT_GZIP = 3", "misc"),
    "no_such_name": ("kest.compress(b'')", "attr-defined"),
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy run over the good example, the bad snippets and the kest
    command (a real user of the module); its output lines by file."""
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (pip install '.[test]')")
    d = tmp_path_factory.mktemp("typed")
    (d / "good.py").write_text(GOOD)
    for name, (line, _) in BAD.items():
        (d / f"bad_{name}.py").write_text(f"import kest\n{line}\n")
    config = d / "mypy.ini"
    config.write_text("[mypy]\nstrict = True\n")
    files = sorted(str(p) for p in d.glob("*.py")) + [str(ROOT / "python" / "kest_cli")]
    r = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir", str(d / "cache"),
                        "--no-error-summary", "--show-error-codes", *files],
                       cwd=d, capture_output=True, text=True, timeout=300)
    by_file = {}
    for line in r.stdout.splitlines():
        if ": error: " in line:
            path = Path(line.split(":", 1)[0])
            # The command's modules count as one file.
            key = "kest_cli" if "kest_cli" in path.parts else path.name
            by_file.setdefault(key, []).append(line)
    assert r.returncode in (0, 1), r.stdout + r.stderr
    return by_file


def test_good_code_and_the_command_pass(mypy_report):
    assert mypy_report.get("good.py", []) == []
    assert mypy_report.get("kest_cli", []) == []


@pytest.mark.parametrize("name", list(BAD))
def test_wrong_use_fails(mypy_report, name):
    code = BAD[name][1]
    errors = mypy_report.get(f"bad_{name}.py", [])
    assert len(errors) == 1, errors
    assert f"bad_{name}.py:2:" in errors[0] and errors[0].endswith(f"[{code}]"), errors


def stub_signature(fn):
    """The signature line pybind11 writes into a method's docstring,
    rebuilt from the stub."""
    args = fn.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + args.defaults
    params = []
    for a, default in zip(args.args, defaults):
        text = a.arg + (": kest.compressobj" if a.arg == "self" else f": {ast.unparse(a.annotation)}")
        if default is not None:
            text += f" = {ast.unparse(default)}"
        params.append(text)
    return f"{fn.name}({', '.join(params)}) -> {ast.unparse(fn.returns)}"


def test_stub_matches_the_module():
    tree = ast.parse(STUB.read_text())
    constants = {n.target.id: ast.literal_eval(n.value) for n in tree.body if isinstance(n, ast.AnnAssign)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    public = [n for n in vars(kest) if not n.startswith("_")]
    assert sorted([*constants, *classes]) == sorted(public)
    assert constants == {name: getattr(kest, name) for name in constants}

    methods = {n.name: n for n in classes["compressobj"].body if isinstance(n, ast.FunctionDef)}
    runtime = [n for n in vars(kest.compressobj) if not n.startswith("_") or n == "__init__"]
    assert sorted(methods) == sorted(runtime)
    for name, fn in methods.items():
        assert getattr(kest.compressobj, name).__doc__.splitlines()[0] == stub_signature(fn)
        # Every method says what it raises.
        assert "Raises:" in ast.get_docstring(fn)


def test_stub_is_installed_as_a_stub_package():
    spec = importlib.util.find_spec("kest")
    installed = Path(spec.origin).parent / "kest-stubs" / "__init__.pyi"
    assert installed.read_text() == STUB.read_text()
