"""The `kest` command against gzip (and pigz) on the same cases: what a gzip
user types gives the same data, the same exit status and the same files
left behind. Each case runs both commands in twin directories."""
import gzip
import os
import re
import shutil
import stat
import subprocess
import zlib
from pathlib import Path

import pytest

from helpers import CLI, run_on_terminal
from conftest import CORPUS
TEXT = "alice29.txt"

needs_gzip = pytest.mark.skipif(shutil.which("gzip") is None, reason="no gzip command")
needs_pigz = pytest.mark.skipif(shutil.which("pigz") is None, reason="no pigz command")
pytestmark = needs_gzip


def run(tool, *args, cwd, **kw):
    """kest, gzip or pigz with args in cwd; stdin is never a terminal."""
    cmd = CLI if tool == "kest" else [tool]
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("capture_output", True)
    return subprocess.run([*cmd, *map(os.fsdecode, args)], cwd=cwd, timeout=120, **kw)


def tree(directory):
    """Every path under directory with what it is and holds."""
    out = {}
    for p in sorted(Path(directory).rglob("*")):
        rel = str(p.relative_to(directory))
        if p.is_symlink():
            out[rel] = ("link", os.readlink(p))
        elif p.is_dir():
            out[rel] = "dir"
        elif p.is_file():
            # Compressed files by their content: kest and gzip compress
            # differently.
            data = p.read_bytes()
            try:
                out[rel] = ("gzip", gzip.decompress(data))
            except (OSError, EOFError, zlib.error):
                out[rel] = data
        else:
            out[rel] = "special"
    return out


@pytest.fixture
def twins(tmp_path):
    """Two directories set up alike by one function: kest's and gzip's."""
    def make(setup):
        dirs = []
        for tool in ("kest", "gzip"):
            d = tmp_path / tool
            d.mkdir()
            setup(d)
            dirs.append(d)
        return dirs
    return make


def text(d, name=TEXT):
    shutil.copyfile(CORPUS / TEXT, d / name)
    # One time stamp for both twins: gzip stores it in the header.
    os.utime(d / name, (1_600_000_000, 1_600_000_000))


def plain():
    return (CORPUS / TEXT).read_bytes()


# ---------------------------------------------------------------------------
# Levels


@pytest.mark.parametrize("level", ["-1", "-2", "-5", "-9", "--fast", "--best"])
def test_levels_compress(tmp_path, level):
    text(tmp_path)
    for tool in ("kest", "gzip"):
        r = run(tool, "-c", level, TEXT, cwd=tmp_path)
        assert (r.returncode, r.stderr) == (0, b""), tool
        assert gzip.decompress(r.stdout) == plain()
    # kest has one compressing level: every level gives the same bytes.
    assert run("kest", "-c", level, TEXT, cwd=tmp_path).stdout == run("kest", "-c", TEXT, cwd=tmp_path).stdout


@needs_pigz
def test_level_0_stores_as_pigz_does(tmp_path):
    text(tmp_path)
    kest, pigz = (run(tool, "-c", "-0", TEXT, cwd=tmp_path) for tool in ("kest", "pigz"))
    assert kest.returncode == pigz.returncode == 0
    assert gzip.decompress(kest.stdout) == gzip.decompress(pigz.stdout) == plain()
    # Stored blocks: the data itself is in the output, in blocks of at most 65535 bytes.
    assert plain()[:65535] in kest.stdout and plain()[65535:131070] in kest.stdout
    assert run("gzip", "-c", "-0", TEXT, cwd=tmp_path).returncode == 1  # gzip has no -0


@pytest.mark.parametrize("digits, status", [
    ("-10", 1), ("-00", 1), ("-01", 1), ("-100", 1), ("-90", 1), ("-c10", 1),
    ("-11", 0), ("-19", 0), ("-91", 0), ("-123", 0), ("-99", 0), ("-1c", 0),
])
def test_level_digit_runs_as_gzip(tmp_path, digits, status):
    """Each digit is a level of its own and the last one counts, as gzip
    reads them; a 0 beside another digit makes a number (-10), which gzip
    refuses, and so does kest, with its message and status."""
    text(tmp_path)
    k, g = (run(tool, "-c", digits, TEXT, cwd=tmp_path) for tool in ("kest", "gzip"))
    assert k.returncode == g.returncode == status, (k.stderr, g.stderr)
    if status:
        assert k.stdout == b"" and g.stderr.startswith(b"gzip: invalid option -- '0'\n")
        assert k.stderr == b"kest: invalid option -- '0' (see kest --help)\n"
    else:
        assert gzip.decompress(k.stdout) == plain()


