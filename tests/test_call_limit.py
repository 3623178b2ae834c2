"""One compress call of up to 2,021,161,080 bytes is encoded in one piece, as
a call of any size is; longer calls go in pieces of 30,840 stored blocks'
worth while more than that is left.

Peak resident memory, measured: twice the input when storing (the input and
the output, 4 GB at the limit); about 130 MB when compressing zeros (an input
that is never written, so its pages are never made, and an output of a
hundredth of it). Each test takes 1 to 6 seconds."""
import struct
import zlib

import pytest

import kest
from reference_model import distance_code, length_code, literal_code

GZIP, ZLIB, RAW = kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB, kest.KEST_FMT_DEFLATE
ONE_PIECE_MAX = 2_021_161_080
PIECE = 30840 * 65535
HEADER = {GZIP: b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03", ZLIB: b"\x78\x01", RAW: b""}


def trailer(fmt, data):
    if fmt == GZIP:
        return struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)
    if fmt == ZLIB:
        return struct.pack(">I", zlib.adler32(data))
    return b""


def repeat_to(block, n):
    return b"".join([block] * (n // len(block)) + [block[:n % len(block)]])


def check_stored(out, start, data):
    """out from start on is data as stored blocks of 65535 bytes, the last
    one shorter, none of them final."""
    pos = start
    for k in range(0, len(data), 65535):
        m = min(65535, len(data) - k)
        head = out[pos:pos + 5]
        assert head == b"\x00" + struct.pack("<HH", m, m ^ 0xFFFF), f"block at input offset {k}: {head.hex()}"
        assert out[pos + 5:pos + 5 + m] == data[k:k + m], f"block at input offset {k}: other bytes"
        pos += 5 + m
    assert pos == len(out)


class Bits:
    def __init__(self):
        self.value = self.count = 0

    def put(self, code):
        value, n = code
        self.value |= value << self.count
        self.count += n

    def take_bytes(self):
        """The whole bytes so far; the rest stays."""
        n = self.count // 8
        out = (self.value & ((1 << 8 * n) - 1)).to_bytes(n, "little")
        self.value >>= 8 * n
        self.count -= 8 * n
        return out


def zeros_compressed(n):
    """The deflate data of a compressing call of n zero bytes (n > 262)
    followed by the finish, from the parse written out by hand: a literal,
    a match at distance 1, then matches of 258 bytes (the last one shorter)
    each finding the one before it 258 bytes behind, since every probe hashes
    the same word; the last bytes that no probe reaches are literals."""
    w = Bits()
    w.put((2, 3))  # a fixed-Huffman block, not final
    w.put(literal_code(0))
    w.put(length_code(258))
    w.put(distance_code(1))
    pos = 259
    head = w.take_bytes()
    assert w.count == 0
    full = (n - pos) // 258  # the matches of 258 bytes still to come
    eight = Bits()
    for _ in range(8):  # 8 matches of 19 bits: 19 whole bytes
        eight.put(length_code(258))
        eight.put(distance_code(258))
    group = eight.take_bytes()
    assert eight.count == 0
    body = group * (full // 8)
    pos += 258 * 8 * (full // 8)
    while pos < n - 3:
        length = min(258, n - pos)
        w.put(length_code(length))
        w.put(distance_code(258))
        pos += length
    for _ in range(n - pos):
        w.put(literal_code(0))
    w.put((0, 7))  # end of block
    w.put((3, 3))  # the empty final block
    w.put((0, 7))
    w.count += -w.count % 8
    return head + body + w.take_bytes()


def test_zeros_model_matches_a_short_call():
    # The hand-written parse against the encoder on calls short enough to
    # be sure of, then trusted for the long ones.
    for n in (263, 1000, 4096 + 1, 258 * 8 * 3 + 5, 100_003):
        c = kest.compressobj(1, RAW)
        assert c.compress(bytes(n)) + c.flush() == zeros_compressed(n), n


@pytest.mark.large
@pytest.mark.parametrize("n, fmt", [
    pytest.param(2**30 + 100_000, RAW, id="2^30+100000-raw"),
    pytest.param(ONE_PIECE_MAX, GZIP, id="limit-gzip"),
    pytest.param(ONE_PIECE_MAX + 1, ZLIB, id="limit+1-zlib"),
])
def test_storing_one_call_writes_a_block_every_65535_bytes(n, fmt, corpus):
    # Pieces above the limit are whole numbers of blocks, so storing writes
    # the same bytes for every length.
    data = repeat_to(corpus("pystdlib.tar")[:1000003], n)
    c = kest.compressobj(0, fmt)
    out = c.compress(data)
    assert len(out) == len(HEADER[fmt]) + n + 5 * -(-n // 65535)
    assert out[:len(HEADER[fmt])] == HEADER[fmt]
    check_stored(out, len(HEADER[fmt]), data)
    assert c.flush() == b"\x03\x00" + trailer(fmt, data)


@pytest.mark.large
@pytest.mark.parametrize("n, fmt", [
    pytest.param(2**30 + 100_000, RAW, id="2^30+100000-raw"),
    pytest.param(ONE_PIECE_MAX, GZIP, id="limit-gzip"),
    pytest.param(ONE_PIECE_MAX, ZLIB, id="limit-zlib"),
])
def test_compressing_one_call_is_one_parse(n, fmt):
    # Matches run on across every 2^30 bytes and up to the last byte.
    data = bytes(n)
    c = kest.compressobj(1, fmt)
    out = c.compress(data) + c.flush()
    assert out == HEADER[fmt] + zeros_compressed(n) + trailer(fmt, data)


@pytest.mark.large
def test_compressing_above_the_limit_cuts_after_whole_pieces():
    n = ONE_PIECE_MAX + 1
    whole = kest.compressobj(1, GZIP)
    out = whole.compress(bytes(n)) + whole.flush()
    cut = kest.compressobj(1, GZIP)
    pieces = [cut.compress(bytes(PIECE)), cut.compress(bytes(n - PIECE)), cut.flush()]
    assert out == b"".join(pieces)
