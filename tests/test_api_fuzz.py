"""Random arguments, call orders, data and chunkings against the Python layer.

Every call either raises the documented exception and leaves the object as it
was (a twin object that only saw the accepted calls writes the same bytes), or
returns output that Python's own decoders read back as the input.
"""
import array
import decimal
import gzip
import operator
import os
import random
import zlib

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kest
from conftest import CORPUS

GZIP, ZLIB, RAW = kest.KEST_FMT_GZIP, kest.KEST_FMT_ZLIB, kest.KEST_FMT_DEFLATE
INT_MIN, INT_MAX = -2**31, 2**31 - 1
TEXT = (CORPUS / "alice29.txt").read_bytes()

# KEST_FUZZ_SCALE multiplies the examples, for longer runs by hand.
SCALE = int(os.environ.get("KEST_FUZZ_SCALE", "1"))
FUZZ = dict(deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def decode(fmt, stream):
    """The data of one complete stream, read by zlib (and gzip), with nothing
    after its end."""
    d = zlib.decompressobj({GZIP: 31, ZLIB: 15}.get(fmt, -15))
    data = d.decompress(stream)
    assert d.eof, "the stream has no end"
    assert d.unused_data == b"", "bytes after the end of the stream"
    if fmt == GZIP:
        assert gzip.decompress(stream) == data
    return data


def kind_of(fmt):
    """The stream a format argument that was accepted writes."""
    return fmt if fmt in (GZIP, ZLIB) else RAW


# --- argument values ------------------------------------------------------

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __repr__(self):
        return f"Index({self.v})"


class IntOnly:
    """A number that only converts through int()."""

    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v

    def __repr__(self):
        return f"IntOnly({self.v})"


class FloatOnly:
    def __float__(self):
        return 1.0


class Raising:
    def __index__(self):
        raise ArithmeticError("no value")


class IntSub(int):
    pass


class FloatSub(float):
    pass


class BytesSub(bytes):
    pass


def native_int(v):
    """The value that a signed 32-bit integer parameter takes from v, or None
    if the argument is refused."""
    if isinstance(v, float):
        return None
    t = type(v)
    try:
        if isinstance(v, int) or hasattr(t, "__index__"):
            x = operator.index(v)
        elif hasattr(t, "__int__") or hasattr(t, "__float__") or isinstance(v, complex):
            x = int(v)
        else:
            return None
    except Exception:
        return None
    return x if INT_MIN <= x <= INT_MAX else None


ints = st.one_of(
    st.integers(-4, 8),
    st.integers(INT_MIN - 3, INT_MIN + 3),
    st.integers(INT_MAX - 3, INT_MAX + 3),
    st.integers(INT_MIN, INT_MAX),
    st.integers(-2**70, 2**70),
)
arg_values = st.one_of(
    ints,
    st.booleans(),
    ints.map(Index),
    ints.map(IntOnly),
    ints.map(IntSub),
    st.floats(),
    st.floats(allow_nan=False).map(FloatSub),
    st.decimals(min_value=-2**32, max_value=2**32, places=1),
    st.sampled_from([decimal.Decimal("nan"), decimal.Decimal("inf"), decimal.Decimal("-inf")]),
    st.fractions(min_value=-2**32, max_value=2**32, max_denominator=9),
    st.complex_numbers(max_magnitude=10),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.sampled_from([None, Raising(), FloatOnly(), object(), [1], (1,), {1: 1}, b"1", "1", bytearray(b"\x01")]),
)
OMITTED = object()


# --- data -----------------------------------------------------------------

HIGH = bytes(144 + i % 112 for i in range(256))  # every byte whose fixed code takes 9 bits


def alphabet_table(rng):
    letters = rng.sample(range(256), rng.randint(1, 4))
    return bytes(letters[i % len(letters)] for i in range(256))


def make_data(kind, n, rng):
    if kind == "random":
        return rng.randbytes(n)
    if kind == "alphabet":
        return rng.randbytes(n).translate(alphabet_table(rng))
    if kind == "high":
        return rng.randbytes(n).translate(HIGH)
    if kind == "zeros":
        return bytes(n)
    if kind == "text":
        start = rng.randrange(len(TEXT))
        return (TEXT[start:] + TEXT)[:n] if n <= len(TEXT) else (TEXT * (n // len(TEXT) + 1))[:n]
    if kind == "periodic":
        return (rng.randbytes(rng.randint(1, 300)) * (n + 1))[:n]
    parts, size = [], 0
    while size < n:
        if kind == "ff_runs":
            piece = b"\xff" * rng.choice([1, 3, 4, 5, 51, 52, 258, 259, 300, 70000]) + rng.randbytes(rng.randint(0, 8))
        elif kind == "worst":
            # 51 nine-bit literals and then a 4-byte repeat: the most a call
            # can write per input byte at an odd level.
            run = rng.randbytes(51).translate(HIGH)
            piece = run + run[:4]
        else:  # "mixed": stretches of the other kinds side by side
            piece = make_data(rng.choice(KINDS[:-1]), rng.randint(0, 3000), rng)
        parts.append(piece)
        size += len(piece)
    return b"".join(parts)[:n]


KINDS = ["random", "alphabet", "high", "zeros", "text", "periodic", "ff_runs", "worst", "mixed"]
sizes = st.one_of(
    st.integers(0, 16),
    st.integers(0, 600),
    st.integers(0, 5000),
    st.integers(65535 - 6, 65535 + 6),
    st.integers(2 * 65535 - 4, 2 * 65535 + 4),
    st.integers(0, 150_000),
)


@st.composite
def payloads(draw, sizes=sizes):
    rng = random.Random(draw(st.integers(0, 2**32 - 1)))
    return make_data(draw(st.sampled_from(KINDS)), draw(sizes), rng)


def cut(data, how, rng):
    """data split into the chunks of one chunking."""
    if how == "whole":
        return [data]
    chunks, pos = [], 0
    while pos < len(data):
        if how == "tiny" and pos < 3000:
            step = rng.randint(0, 5)
        elif how == "tiny":
            step = len(data) - pos
        elif how == "around_65535":
            step = rng.choice([65534, 65535, 65536, 1, 0, 131070])
        else:
            step = rng.randint(0, 70000)
        chunks.append(data[pos:pos + step])
        pos += step
    if rng.random() < 0.3:
        chunks.insert(rng.randint(0, len(chunks)), b"")
    return chunks


chunkings = st.tuples(st.sampled_from(["whole", "tiny", "around_65535", "random"]), st.integers(0, 2**32 - 1))


# --- tests ----------------------------------------------------------------

@settings(max_examples=1500 * SCALE, **FUZZ)
@given(level=st.one_of(arg_values, st.just(OMITTED)), fmt=st.one_of(arg_values, st.just(OMITTED)),
       keywords=st.booleans(), data=payloads(sizes=st.integers(0, 300)))
def test_constructor_takes_documented_arguments_only(level, fmt, keywords, data):
    lv = 1 if level is OMITTED else native_int(level)
    fv = RAW if fmt is OMITTED else native_int(fmt)
    args = {k: v for k, v in (("level", level), ("format", fmt)) if v is not OMITTED}
    if keywords or (level is OMITTED and fmt is not OMITTED):
        make = lambda: kest.compressobj(**args)
    else:
        make = lambda: kest.compressobj(*args.values())

    if lv is None or fv is None:
        try:
            make()
        except TypeError:
            return
        raise AssertionError("a refused argument was accepted")
    if (fv & 3) in (0, 1) and fv not in (0, 1):
        try:
            make()
        except ValueError:
            return
        raise AssertionError(f"format {fv} was accepted")

    c = make()
    twin = kest.compressobj(lv & 1, kind_of(fv))
    out = c.compress(data)
    assert out == twin.compress(data)
    end = c.flush()
    assert end == twin.flush()
    assert decode(kind_of(fv), out + end) == data


def refused(data, rng):
    """An argument compress must refuse, made of data."""
    return rng.choice([
        lambda: bytearray(data), lambda: memoryview(data), lambda: memoryview(BytesSub(data)),
        lambda: data.decode("latin-1"), lambda: array.array("B", data), lambda: list(data[:5]),
        lambda: len(data), lambda: None, lambda: float(len(data)), lambda: [data],
    ])()


ops = st.lists(st.one_of(
    st.tuples(st.just("compress"), payloads(sizes=st.one_of(st.integers(0, 300), sizes)), st.sampled_from(["plain", "sub", "keyword"])),
    st.tuples(st.just("refused"), payloads(sizes=st.integers(0, 100)), st.integers(0, 2**32 - 1)),
    st.tuples(st.just("flush")),
), max_size=14)


@settings(max_examples=1500 * SCALE, **FUZZ)
@given(level=st.integers(-3, 3), fmt=st.sampled_from([GZIP, ZLIB, RAW, 3, -1]), calls=ops)
def test_any_call_order_gives_a_stream_or_the_documented_error(level, fmt, calls):
    c = kest.compressobj(level, fmt)
    twin = kest.compressobj(level, fmt)
    outs, fed, finished = [], [], False
    for call in calls:
        if call[0] == "compress":
            data, how = call[1], call[2]
            if finished:
                try:
                    c.compress(data)
                except ValueError:
                    continue
                raise AssertionError("compress after flush was accepted")
            arg = BytesSub(data) if how == "sub" else data
            out = c.compress(obj=arg) if how == "keyword" else c.compress(arg)
            assert type(out) is bytes
            assert out == twin.compress(data)
            outs.append(out)
            fed.append(data)
        elif call[0] == "refused":
            obj = refused(call[1], random.Random(call[2]))
            try:
                c.compress(obj)
            except TypeError:
                continue
            raise AssertionError(f"compress accepted {type(obj).__name__}")
        else:
            out = c.flush()
            if finished:
                assert out == b""
            else:
                assert out == twin.flush()
                outs.append(out)
                finished = True
    if not finished:
        end = c.flush()
        assert end == twin.flush()
        outs.append(end)
    assert c.flush() == b""
    assert decode(kind_of(fmt), b"".join(outs)) == b"".join(fed)


@settings(max_examples=2000 * SCALE, **FUZZ)
@given(level=st.integers(0, 1), fmt=st.sampled_from([GZIP, ZLIB, RAW]), data=payloads(), chunking=chunkings)
def test_any_data_in_any_chunking_round_trips(level, fmt, data, chunking):
    how, seed = chunking
    chunks = cut(data, how, random.Random(seed))
    c = kest.compressobj(level, fmt)
    outs = []
    for i, chunk in enumerate(chunks):
        out = c.compress(chunk)
        # The most that a call can write; more would have run past the
        # object's buffer.
        header = {GZIP: 10, ZLIB: 2}.get(fmt, 0) if i == 0 else 0
        assert len(out) <= header + len(chunk) + len(chunk) // 8 + 6
        outs.append(out)
    end = c.flush()
    assert len(end) <= {GZIP: 20, ZLIB: 10}.get(fmt, 6)
    outs.append(end)
    assert decode(fmt, b"".join(outs)) == data
