"""kest_gzip.open(): gzip.open's parameters and modes, for kest's writer and
the reader."""
from __future__ import annotations

import io
import weakref
from typing import IO, TYPE_CHECKING, Any, Union

from .reader import GzipReader
from .writer import WRITE_MODES, GzipWriter

if TYPE_CHECKING:
    from _typeshed import StrOrBytesPath

    Target = Union[StrOrBytesPath, IO[bytes]]
else:
    Target = Any

READ_MODES = {"r": "rb", "rb": "rb"}


def open(filename: Target, mode: str = "rb", compresslevel: int = 9, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None, *, threads: int = 1,
         index: Any = None, bgzf: bool = False, mtime: float | None = None,
         stored_name: str | bytes | None = None) -> Any:
    """A gzip file opened for reading or writing, as gzip.open opens it:
    a binary file object for "rb", "wb", "xb" and "ab" ("r", "w", "x", "a"
    alike), an io.TextIOWrapper around it for "rt", "wt", "xt" and "at".
    filename: a path or a file object (never closed here). kest's options
    are keyword-only: threads, index (True: PATH.gzidx beside the file, or
    PATH.gzi for BGZF; or a file object), bgzf, mtime, stored_name (the last
    three for writing only)."""
    if not isinstance(mode, str):
        raise TypeError(f"mode must be a str, not {type(mode).__name__}")
    text = "t" in mode
    binary = mode.replace("t", "", 1) if text else mode
    if text and "b" in binary:
        raise ValueError(f"invalid mode: {mode!r}"[:80])
    if not text and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("encoding, errors and newline are for text modes only")
    if not isinstance(filename, (str, bytes)) and not hasattr(filename, "__fspath__") \
            and not hasattr(filename, "read") and not hasattr(filename, "write"):
        raise TypeError("filename must be a str or bytes object, or a file")
    f: io.BufferedIOBase
    if binary in READ_MODES:
        if bgzf or mtime is not None or stored_name is not None:
            raise ValueError("bgzf, mtime and stored_name are for writing only")
        f = GzipReader(filename, threads=threads, index=index)
    elif binary in WRITE_MODES:
        f = GzipWriter(filename, binary, compresslevel, threads=threads, index=index, bgzf=bgzf, mtime=mtime,
                       stored_name=stored_name)
    else:
        raise ValueError(f"invalid mode: {mode!r}"[:80])
    if text:
        wrapper = io.TextIOWrapper(f, encoding, errors, newline)
        if isinstance(f, GzipWriter):
            f.text_wrapper = weakref.ref(wrapper)
        return wrapper
    return f
