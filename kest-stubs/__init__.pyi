"""Type information for kest, a compressor of byte strings into raw deflate
(RFC 1951), zlib (RFC 1950) or gzip (RFC 1952) data, with stored and
fixed-Huffman blocks only.

Errors common to every call: an argument of the wrong type (``float``,
``str``, ``bytearray``, ``memoryview``, ...) or an integer outside the signed
32-bit range raises ``TypeError``.
"""
from typing import Final

KEST_FMT_GZIP: Final = 0
"""A gzip member: 10-byte header, deflate data, CRC-32 and size."""
KEST_FMT_ZLIB: Final = 1
"""A zlib stream: 2-byte header, deflate data, Adler-32."""
KEST_FMT_DEFLATE: Final = 2
"""Raw deflate data (read it with ``zlib.decompress(data, -15)``)."""

class compressobj:
    """One compression stream. The concatenation of everything that
    ``compress`` and ``flush`` return is one complete stream. Calls on one
    object from several threads are serialised; distinct objects compress
    in parallel, without the interpreter lock."""

    def __init__(self, level: int = 1, format: int = 2) -> None:
        """A new stream. Only the lowest bit of ``level`` counts: odd levels
        compress, even levels (0, 2, 6, ...) store. ``format`` is
        ``KEST_FMT_GZIP``, ``KEST_FMT_ZLIB`` or ``KEST_FMT_DEFLATE``; any
        other value whose low two bits are 2 or 3 also gives raw deflate.

        A stream is made once: ``__init__`` on a live object raises and
        leaves the stream as it was. A compressobj cannot be pickled or
        copied, and ``kest`` cannot be imported in a sub-interpreter
        (``ImportError``).

        Raises:
            TypeError: ``level`` or ``format`` is not an integer (a ``float``
                or a ``str``, say) or lies outside the signed 32-bit range;
                or the object is already initialised.
            ValueError: ``format``'s low two bits are 0 or 1 and it is
                neither 0 nor 1 (4, 5, -3, ...).
        """

    def compress(self, obj: bytes) -> bytes:
        """Compresses ``obj`` and returns the compressed bytes that are
        ready; up to 31 bits and an open block wait for the next call. The
        first call of a gzip or zlib stream also returns the header, even
        for ``b''``.

        Raises:
            TypeError: ``obj`` is not ``bytes`` (``bytearray``,
                ``memoryview`` and ``str`` are refused), or the object's
                ``__init__`` never ran.
            ValueError: the stream is finished (``flush`` was called); the
                object is unchanged.
            MemoryError: no memory for the output buffer; the object is
                unchanged.
            RuntimeError: no memory for the result ("Could not allocate
                bytes object!"); the call is undone. In a forked child: the
                object was in use by another thread at the fork.
        """

    def flush(self) -> bytes:
        """Ends the stream: the final block, the pending bits and, for gzip
        and zlib, the trailer. A second ``flush`` returns ``b''``.

        Raises:
            TypeError: the object's ``__init__`` never ran.
            MemoryError: no memory for the output buffer; the object is
                unchanged.
            RuntimeError: no memory for the result ("Could not allocate
                bytes object!"); the call is undone. In a forked child: the
                object was in use by another thread at the fork.
        """
