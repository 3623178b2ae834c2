"""The Python face: what the module exports, how arguments convert, how the
format argument dispatches, and how refused calls leave the object."""
import fractions
import zlib

import pytest

import kest

RAW = kest.KEST_FMT_DEFLATE


def inflate_raw(data):
    d = zlib.decompressobj(-15)
    out = d.decompress(data)
    assert d.eof and not d.unused_data
    return out


def test_module_surface():
    assert kest.__doc__ is None
    assert [n for n in vars(kest) if not n.startswith("__")] == [
        "compressobj", "KEST_FMT_GZIP", "KEST_FMT_ZLIB", "KEST_FMT_DEFLATE"]
    assert (kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB, kest.KEST_FMT_DEFLATE) == (0, 1, 2)
    assert kest.__file__.endswith(".so")
    assert kest.compressobj.__doc__ is None
    assert kest.compressobj.__init__.__doc__.startswith(
        "__init__(self: kest.compressobj, level: int = 1, format: int = 2) -> None")
    assert kest.compressobj.compress.__doc__.startswith("compress(self: kest.compressobj, obj: bytes) -> bytes")
    assert kest.compressobj.flush.__doc__.startswith("flush(self: kest.compressobj) -> bytes")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def stores(c):
    """True if the object stores (level bit 0), False if it compresses."""
    return c.compress(b"abcd" * 8) == b"\x00\x20\x00\xdf\xff" + b"abcd" * 8


@pytest.mark.parametrize("level, storing", [
    pytest.param(0, True, id="0"),
    pytest.param(1, False, id="1"),
    pytest.param(2, True, id="2"),
    pytest.param(6, True, id="6"),
    pytest.param(-1, False, id="-1"),
    pytest.param(True, False, id="True"),
    pytest.param(False, True, id="False"),
    pytest.param(Index(3), False, id="__index__-3"),
    pytest.param(fractions.Fraction(7, 2), False, id="Fraction-7/2-truncated"),
    pytest.param(-2**31, True, id="int32-min"),
    pytest.param(2**31 - 1, False, id="int32-max"),
])
def test_level_keeps_only_its_lowest_bit(level, storing):
    assert stores(kest.compressobj(level)) is storing
    assert stores(kest.compressobj(level=level, format=RAW)) is storing


def test_defaults_are_level_1_raw_deflate():
    assert not stores(kest.compressobj())
    c = kest.compressobj()
    assert c.compress(b"abc") == b""
    assert c.flush() == bytes.fromhex("4a4c4a060c00")


@pytest.mark.parametrize("kwargs", [
    pytest.param({"level": 1.0}, id="level-float"),
    pytest.param({"level": "1"}, id="level-str"),
    pytest.param({"level": 2**31}, id="level-above-int32"),
    pytest.param({"level": -2**31 - 1}, id="level-below-int32"),
    pytest.param({"level": None}, id="level-None"),
    pytest.param({"format": 2.0}, id="format-float"),
    pytest.param({"format": "2"}, id="format-str"),
    pytest.param({"format": 2**40}, id="format-above-int32"),
    pytest.param({"level": 1, "fmt": 2}, id="unknown-keyword"),
])
def test_constructor_refuses_with_type_error(kwargs):
    with pytest.raises(TypeError, match="compressobj"):
        kest.compressobj(**kwargs)


@pytest.mark.parametrize("obj", [
    pytest.param(bytearray(b"abc"), id="bytearray"),
    pytest.param(memoryview(b"abc"), id="memoryview"),
    pytest.param("abc", id="str"),
    pytest.param(None, id="None"),
    pytest.param(3, id="int"),
    pytest.param([97], id="list"),
])
def test_compress_accepts_only_bytes(obj):
    c = kest.compressobj(0)
    with pytest.raises(TypeError, match="compress"):
        c.compress(obj)
    # Nothing was taken: the stream goes on as if the call had not been made.
    assert c.compress(b"abc") + c.flush() == bytes.fromhex("000300fcff616263" "0300")


def test_compress_accepts_bytes_subclasses_and_keywords():
    class B(bytes):
        pass

    c = kest.compressobj(0)
    assert c.compress(B(b"abc")) == bytes.fromhex("000300fcff616263")
    assert c.compress(obj=b"de") == bytes.fromhex("000200fdff6465")


@pytest.mark.parametrize("fmt", [2, 3, 6, 7, -1, -2, 2**31 - 1, -2**31 + 2])
@pytest.mark.parametrize("level", [0, 1])
def test_every_format_with_low_bits_2_or_3_is_raw_deflate(fmt, level):
    data = b"the quick brown fox jumps over the lazy dog " * 40
    ref = kest.compressobj(level, RAW)
    expected = ref.compress(data) + ref.flush()
    c = kest.compressobj(level, fmt)
    assert c.compress(data) + c.flush() == expected
    assert inflate_raw(expected) == data


@pytest.mark.parametrize("fmt", [4, 5, -3, -4, 8, 2**31 - 3, -2**31])
def test_formats_that_would_frame_headerless_data_are_refused(fmt):
    with pytest.raises(ValueError, match="invalid format"):
        kest.compressobj(1, fmt)


@pytest.mark.parametrize("fmt", [0, 1, 2, 3])
@pytest.mark.parametrize("level", [0, 1])
def test_finished_stream_refuses_compress_and_flushes_empty(fmt, level):
    c = kest.compressobj(level, fmt)
    head = c.compress(b"hello hello hello hello")
    tail = c.flush()
    for _ in range(2):
        with pytest.raises(ValueError, match="finished"):
            c.compress(b"more")
        with pytest.raises(ValueError, match="finished"):
            c.compress(b"")
        assert c.flush() == b""
    wbits = {0: 31, 1: 15}.get(fmt, -15)
    assert zlib.decompress(head + tail, wbits) == b"hello hello hello hello"


@pytest.mark.parametrize("level", [0, 1])
def test_empty_input_writes_nothing_on_raw_streams(level):
    c = kest.compressobj(level)
    assert c.compress(b"") == b""
    assert c.flush() == b"\x03\x00"


@pytest.mark.parametrize("n", [0, 1, 5, 79, 80, 81, 200])
@pytest.mark.parametrize("fmt", [0, 1, 2])
def test_short_stored_inputs_exceed_the_growth_rule(n, fmt):
    # n + 5 bytes (plus a header) is more than n + n/16 for every n below 80;
    # the buffer is sized by the real bound, so these all come back whole.
    data = bytes(range(n))
    c = kest.compressobj(0, fmt)
    out = c.compress(data)
    header = {0: 10, 1: 2}.get(fmt, 0)
    assert len(out) == header + (n + 5 if n else 0)
    out += c.flush()
    assert zlib.decompress(out, {0: 31, 1: 15}.get(fmt, -15)) == data


def test_growing_inputs_reuse_and_grow_the_buffer():
    c = kest.compressobj(0)
    sizes = [1, 10, 1000, 100, 70000, 3, 200000, 0, 5]
    chunks = [bytes([i % 251]) * n for i, n in enumerate(sizes)]
    out = b"".join(c.compress(x) for x in chunks) + c.flush()
    assert inflate_raw(out) == b"".join(chunks)
