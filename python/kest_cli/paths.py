"""The few of os.path's functions that the command uses, over the posix
module alone. Importing os (os.path, collections.abc and the rest) costs a
run on a small file as much as all of the command's own modules, so the
modules of a run use posix, the same functions under their own name."""
import posix
import stat
import sys

# What os.devnull names.
DEVNULL = "/dev/null"


def basename(path: str) -> str:
    return path[path.rfind("/") + 1:]


def dirname(path: str) -> str:
    head = path[:path.rfind("/") + 1]
    if head and head != "/" * len(head):
        head = head.rstrip("/")
    return head


def join(directory: str, name: str) -> str:
    if name.startswith("/") or not directory:
        return name
    return directory + name if directory.endswith("/") else directory + "/" + name


def isdir(path: str) -> bool:
    try:
        return stat.S_ISDIR(posix.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def lexists(path: str) -> bool:
    try:
        posix.lstat(path)
    except (OSError, ValueError):
        return False
    return True


def fsencode(name: str) -> bytes:
    return name.encode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())


def fsdecode(name: bytes) -> str:
    return name.decode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())