def test_help_tells_levels_and_header():
    r = run("kest", "--help", cwd=".")
    help_text = " ".join(r.stdout.decode().split())
    assert "every level compresses alike: kest has one compressing level" in help_text
    assert "name and modification time in the header" in help_text


# ---------------------------------------------------------------------------
# -v


def ratio(plain_size, deflate_size):
    return f"{100 * (plain_size - deflate_size) / plain_size if plain_size else 0:5.1f}%"


VERBOSE = re.compile(rb"^(.*):\t( *-?\d+\.\d%)( -- (replaced with|created) (.*))?\n$")


@pytest.mark.parametrize("content", [
    pytest.param(None, id="text"),
    pytest.param(os.urandom(1000), id="random: negative"),
    pytest.param(b"", id="empty"),
])
def test_verbose_prints_the_space_saved(twins, content):
    def setup(d):
        if content is None:
            text(d, "f")
        else:
            (d / "f").write_bytes(content)
    kd, gd = twins(setup)
    size = (kd / "f").stat().st_size
    for args, what in [(["-v", "-k", "f"], b"created f.gz"), (["-v", "-f", "f"], b"replaced with f.gz"),
                       (["-v", "-d", "f.gz"], b"replaced with f")]:
        lines = {}
        for tool, d in (("kest", kd), ("gzip", gd)):
            r = run(tool, *args, cwd=d)
            assert r.returncode == 0, (tool, r.stderr)
            m = VERBOSE.match(r.stderr)
            assert m, (tool, r.stderr)
            lines[tool] = m
        assert lines["kest"][1] == lines["gzip"][1] == os.fsencode(args[-1])
        assert lines["kest"][3] == lines["gzip"][3] == b" -- " + what
        if args[-1] != "f.gz":
            # The figure is gzip's: deflate data against the input, headers
            # and trailers (10 bytes, the name, 8) not counted.
            deflate = (kd / "f.gz").stat().st_size - 10 - len(b"f\0") - 8
            assert lines["kest"][2].decode() == ratio(size, deflate)
    # -vv adds sizes and speed; -c and -t as gzip prints them.
    r = run("kest", "-vv", "-c", "f", cwd=kd)
    assert re.match(rb"^f:\t *-?\d+\.\d% \([\d,]+ -> [\d,]+ bytes, [\d,.]+ MB/s\)\n$", r.stderr), r.stderr
    run("kest", "-k", "f", cwd=kd)
    for tool, d in (("kest", kd), ("gzip", gd)):
        run("gzip", "-k", "-f", "f", cwd=d)
        r = run(tool, "-tv", "f.gz", cwd=d)
        assert (r.returncode, r.stderr) == (0, b"f.gz:\t OK\n"), tool


# ---------------------------------------------------------------------------
# -l and -t


def gzip_files(d):
    """A gzip file from gzip, an empty one and one of two members."""
    text(d)
    run("gzip", "-k", TEXT, cwd=d)
    (d / "empty").write_bytes(b"")
    os.utime(d / "empty", (1_600_000_000, 1_600_000_000))
    run("gzip", "empty", cwd=d)
    (d / "two.gz").write_bytes((d / (TEXT + ".gz")).read_bytes() + gzip.compress(b"second member", mtime=0))


@pytest.mark.parametrize("verbose", [[], ["-v"]], ids=["-l", "-lv"])
def test_list_prints_what_gzip_prints(tmp_path, verbose):
    gzip_files(tmp_path)
    for files in ([TEXT + ".gz"], [TEXT + ".gz", "empty.gz"], ["empty.gz"]):
        k, g = (run(tool, "-l", *verbose, *files, cwd=tmp_path, env={**os.environ, "TZ": "UTC"})
                for tool in ("kest", "gzip"))
        assert (k.returncode, k.stdout, k.stderr) == (g.returncode, g.stdout, g.stderr), files
    # -q drops the heading, as with gzip.
    k, g = (run(tool, "-lq", TEXT + ".gz", cwd=tmp_path) for tool in ("kest", "gzip"))
    assert k.stdout == g.stdout


