"""Exit statuses and the two ways a run stops short."""
OK, ERROR, WARNING = 0, 1, 2


def worse(status: int, new: int) -> int:
    """The run's status after one more: an error outweighs any number of
    warnings."""
    return ERROR if ERROR in (status, new) else max(status, new)


class Failure(Exception):
    """A problem with one operand: reported on one line, then the next one."""

    def __init__(self, message: str, status: int = ERROR) -> None:
        super().__init__(message)
        self.status = status


class Signalled(BaseException):
    """SIGTERM or SIGHUP: unwinds like Ctrl-C, so the cleanup runs."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class PipeClosed(Exception):
    """The reader of stdout has gone (EPIPE). gzip dies of SIGPIPE then,
    silently; so does the command, once everything is cleaned up."""
