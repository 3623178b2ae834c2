"""The `kest` command: compress files into gzip, zlib or raw deflate data.

It follows gzip's conventions: `kest FILE` writes FILE.gz and removes FILE,
`-c` writes to stdout, `-d` decompresses (with Python's own zlib), no file or
`-` filters stdin to stdout; `-t`, `-l`, `-r`, `-S`, `-n`/`-N`, the levels,
`-v` and the exit statuses are gzip's too. `-p N` compresses independent segments in N
threads and joins them into one gzip member (or zlib or raw deflate
stream), the same bytes for every N.

Nothing is lost: output goes to an unnamed (or else a temporary) file beside
its target and is named only once it is complete; the input is removed only
after that, and only if it is still the file that was read, whole and
unchanged; an existing file is never replaced without `-f`.

The modules, by concern: `options` (the command line) and `usage` (its
--help text), `command` (`main`: the operands in order, the signals that end
a run), `walk` (the operands, -r's walk), `naming` (suffixes and output
names), `checks` (what is refused before an operand is touched), `operand`
(one operand: what was opened, its source, format, target and progress
bar), `output` (to stdout, or to a file), `commit` (the output file and its
atomic commit), `index_file` (the index beside an output, committed after
it), `removal` (the input removed once its output is durable, a batch at a
time), `jobs` (which job runs), `one_call`, `parallel`, `inflate` and
`inflate_indexed` (the jobs: compressing an input of one encoder call,
compressing in segments, decompressing, decompressing through an index),
`gzip_member` (the gzip header kest writes and reads back), `listing` (-t
and -l), `streams` (sources and sinks), `report` (the output on stderr, the
progress bar), `messages` (what the command tells of an operand), `signals`
(where a signal may stop the run), `paths` (os.path's few functions the
command uses, without importing os); `errors` and `formats` (the three
output formats by name) hold what all of them share.
"""


def main(argv: list[str] | None = None) -> int:
    """The command. Called with argv, as from another program, it puts the
    signal handlers it replaced back before it returns; as the program
    itself (argv None), it ignores those signals from then on, so that one
    that comes as the interpreter exits is dropped rather than shown as a
    traceback or let kill the process.

    The signals are taken over first, before the rest of the command is
    even imported, so that a Ctrl-C at any moment of a run ends it as
    Ctrl-C does, with one line."""
    from . import signals
    previous = signals.start()
    from .command import run
    return run(argv, previous)


def program(held: set[int]) -> int:
    """The command as a program (the `kest` command, python -m kest_cli),
    started with the signals that end a run blocked from its first line,
    held being the mask before: they are let through once the command has
    taken them over, and one that came in between stops the run then."""
    # The imports make thousands of objects and no garbage: the collector
    # would only walk them over and over. It runs again for the run itself,
    # with what was imported set aside for good.
    import gc
    gc.disable()
    # The extensions' symbols (the C++ runtime's most of all) are bound as
    # they are first called, rather than every one of them as the module
    # is loaded: a small file's run calls few of them.
    import posix
    import sys
    sys.setdlopenflags(posix.RTLD_LAZY)
    from . import signals
    previous = signals.start()
    signals.release(held)
    from .command import run
    gc.freeze()
    gc.enable()
    status = run(None, previous)
    _end_now(status)
    return status


def _end_now(status: int) -> None:
    """Ends the process with status at once, without the interpreter's own
    finalisation, which takes every module and object apart one by one and
    costs a small file's run as much again. Nothing of the command needs
    it: its outputs went through descriptors that are closed by now. So
    unless a thread still runs, or stdout or stderr does not flush, the exit
    functions run, the standard streams are flushed and the process ends;
    otherwise the interpreter exits as usual."""
    import _thread
    import posix
    import sys
    if _thread._count():
        return
    # Nothing can have registered an exit function without importing atexit.
    atexit = sys.modules.get("atexit")
    if atexit is not None:
        atexit._run_exitfuncs()
    try:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except (OSError, ValueError):
        return
    posix._exit(status)


__all__ = ["main"]
