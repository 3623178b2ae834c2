"""The signals that end a run, and the only points where they may.

A Python signal handler runs in the main thread between two bytecodes, so an
exception raised from it can land anywhere: inside a lock's `with` before its
release (a worker then waits for that lock for ever), halfway through the
cleanup that an earlier signal started, or between putting the output in
place and removing the input. So the handler here only records the signal,
and raises only while the main thread is inside an `interruptible()` region:
around the calls that can block (reads, writes, waiting for a worker,
opening a FIFO), where stopping loses nothing. Everything else runs on to
the next such point or to the end of the operand, which takes milliseconds.
Only the first signal is ever raised, and only once: later ones are noted
and dropped, so that the cleanup the first one started runs to its end.
"""
import _thread
import sys

from .errors import Signalled

TYPE_CHECKING = False
if TYPE_CHECKING:
    # The same functions as _signal's, which the command uses for its own
    # start-up: signal.py builds enums over them, which costs more to
    # import than many a run takes.
    import signal as _signal
    from collections.abc import Callable
    from types import FrameType, TracebackType
    from typing import Any, Union

    _Handler = Union[Callable[[int, Union[FrameType, None]], Any], int, _signal.Handlers, None]
else:
    import _signal

SIGINT = _signal.SIGINT

# Stopped cleanly on every system: Ctrl-C, kill, a closed terminal.
COMMON = ("SIGINT", "SIGTERM", "SIGHUP")
# The other signals that end a process by default and come from outside it
# (not faults of its own, such as SIGSEGV), realtime ones included. Caught
# only while a named temporary file exists, which they would leave behind.
OTHERS = ("SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGXFSZ",
          "SIGPOLL", "SIGIO", "SIGPWR", "SIGSTKFLT", "SIGLOST", "SIGEMT")


class _State:
    def __init__(self) -> None:
        self.first: int | None = None  # the first signal since start()
        self.raised = False
        self.depth = 0  # interruptible regions the main thread is in
        # The thread that took the signals over, where they are raised.
        self.main: int | None = None


_state = _State()


def _exception(signum: int) -> BaseException:
    return KeyboardInterrupt() if signum == _signal.SIGINT else Signalled(signum)


def name(signum: int) -> str:
    """SIGTERM for 15."""
    import signal
    return signal.Signals(signum).name


def _handler(signum: int, frame: "FrameType | None") -> None:
    if _state.first is None:
        _state.first = signum
    if _state.depth > 0 and not _state.raised:
        _state.raised = True
        raise _exception(_state.first)


def _numbers(names: tuple[str, ...]) -> list[int]:
    numbers = [getattr(_signal, n) for n in names if hasattr(_signal, n)]
    if hasattr(_signal, "SIGRTMIN") and names is OTHERS:
        numbers += range(_signal.SIGRTMIN, _signal.SIGRTMAX + 1)
    return list(dict.fromkeys(numbers))


def _install(names: tuple[str, ...], only_default: bool) -> "dict[int, _Handler]":
    """Takes over the named signals that are not ignored (a job started
    under nohup, or in the background, keeps ignoring what it ignores);
    with only_default, only those still at the system's default. Returns
    what to put back."""
    previous: dict[int, _Handler] = {}
    if _thread.get_ident() != _state.main:
        return previous  # only the main thread may set handlers
    for signum in _numbers(names):
        try:
            old = _signal.getsignal(signum)
            if old == _signal.SIG_IGN or (only_default and old != _signal.SIG_DFL):
                continue
            previous[signum] = _signal.signal(signum, _handler)
        except ValueError:
            return previous  # not the main thread: no handler can be set here
        except OSError:
            pass  # not a signal that can be caught here
    return previous


def restore(previous: "dict[int, _Handler]") -> None:
    for signum, handler in previous.items():
        _signal.signal(signum, handler)


def ignore(taken: "dict[int, _Handler]") -> None:
    """The run is over and its status settled: the signals it took over are
    ignored from here to the process's end. Keeping the handler is not
    enough, since the interpreter puts every signal that has a Python
    handler back to the system's default as it finalises, and one that
    lands then would kill the process after all; ignored ones it leaves."""
    for signum in taken:
        _signal.signal(signum, _signal.SIG_IGN)


def start() -> "dict[int, _Handler]":
    """Begins a run: no signal seen yet, the common ones taken over."""
    global _state
    _state = _State()
    if _in_main_thread():
        _state.main = _thread.get_ident()
    return _install(COMMON, only_default=False)


def hold() -> set[int]:
    """Blocks the signals that end a run until the command has taken them
    over (release); returns the mask before."""
    return _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP})


def release(held: set[int]) -> None:
    """Puts back the signal mask held, from before the program blocked the
    signals it takes over; one that came meanwhile is handled now."""
    _signal.pthread_sigmask(_signal.SIG_SETMASK, held)


def _in_main_thread() -> bool:
    """Without importing threading, which a run of one thread never needs:
    if nothing has imported it, no thread was started through it."""
    threading = sys.modules.get("threading")
    return threading is None or threading.current_thread() is threading.main_thread()


class catching_all:
    """While a named temporary file exists: every catchable signal that would
    end the process unwinds it instead, so that the file is removed."""

    def __enter__(self) -> None:
        self.previous = _install(OTHERS, only_default=True)

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: "TracebackType | None") -> None:
        restore(self.previous)


def pending() -> int | None:
    """The first signal received, if any."""
    return _state.first


def taken() -> None:
    """The run stops for a signal (or for Ctrl-C raised in its code): the
    ones that come after change nothing."""
    _state.raised = True


class interruptible:
    """A region where a signal raises at once: around a call that can block.
    Entering it raises a signal that came before."""

    def __enter__(self) -> None:
        if _thread.get_ident() == _state.main:
            # Counted first: a signal landing in between raises by itself.
            _state.depth += 1
            if _state.first is not None and not _state.raised:
                _state.raised = True
                _state.depth -= 1
                raise _exception(_state.first)
            self.counted = True
        else:
            self.counted = False

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: "TracebackType | None") -> None:
        if self.counted:
            _state.depth -= 1


def check() -> None:
    """Raises a signal received since the last interruptible point."""
    with interruptible():
        pass


def leave_to_main_thread() -> None:
    """Blocks every signal in the calling thread, one of the command's own
    helpers, for the rest of its life: the system then delivers them to
    the main thread, which handles them at its points."""
    _signal.pthread_sigmask(_signal.SIG_BLOCK, _signal.valid_signals())


def blocked() -> "_Blocked":
    """Every signal held back from this thread, for a step that no signal,
    not even one that ends the process unhandled, may cut in two."""
    return _Blocked()


class _Blocked:
    def __enter__(self) -> None:
        self.old = _signal.pthread_sigmask(_signal.SIG_BLOCK, _signal.valid_signals())

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: "TracebackType | None") -> None:
        _signal.pthread_sigmask(_signal.SIG_SETMASK, self.old)