def test_list_gives_the_true_size_of_several_members(tmp_path):
    """gzip -l shows the last member's size (a negative ratio here); kest
    reads every member."""
    gzip_files(tmp_path)
    total = len(plain()) + len(b"second member")
    r = run("kest", "-l", "two.gz", cwd=tmp_path)
    assert r.returncode == 0
    compressed, uncompressed, _, name = r.stdout.decode().splitlines()[1].split()
    assert (int(compressed), int(uncompressed), name) == ((tmp_path / "two.gz").stat().st_size, total, "two")
    g = run("gzip", "-l", "two.gz", cwd=tmp_path)
    assert int(g.stdout.decode().splitlines()[1].split()[1]) == len(b"second member")
    r = run("kest", "-lv", "two.gz", cwd=tmp_path)
    crc = r.stdout.decode().splitlines()[1].split()[1]
    assert int(crc, 16) == zlib.crc32(plain() + b"second member")


def damaged(d):
    gzip_files(d)
    data = (d / (TEXT + ".gz")).read_bytes()
    (d / "truncated.gz").write_bytes(data[: len(data) // 2])
    corrupt = bytearray(data)
    corrupt[len(data) // 2] ^= 0xFF
    (d / "corrupt.gz").write_bytes(bytes(corrupt))
    (d / "garbage.gz").write_bytes(data + b"garbage!")
    (d / "padded.gz").write_bytes(data + bytes(100))
    text(d, "plain.gz")


@pytest.mark.parametrize("name, status", [
    (TEXT + ".gz", 0), ("two.gz", 0), ("empty.gz", 0), ("padded.gz", 0), ("garbage.gz", 2),
    ("truncated.gz", 1), ("corrupt.gz", 1), ("plain.gz", 1), (TEXT, 1), ("nothing.gz", 1),
])
def test_test_as_gzip(twins, name, status):
    kd, gd = twins(damaged)
    for tool, d in (("kest", kd), ("gzip", gd)):
        before = tree(d)
        r = run(tool, "-t", name, cwd=d)
        assert r.returncode == status, (tool, r.stderr)
        assert r.stdout == b""
        assert tree(d) == before
    # A status of 1 says why, on one line.
    if status:
        assert run("kest", "-t", name, cwd=kd).stderr.count(b"\n") == 1


# ---------------------------------------------------------------------------
# -d: trailing garbage, damage, -f on data that is not compressed


@pytest.mark.parametrize("name, status", [
    ("garbage.gz", 2), ("padded.gz", 0), ("two.gz", 0), ("truncated.gz", 1), ("corrupt.gz", 1), ("plain.gz", 1),
])
def test_decompress_to_stdout_as_gzip(twins, name, status):
    kd, gd = twins(damaged)
    k, g = (run(tool, "-dc", name, cwd=d) for tool, d in (("kest", kd), ("gzip", gd)))
    assert k.returncode == g.returncode == status, (k.stderr, g.stderr)
    if status != 1:
        assert k.stdout == g.stdout
    if name == "garbage.gz":
        assert k.stderr == b"kest: garbage.gz: decompression OK, trailing garbage ignored\n"


@pytest.mark.parametrize("name, status", [("garbage.gz", 2), ("truncated.gz", 1), ("corrupt.gz", 1)])
def test_decompress_in_place_as_gzip(twins, name, status):
    """Damage leaves no output; trailing garbage writes the data. gzip then
    removes the input; kest keeps it, and what follows the data with it."""
    kd, gd = twins(damaged)
    before = tree(kd)
    for tool, d in (("kest", kd), ("gzip", gd)):
        r = run(tool, "-d", name, cwd=d)
        assert r.returncode == status, (tool, r.stderr)
    out = name[:-3]
    if status == 1:
        assert tree(kd) == tree(gd) == before
    else:
        assert (kd / out).read_bytes() == (gd / out).read_bytes() == plain()
        assert (kd / name).exists() and not (gd / name).exists()
        assert r.stderr.count(b"trailing garbage ignored") == 1


def test_zlib_trailing_garbage_is_a_warning(tmp_path):
    (tmp_path / "a.zz").write_bytes(zlib.compress(b"abc") + b"junk")
    r = run("kest", "-d", "a.zz", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (2, b"kest: a.zz: decompression OK, trailing garbage ignored; a.zz is kept\n")
    assert (tmp_path / "a").read_bytes() == b"abc"


@pytest.mark.parametrize("content", [
    pytest.param(None, id="text"),
    pytest.param(b"", id="empty"),
    pytest.param(b"\x1f", id="one byte"),
    pytest.param(gzip.compress(b"member", mtime=0) + b"then plain text", id="member then plain"),
])
@pytest.mark.parametrize("stdin", [False, True], ids=["file", "stdin"])
def test_dcf_copies_what_is_not_compressed(tmp_path, content, stdin):
    data = plain() if content is None else content
    (tmp_path / "f").write_bytes(data)
    results = []
    for tool in ("kest", "gzip"):
        if stdin:
            with open(tmp_path / "f", "rb") as f:
                r = run(tool, "-dcf", cwd=tmp_path, stdin=f)
        else:
            r = run(tool, "-dcf", "f", cwd=tmp_path)
        results.append((r.returncode, r.stdout))
    assert results[0] == results[1]
    assert results[0][0] == 0


# ---------------------------------------------------------------------------
# Exit statuses and what is left behind


def case_exists(d):
    text(d)
    (d / (TEXT + ".gz")).write_bytes(b"precious")
    return [TEXT]


def case_exists_d(d):
    (d / "a.gz").write_bytes(gzip.compress(b"new"))
    (d / "a").write_bytes(b"precious")
    return ["-d", "a.gz"]


def case_directory(d):
    (d / "sub").mkdir()
    text(d / "sub")
    return ["sub"]


def case_symlink(d):
    text(d)
    os.symlink(TEXT, d / "link")
    return ["link"]


def case_hard_link(d):
    text(d)
    os.link(d / TEXT, d / "other")
    return [TEXT]


def case_fifo(d):
    os.mkfifo(d / "fifo")
    return ["fifo"]


def case_suffix(d):
    text(d, "a.gz")
    return ["a.gz"]


def case_unknown_suffix(d):
    text(d)
    return ["-d", TEXT]


def case_missing_and_good(d):
    text(d)
    return ["nothing", TEXT]


@pytest.mark.parametrize("setup, status", [
    pytest.param(case_exists, 2, id="output exists"),
    pytest.param(case_exists_d, 2, id="-d output exists"),
    pytest.param(case_directory, 2, id="directory without -r"),
    pytest.param(case_symlink, 1, id="symbolic link"),
    pytest.param(case_hard_link, 2, id="hard link"),
    pytest.param(case_fifo, 2, id="fifo"),
    pytest.param(case_suffix, 0, id="already .gz"),
    pytest.param(case_unknown_suffix, 2, id="-d unknown suffix"),
    pytest.param(case_missing_and_good, 1, id="missing, then a good file"),
])
def test_statuses_and_files_as_gzip(twins, setup, status):
    kd, gd = twins(lambda d: None)
    args = setup(kd)
    setup(gd)
    for tool, d in (("kest", kd), ("gzip", gd)):
        r = run(tool, *args, cwd=d)
        assert r.returncode == status, (tool, r.stderr)
        assert r.stderr.count(b"\n") >= 1
    assert tree(kd) == tree(gd)


@pytest.mark.parametrize("answer, status", [(b"y\n", 0), (b"Yes\n", 0), (b"n\n", 2), (b"\n", 2)])
@pytest.mark.parametrize("restoring", [False, True], ids=["compressing", "-d -N"])
def test_existing_output_asks_on_a_terminal(twins, answer, status, restoring):
    """With stdin on a terminal, an output in the way is replaced only once
    the user says yes, as gzip asks; -d -N asks too of the name that the
    header gives, once it has read it."""
    def setup(d):
        text(d)
        if restoring:
            with open(d / "packed.gz", "wb") as raw, gzip.GzipFile("restored", "wb", fileobj=raw, mtime=1) as f:
                f.write(plain())
        (d / ("restored" if restoring else TEXT + ".gz")).write_bytes(b"precious")
    kd, gd = twins(setup)
    args, taken = (["-d", "-N", "packed.gz"], "restored") if restoring else ([TEXT], TEXT + ".gz")
    for tool, d in (("kest", kd), ("gzip", gd)):
        rc, seen = run_on_terminal(args, d, stdin_tty=True, answer=answer,
                                   command=CLI if tool == "kest" else ["gzip"])
        assert rc == status, (tool, seen)
        assert f"{tool}: {taken} already exists; do you wish to overwrite (y or n)? ".encode() in seen, seen
        assert seen.endswith(b"\tnot overwritten\r\n") == bool(status), (tool, seen)
    assert tree(kd) == tree(gd)


# ---------------------------------------------------------------------------
# -r, -S, -n and -N


def nested_tree(d):
    (d / "a" / "b").mkdir(parents=True)
    text(d / "a")
    (d / "a" / "b" / "small").write_bytes(b"small file\n")
    (d / "top").write_bytes(b"top\n")
    (d / "a" / "done.gz").write_bytes(gzip.compress(b"already", mtime=0))


def test_recursive_as_gzip(twins):
    kd, gd = twins(nested_tree)
    for args in (["-r", "a", "top"], ["-tr", "a"], ["-dr", "a"]):
        for tool, d in (("kest", kd), ("gzip", gd)):
            r = run(tool, *args, cwd=d)
            assert (r.returncode, r.stderr) == (0, b""), (tool, args)
        assert tree(kd) == tree(gd)
    assert "a/b/small" in tree(kd) and "a/done" in tree(kd)


SUFFIXED = ["a.gz", "a.GZ", "a.Gz", "a.z", "a.Z", "a-gz", "a-GZ", "a-z", "a_z", "a_Z", "a.taz", "a.TAZ",
            "a.tgz", "a.TGZ", "a.tar.gz", "b.z.gz", "a.gzip", "a.xz", ".gz", "a.tgz.gz"]


@pytest.mark.parametrize("name", SUFFIXED)
def test_decompress_suffixes_as_gzip(twins, name):
    """-d takes the names gzip takes and gives the names gzip gives; one
    that gzip does not take is left with the same status. Compressing
    passes over what gzip passes over."""
    def setup(d):
        (d / name).write_bytes(gzip.compress(b"data\n", mtime=0))
    kd, gd = twins(setup)
    for args in (["-d", name], [name]):
        statuses = [run(tool, *args, cwd=d).returncode for tool, d in (("kest", kd), ("gzip", gd))]
        assert statuses[0] == statuses[1], args
        assert tree(kd) == tree(gd), args


@pytest.mark.parametrize("args", [["-S", ".foo"], ["--suffix", "_z"], ["-S", ".gz"]])
def test_suffix_as_gzip(twins, args):
    kd, gd = twins(text)
    suffix = args[1]
    for step in ([TEXT], ["-d", TEXT + suffix]):
        for tool, d in (("kest", kd), ("gzip", gd)):
            r = run(tool, *args, *step, cwd=d)
            assert (r.returncode, r.stderr) == (0, b""), (tool, step)
        assert tree(kd) == tree(gd)
    for tool in ("kest", "gzip"):
        assert run(tool, "-S", "", TEXT, cwd=kd).returncode == 1


def test_name_and_time_stamp_as_gzip(twins):
    """The header holds the name and time as gzip -1 writes them, -n
    leaves both out, and -d -N restores them from the header."""
    def setup(d):
        text(d)
        os.utime(d / TEXT, (1_500_000_000, 1_234_567_890))
    kd, gd = twins(setup)
    for args in (["-c"], ["-c", "-n"], ["-c", "-N"]):
        k = run("kest", *args, TEXT, cwd=kd).stdout
        g = run("gzip", "-1", *args, TEXT, cwd=gd).stdout
        header = 10 + (len(TEXT) + 1 if "-n" not in args else 0)
        assert k[:header] == g[:header], args
        assert gzip.decompress(k) == plain()
    for tool, d in (("kest", kd), ("gzip", gd)):
        assert run(tool, TEXT, cwd=d).returncode == 0
        os.rename(d / (TEXT + ".gz"), d / "renamed.gz")
        os.utime(d / "renamed.gz", (5, 5))
        assert run(tool, "-d", "-N", "renamed.gz", cwd=d).returncode == 0
        assert (d / TEXT).stat().st_mtime == 1_234_567_890
    assert tree(kd) == tree(gd) == {TEXT: plain()}
    # Without -N (the default with -d) the name comes from the file's.
    for tool, d in (("kest", kd), ("gzip", gd)):
        assert run(tool, "-n", TEXT, cwd=d).returncode == 0
        os.rename(d / (TEXT + ".gz"), d / "renamed.gz")
        assert run(tool, "-d", "renamed.gz", cwd=d).returncode == 0
    assert tree(kd) == tree(gd) == {"renamed": plain()}


def test_stored_name_cannot_leave_the_directory(tmp_path):
    (tmp_path / "sub").mkdir()
    member = bytearray(gzip.compress(b"data", mtime=0))
    member[3] = 8  # FNAME
    member[10:10] = b"../../escaped\0"
    (tmp_path / "sub" / "x.gz").write_bytes(bytes(member))
    assert run("kest", "-d", "-N", "sub/x.gz", cwd=tmp_path).returncode == 0
    assert (tmp_path / "sub" / "escaped").read_bytes() == b"data"


# ---------------------------------------------------------------------------
# Broken pipe, permissions, names that are not UTF-8


def test_broken_pipe_ends_quietly_with_gzips_status(tmp_path):
    data = os.urandom(1 << 16) * 64
    (tmp_path / "big.gz").write_bytes(gzip.compress(data, compresslevel=1))
    statuses = {}
    for tool in ("kest", "gzip"):
        cmd = " ".join(CLI) if tool == "kest" else "gzip"
        r = subprocess.run(["bash", "-c", f"set -o pipefail; {cmd} -dc big.gz | head -c 10 > /dev/null"],
                           cwd=tmp_path, capture_output=True, timeout=120)
        statuses[tool] = r.returncode
        assert r.stderr == b"", tool
    assert statuses["kest"] == statuses["gzip"] == 128 + 13


@needs_pigz
@pytest.mark.parametrize("mode", [0o6755, 0o4750, 0o2750, 0o1755, 0o600])
def test_set_id_bits_never_reach_the_output(twins, mode):
    """pigz drops the set-user-ID and set-group-ID bits and keeps the rest
    (gzip 1.12 skips such files); so does kest, both ways."""
    def setup(d):
        text(d)
        os.chmod(d / TEXT, mode)
        os.utime(d / TEXT, (1_000_000_000, 1_234_567_890))
    kd, pd = twins(setup)
    for tool, d in (("kest", kd), ("pigz", pd)):
        assert run(tool, TEXT, cwd=d).returncode == 0
    expected = mode & ~(stat.S_ISUID | stat.S_ISGID)
    for d in (kd, pd):
        st = (d / (TEXT + ".gz")).stat()
        assert (stat.S_IMODE(st.st_mode), st.st_mtime) == (expected, 1_234_567_890)
    os.chmod(kd / (TEXT + ".gz"), mode)
    assert run("kest", "-d", TEXT + ".gz", cwd=kd).returncode == 0
    assert stat.S_IMODE((kd / TEXT).stat().st_mode) == expected


def test_names_are_printed_as_their_bytes(tmp_path):
    name = b"caf\xe9 \xff.txt"  # Latin-1, not UTF-8
    path = tmp_path / os.fsdecode(name)
    path.write_bytes(b"some text " * 100)
    r = run("kest", "-v", "-k", name, cwd=tmp_path)
    assert r.stderr.startswith(name + b":\t") and name + b".gz\n" in r.stderr
    assert b"\\udc" not in r.stderr
    for tool in ("kest", "gzip"):
        r = run(tool, b"missing " + name, cwd=tmp_path)
        assert b"missing " + name + b": No such file or directory" in r.stderr, tool
    k, g = (run(tool, "-l", name + b".gz", cwd=tmp_path) for tool in ("kest", "gzip"))
    assert k.stdout == g.stdout
