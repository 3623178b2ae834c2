"""The gzip header the command writes and the one it reads back. The
module's own gzip framing has a fixed header (no name, no time stamp); the
command writes the header gzip users expect, as the library's
kest_gzip.segments.gzip_header does, and joins the segments with the
library's rules. Written here rather than imported: a small file's run
writes a header and needs nothing else of the library's segments, whose
import would cost it more than the header."""
# The first three bytes of every gzip member: the magic, CM = 8 (deflate).
MAGIC = b"\x1f\x8b\x08"
FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16
# XFL 4: the fastest method; OS 3: Unix.
_XFL_OS = b"\x04\x03"


def header(name: bytes | None = None, mtime: int = 0) -> bytes:
    """A gzip header with the original name (without its directory) and
    modification time, or neither. A time that does not fit the field's 32
    bits, or lies before 1970, is written as 0: no time stamp. A name is
    a file's, so it holds no NUL."""
    if not 0 <= mtime < 1 << 32:
        mtime = 0
    head = MAGIC + (FNAME if name else 0).to_bytes(1, "little") + mtime.to_bytes(4, "little") + _XFL_OS
    return head + name + b"\0" if name else head


class Header:
    """What a member's header says: its length in bytes, the original
    name (bytes, or None) and the time stamp (0: none)."""

    def __init__(self, length: int, name: bytes | None, mtime: int) -> None:
        self.length = length
        self.name = name
        self.mtime = mtime


def parse_header(data: bytes) -> "Header | None":
    """Reads a gzip header at the start of data. None: data holds only the
    beginning of one, more is needed. ValueError: not a gzip header. The
    inflater checks the header again (and its CRC, if it has one); this is
    for the name, the time and the length."""
    if data[:len(MAGIC)] != MAGIC[:len(data)]:
        raise ValueError("not in gzip format")
    if len(data) < 10:
        return None
    flags = data[3]
    if flags & 0xE0:
        raise ValueError("reserved header flags set")
    mtime = int.from_bytes(data[4:8], "little")
    pos = 10
    if flags & FEXTRA:
        if len(data) < pos + 2:
            return None
        pos += 2 + int.from_bytes(data[pos:pos + 2], "little")
    name = None
    for flag in (FNAME, FCOMMENT):
        if flags & flag:
            end = data.find(b"\0", pos)
            if end < 0:
                return None
            if flag == FNAME:
                name = data[pos:end]
            pos = end + 1
    if flags & FHCRC:
        pos += 2
    if len(data) < pos:
        return None
    return Header(pos, name, mtime)
