"""A reader of the deflate blocks that kest writes (stored and fixed-Huffman),
turning a stream into its blocks and tokens so that tests can state what the
encoder chose. It decodes nothing else and checks only what it needs."""

# Length symbols 257..285: (base length, extra bits).
LENGTHS = [(3, 0), (4, 0), (5, 0), (6, 0), (7, 0), (8, 0), (9, 0), (10, 0), (11, 1), (13, 1), (15, 1), (17, 1),
           (19, 2), (23, 2), (27, 2), (31, 2), (35, 3), (43, 3), (51, 3), (59, 3), (67, 4), (83, 4), (99, 4),
           (115, 4), (131, 5), (163, 5), (195, 5), (227, 5), (258, 0)]
# Distance codes 0..29: (base distance, extra bits).
DISTANCES = [(1, 0), (2, 0), (3, 0), (4, 0)] + [((2 + (c & 1)) * (1 << (c // 2 - 1)) + 1, c // 2 - 1)
                                                 for c in range(4, 30)]


class _Bits:
    def __init__(self, data):
        self.value = int.from_bytes(data, "little")
        self.size = 8 * len(data)
        self.pos = 0

    def take(self, n):
        """n bits as an integer, first bit lowest."""
        if self.pos + n > self.size:
            raise ValueError("the stream ends inside a block")
        v = (self.value >> self.pos) & ((1 << n) - 1)
        self.pos += n
        return v

    def code(self, n):
        """n bits as a Huffman code, first bit highest."""
        v = 0
        for _ in range(n):
            v = (v << 1) | self.take(1)
        return v


def _symbol(bits):
    v = bits.code(7)
    if v <= 0b0010111:
        return 256 + v
    v = (v << 1) | bits.take(1)
    if 0b00110000 <= v <= 0b10111111:
        return v - 0b00110000
    if 0b11000000 <= v <= 0b11000111:
        return 280 + v - 0b11000000
    v = (v << 1) | bits.take(1)
    return 144 + v - 0b110010000


def blocks(data):
    """[(kind, final, content)]: kind "stored" with the block's bytes, or
    "fixed" with its tokens, runs of literals merged into bytes and matches
    as (length, distance)."""
    bits = _Bits(data)
    out = []
    while True:
        final = bits.take(1)
        kind = bits.take(2)
        if kind == 0:
            bits.pos = (bits.pos + 7) // 8 * 8
            length, nlength = bits.take(16), bits.take(16)
            assert length ^ nlength == 0xFFFF, "LEN and NLEN disagree"
            out.append(("stored", final, bytes(bits.take(8) for _ in range(length))))
        elif kind == 1:
            tokens = []
            while (sym := _symbol(bits)) != 256:
                if sym < 256:
                    if tokens and isinstance(tokens[-1], bytes):
                        tokens[-1] += bytes([sym])
                    else:
                        tokens.append(bytes([sym]))
                    continue
                base, extra = LENGTHS[sym - 257]
                length = base + bits.take(extra)
                base, extra = DISTANCES[bits.code(5)]
                tokens.append((length, base + bits.take(extra)))
            out.append(("fixed", final, tokens))
        else:
            raise ValueError(f"block type {kind} is never written")
        if final:
            rest = data[(bits.pos + 7) // 8:]
            return out, rest


def tokens(data):
    """The tokens of all blocks in order, literals merged across blocks, stored
    blocks counted as literals."""
    result = []
    for kind, _, content in blocks(data)[0]:
        for t in ([content] if kind == "stored" else content):
            if isinstance(t, bytes) and result and isinstance(result[-1], bytes):
                result[-1] += t
            elif t != b"":
                result.append(t)
    return result
