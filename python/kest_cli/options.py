"""The command line, parsed into Options."""
from __future__ import annotations

import argparse
import os
import sys
from typing import NoReturn

from .errors import ERROR
from .formats import FORMATS
from .report import shown

MAX_THREADS = 128


class Options:
    decompress: bool
    stdout: bool
    keep: bool
    force: bool
    quiet: bool
    verbose: int
    level: int
    format: str | None
    threads: int
    test: bool
    listing: bool
    recursive: bool
    suffix: str | None
    name: bool | None
    sync: str
    files: list[str]


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, like every other message of the command, with nothing
        # of an argument that a terminal would take for a command.
        self.exit(ERROR, f"kest: {shown(message)} (see kest --help)\n")


# The short options that take no value, and so may come before p in one word.
_FLAGS = "cdfhklnNqrtvV0123456789"


def _negative_count(argv: list[str]) -> str | None:
    """A negative number after -p: argparse would take it for an option
    (-1 is one) and only say that -p lacks its argument."""
    for arg, value in zip(argv, argv[1:]):
        if arg == "--":
            break
        takes_count = (arg.startswith("--") and len(arg) >= 4 and "--threads".startswith(arg)) or (
            arg.startswith("-") and not arg.startswith("--") and arg.endswith("p")
            and all(c in _FLAGS for c in arg[1:-1]))
        if takes_count and value.startswith("-") and value[1:].isascii() and value[1:].isdigit():
            return value
    return None


def _bad_count(text: str) -> str:
    return f"invalid thread count '{shown(text)}' (expected a whole number from 0 to {MAX_THREADS})"


def _threads(text: str) -> int:
    # int() would also take "+8", " 8", "1_6" and digits of other scripts.
    if not (text.isascii() and text.isdigit()):
        raise argparse.ArgumentTypeError(_bad_count(text))
    n = int(text)
    # Two segments per thread wait in memory; this keeps that near 1 GiB.
    # A refusal names the count as typed, never what 0 resolved to.
    if n > MAX_THREADS:
        raise argparse.ArgumentTypeError(_bad_count(text))
    if n == 0:
        cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
        n = min(cpus, MAX_THREADS)
    return n


class _VersionAction(argparse.Action):
    # Looked up only when asked for: reading the installed metadata takes
    # longer than compressing a few megabytes.
    def __call__(self, parser: argparse.ArgumentParser, namespace: object, values: object,
                 option_string: str | None = None) -> NoReturn:
        try:
            from importlib.metadata import version
            text = version("kest")
        except Exception:
            text = "unknown"
        print(f"kest {text}")
        parser.exit()


def parse(argv: list[str] | None) -> Options:
    p = _Parser(
        prog="kest",
        description="Compress FILEs in place into gzip (or zlib or raw deflate) data with kest: "
                    "each FILE becomes FILE.gz and is removed once FILE.gz is complete. "
                    "With no FILE, or when FILE is -, read stdin and write stdout.",
        epilog="By default kest writes gzip with the input's name and modification time in the header, as "
               "gzip does (-n: neither). Exit status: 0 on success, 1 on an error, 2 after a warning "
               "(an operand skipped, trailing garbage ignored).",
    )
    p.add_argument("files", nargs="*", metavar="FILE")
    p.add_argument("-c", "--stdout", action="store_true", help="write to stdout, keep the input files")
    p.add_argument("-d", "--decompress", action="store_true",
                   help="decompress (the format follows the suffix unless --format is given)")
    p.add_argument("-f", "--force", action="store_true",
                   help="overwrite existing output, follow symbolic links, compress files with a suffix "
                        "again, write compressed data to a terminal")
    p.add_argument("-k", "--keep", action="store_true", help="keep the input files")
    p.add_argument("-l", "--list", dest="listing", action="store_true",
                   help="list compressed and uncompressed sizes, ratio and name, as gzip -l does "
                        "(the whole file is read, so a file of several members shows its true size)")
    p.add_argument("-n", "--no-name", dest="name", action="store_false", default=None,
                   help="compressing: store neither the name nor the time stamp; decompressing "
                        "(the default): restore neither")
    p.add_argument("-N", "--name", dest="name", action="store_true",
                   help="compressing (the default): store the name and time stamp; decompressing: "
                        "name the output and set its time from them")
    p.add_argument("-r", "--recursive", action="store_true", help="operate on the files in directories too")
    p.add_argument("-S", "--suffix", metavar="SUF", help="use suffix SUF instead of .gz (or .zz, .deflate)")
    p.add_argument("--synchronous", dest="sync", action="store_const", const="each",
                   help="put each output on disk before its input is removed (by default the outputs of "
                        "a batch of files are put on disk together, then their inputs removed)")
    p.add_argument("--no-sync", dest="sync", action="store_const", const="none",
                   help="remove inputs without waiting for their outputs to reach the disk, as gzip does")
    p.add_argument("-t", "--test", action="store_true", help="test the compressed files, write nothing")
    p.add_argument("-0", dest="level", action="store_const", const=0, help="store, do not compress")
    p.add_argument("-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9", "--fast", "--best", dest="level",
                   action="store_const", const=1,
                   help="compress (the default); every level compresses alike: kest has one compressing level")
    p.add_argument("--format", choices=list(FORMATS), default=None,
                   help="output format: gzip (.gz, the default), zlib (.zz) or raw deflate (.deflate)")
    p.add_argument("-p", "--threads", type=_threads, default=1, metavar="N",
                   help="compress with N threads (0: one per CPU); the output is one gzip member "
                        "(or zlib or raw deflate stream), the same bytes for every N; -d ignores it")
    p.add_argument("-q", "--quiet", action="store_true", help="no messages, no progress bar")
    p.add_argument("-v", "--verbose", action="count", default=0,
                   help="report the space saved for each file, as gzip does; -vv adds sizes and speed")
    p.add_argument("-V", "--version", action=_VersionAction, nargs=0, help="show the version and exit")
    p.set_defaults(level=1, sync="batch")
    negative = _negative_count(sys.argv[1:] if argv is None else argv)
    if negative is not None:
        p.error(f"argument -p/--threads: {_bad_count(negative)}")
    opts = p.parse_args(argv, namespace=Options())
    if opts.test or opts.listing:
        opts.decompress = True
    if opts.suffix is not None and (not opts.suffix or "/" in opts.suffix):
        p.error(f"invalid suffix {opts.suffix!r}")
    return opts
