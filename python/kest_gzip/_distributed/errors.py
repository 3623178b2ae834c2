"""The errors of a distributed run, and which of them are worth another
try: a dropped connection, a timeout, a server that is busy or failed
inside; never a refusal (credentials, permissions, a missing bucket), a
changed source or bad data, which a second try would only repeat."""
from __future__ import annotations

import asyncio
import errno
from typing import Any


class SourceChangedError(OSError):
    """The source changed or disappeared during the run; nothing was
    written."""


# What S3 answers when it is busy or failed inside: worth another try.
_TRANSIENT_CODES = {
    "InternalError", "ServiceUnavailable", "SlowDown", "RequestTimeout", "RequestTimeoutException",
    "Throttling", "ThrottlingException", "500", "502", "503", "504",
}


def s3_error_code(exc: BaseException) -> str | None:
    """The S3 error code behind an exception, as botocore or s3fs raised it
    (s3fs turns botocore's ClientError into OSError, with the original as
    its cause)."""
    for e in (exc, exc.__cause__):
        response: Any = getattr(e, "response", None)
        if isinstance(response, dict):
            code = response.get("Error", {}).get("Code")
            if code is not None:
                return str(code)
    return None


def _transient_types() -> tuple[type[BaseException], ...]:
    types: list[type[BaseException]] = [ConnectionError, TimeoutError, asyncio.TimeoutError]
    try:
        from botocore import exceptions as be  # type: ignore[import-untyped]
        types += [be.HTTPClientError, be.IncompleteReadError, be.ResponseStreamingError]
    except ImportError:
        pass
    try:
        import aiohttp
        types += [aiohttp.ClientConnectionError, aiohttp.ClientPayloadError]
    except ImportError:
        pass
    return tuple(types)


_TRANSIENT_TYPES: tuple[type[BaseException], ...] | None = None


def is_transient(exc: BaseException) -> bool:
    global _TRANSIENT_TYPES
    if isinstance(exc, SourceChangedError):
        return False
    if _TRANSIENT_TYPES is None:
        _TRANSIENT_TYPES = _transient_types()
    if isinstance(exc, _TRANSIENT_TYPES) or isinstance(exc.__cause__, _TRANSIENT_TYPES):
        return True
    code = s3_error_code(exc)
    if code is not None:
        return code in _TRANSIENT_CODES
    return isinstance(exc, OSError) and exc.errno in (errno.ECONNRESET, errno.ETIMEDOUT, errno.EPIPE)
