"""The command line, parsed into Options the way gzip parses its own: short
options may be joined (-kv9), one that takes a value takes the rest of its
word or the next word (-S.z, -S .z), long ones may be shortened to any
unambiguous beginning (--verb) and take a value after = or in the next
word, options and files may come in any order, and -- ends the options.

The table below is the one description of the options: the parser reads
it, and so does --help, whose formatting is loaded only when asked for."""
import posix
import sys

from .errors import ERROR, OK
from .formats import FORMATS

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import NoReturn

    Action = Callable[["Options", str], None]

MAX_THREADS = 128


class Options:
    decompress = False
    stdout = False
    keep = False
    force = False
    quiet = False
    verbose = 0
    level = 1
    format: str | None = None
    threads = 1
    test = False
    listing = False
    recursive = False
    suffix: str | None = None
    name: bool | None = None
    sync = "batch"
    index = False
    index_path: str | None = None
    bgzf = False

    def __init__(self) -> None:
        self.files: list[str] = []


class Refused(Exception):
    """A command line that cannot be run: the message says why."""


def _flag(attribute: str, value: object) -> "Action":
    return lambda opts, _: setattr(opts, attribute, value)


def _verbose(opts: "Options", _: str) -> None:
    opts.verbose += 1


def _bad_count(text: str) -> str:
    from .report import shown
    return f"invalid thread count '{shown(text)}' (expected a whole number from 0 to {MAX_THREADS})"


def _threads(opts: "Options", text: str) -> None:
    # int() would also take "+8", " 8", "1_6" and digits of other scripts.
    if not (text.isascii() and text.isdigit()):
        raise Refused(f"argument -p/--threads: {_bad_count(text)}")
    n = int(text)
    # Two segments per thread wait in memory; this keeps that near 1 GiB.
    # A refusal names the count as typed, never what 0 resolved to.
    if n > MAX_THREADS:
        raise Refused(f"argument -p/--threads: {_bad_count(text)}")
    if n == 0:
        cpus = len(posix.sched_getaffinity(0)) if hasattr(posix, "sched_getaffinity") else (posix.cpu_count() or 1)
        n = min(cpus, MAX_THREADS)
    opts.threads = n


def _format(opts: "Options", text: str) -> None:
    if text not in FORMATS:
        from .report import shown
        raise Refused(f"invalid format '{shown(text)}' (expected {', '.join(FORMATS)})")
    opts.format = text


def _suffix(opts: "Options", text: str) -> None:
    if not text or "/" in text:
        raise Refused(f"invalid suffix {text!r}")
    opts.suffix = text


def _index(opts: "Options", path: str) -> None:
    opts.index = True
    if path:
        opts.index_path = path


# The value of an option that may go without one: given only after "=",
# since the next word is a FILE.
_OPTIONAL = "[=PATH]"


def _help(opts: "Options", _: str) -> "NoReturn":
    from .usage import usage
    _print(usage(_OPTIONS))
    raise SystemExit(OK)


def _version(opts: "Options", _: str) -> "NoReturn":
    # Looked up only when asked for: reading the installed metadata takes
    # longer than compressing a few megabytes.
    try:
        from importlib.metadata import version
        text = version("kest")
    except Exception:
        text = "unknown"
    _print(f"kest {text}")
    raise SystemExit(OK)


def _print(text: str) -> None:
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except (OSError, ValueError, AttributeError):
        pass


# Short letters, long names, the value's name (None: no value), what the
# option does, and its line in --help. The level digits are read apart
# (_short), since a run of them is read as a whole.
_OPTIONS: "list[tuple[str, tuple[str, ...], str | None, Action, str]]" = [
    ("c", ("stdout", "to-stdout"), None, _flag("stdout", True), "write to stdout, keep the input files"),
    ("d", ("decompress", "uncompress"), None, _flag("decompress", True),
     "decompress (the format follows the suffix unless --format is given)"),
    ("f", ("force",), None, _flag("force", True),
     "overwrite existing output, follow symbolic links, compress files with a suffix again, write "
     "compressed data to a terminal"),
    ("h", ("help",), None, _help, "show this help and exit"),
    ("k", ("keep",), None, _flag("keep", True), "keep the input files"),
    ("l", ("list",), None, _flag("listing", True),
     "list compressed and uncompressed sizes, ratio and name, as gzip -l does (the whole file is read, "
     "so a file of several members shows its true size)"),
    ("n", ("no-name",), None, _flag("name", False),
     "compressing: store neither the name nor the time stamp; decompressing (the default): restore neither"),
    ("N", ("name",), None, _flag("name", True),
     "compressing (the default): store the name and time stamp; decompressing: name the output and set "
     "its time from them"),
    ("p", ("threads",), "N", _threads,
     "compress with N threads (0: one per CPU; the default is 1); the output is one gzip member (or zlib "
     "or raw deflate stream), the same bytes for every N; -d inflates in N threads through an index "
     "beside the file (FILE.gz.gzidx or FILE.gz.gzi), the same bytes as without it"),
    ("q", ("quiet", "silent"), None, _flag("quiet", True), "no messages, no progress bar"),
    ("r", ("recursive",), None, _flag("recursive", True), "operate on the files in directories too"),
    ("S", ("suffix",), "SUF", _suffix, "use suffix SUF instead of .gz (or .zz, .deflate)"),
    ("t", ("test",), None, _flag("test", True), "test the compressed files, write nothing"),
    ("v", ("verbose",), None, _verbose,
     "report the space saved for each file, as gzip does; -vv adds sizes and speed"),
    ("V", ("version",), None, _version, "show the version and exit"),
    ("0", (), None, _flag("level", 0), "store, do not compress"),
    ("123456789", ("fast", "best"), None, _flag("level", 1),
     "compress (the default); every level compresses alike: kest has one compressing level"),
    ("", ("format",), "FMT", _format,
     "output format: gzip (.gz, the default), zlib (.zz) or raw deflate (.deflate)"),
    ("", ("synchronous",), None, _flag("sync", "each"),
     "put each output on disk before its input is removed (by default the outputs of a batch of files "
     "are put on disk together, then their inputs removed)"),
    ("", ("no-sync",), None, _flag("sync", "none"),
     "remove inputs without waiting for their outputs to reach the disk, as gzip does"),
    ("", ("index",), _OPTIONAL, _index,
     "compressing: also write an index of the output's segments for random access, FILE.gz.gzidx "
     "beside FILE.gz (--bgzf: FILE.gz.gzi); with -c or stdin only as --index=PATH"),
    ("", ("bgzf",), None, _flag("bgzf", True),
     "compressing: write BGZF (blocks of 64 KiB, each a gzip member), as bgzip does"),
]

_SHORT = {letter: entry for entry in _OPTIONS for letter in entry[0]}
_LONG = {name: entry for entry in _OPTIONS for name in entry[1]}


def _long(opts: "Options", argv: list[str], i: int) -> int:
    """The long option at argv[i]; returns the index after what it took."""
    word, _, attached = argv[i][2:].partition("=")
    entry = _LONG.get(word)
    if entry is None:
        matches = [name for name in _LONG if word and name.startswith(word)]
        if len({id(_LONG[name]) for name in matches}) > 1:
            from .report import shown
            raise Refused(f"option '--{shown(word)}' is ambiguous; possibilities: "
                          + " ".join(f"'--{m}'" for m in matches))
        if not matches:
            from .report import shown
            raise Refused(f"unrecognized option '{shown(argv[i])}'")
        entry = _LONG[matches[0]]
        word = matches[0]
    _, _, value_name, action, _ = entry
    if value_name == _OPTIONAL:
        if "=" in argv[i] and not attached:
            raise Refused(f"option '--{word}=' needs a path")
        action(opts, attached)
        return i + 1
    if value_name is None:
        if "=" in argv[i]:
            raise Refused(f"option '--{word}' doesn't allow an argument")
        action(opts, "")
        return i + 1
    if "=" in argv[i]:
        action(opts, attached)
        return i + 1
    if i + 1 >= len(argv):
        raise Refused(f"option '--{word}' requires an argument")
    action(opts, argv[i + 1])
    return i + 2


def _short(opts: "Options", argv: list[str], i: int) -> int:
    """The short options joined in argv[i]; returns the index after what
    they took."""
    word = argv[i]
    j = 1
    while j < len(word):
        letter = word[j]
        if letter.isascii() and letter.isdigit():
            # Digits are levels, one option each, the last one counting, as
            # gzip reads them; a 0 beside another digit is not a level but
            # a number (-10), and gzip refuses it.
            end = j
            while end < len(word) and word[end].isascii() and word[end].isdigit():
                end += 1
            if end - j > 1 and "0" in word[j:end]:
                raise Refused("invalid option -- '0'")
            opts.level = 0 if word[end - 1] == "0" else 1
            j = end
            continue
        entry = _SHORT.get(letter)
        if entry is None:
            from .report import shown
            raise Refused(f"invalid option -- '{shown(letter)}'")
        _, _, value_name, action, _ = entry
        if value_name is None:
            action(opts, "")
            j += 1
            continue
        if j + 1 < len(word):
            action(opts, word[j + 1:])
            return i + 1
        if i + 1 >= len(argv):
            raise Refused(f"option requires an argument -- '{letter}'")
        action(opts, argv[i + 1])
        return i + 2
    return i + 1


def _read(argv: list[str]) -> "Options":
    opts = Options()
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            opts.files.extend(argv[i + 1:])
            break
        if arg.startswith("--"):
            i = _long(opts, argv, i)
        elif arg.startswith("-") and arg != "-":
            i = _short(opts, argv, i)
        else:
            opts.files.append(arg)
            i += 1
    if opts.test or opts.listing:
        opts.decompress = True
    if not opts.decompress:
        _check_index(opts)
    return opts


def _check_index(opts: "Options") -> None:
    if (opts.index or opts.bgzf) and (opts.format or "gzip") != "gzip":
        raise Refused(f"{'--bgzf' if opts.bgzf else '--index'} needs the gzip format")
    if opts.index and opts.index_path is None and (opts.stdout or not opts.files or "-" in opts.files):
        raise Refused("--index with stdout needs a path: --index=PATH")
    if opts.index_path is not None and (len(opts.files) != 1 or opts.recursive):
        raise Refused("--index=PATH names the index of one output: give one FILE")


def parse(argv: list[str] | None) -> "Options":
    """The options; a command line that cannot be run ends the command with
    one line and status 1, as gzip does."""
    try:
        return _read(sys.argv[1:] if argv is None else argv)
    except Refused as e:
        try:
            sys.stderr.write(f"kest: {e} (see kest --help)\n")
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass
        raise SystemExit(ERROR) from None
