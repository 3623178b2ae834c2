"""An executable model of the encoder in plain Python, slow and literal: one
stream record, the bit writer, the block writers and the greedy parse, each
written from the rules of the format rather than from the C++ sources, so
that the native encoder can be compared with it call by call."""

STATE_START, STATE_BETWEEN_BLOCKS, STATE_IN_FIXED, STATE_IN_LAST_FIXED, STATE_DEFLATE_DONE = range(5)
MATCH_EMPTY = (1 << 64) - 32769
MATCH_SLOTS = 8192


def match_slot(word):
    """The match table's slot for a 4-byte word (read little-endian): the top
    13 bits of the word times 0x8003F, modulo 2^32."""
    return ((word * 0x8003F) & 0xFFFFFFFF) >> 19


def reverse(code, n):
    return int(format(code, f"0{n}b")[::-1], 2)


def literal_code(b):
    """(bits to append, count) for literal b in the fixed code."""
    if b < 144:
        return reverse(0x30 + b, 8), 8
    return reverse(0x190 + b - 144, 9), 9


LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163,
               195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]


def length_code(length):
    symbol = max(i for i, base in enumerate(LENGTH_BASE) if base <= length) + 257
    if length == 258:
        symbol = 285
    code, n = (symbol - 256, 7) if symbol < 280 else (0xC0 + symbol - 280, 8)
    extra = LENGTH_EXTRA[symbol - 257]
    return reverse(code, n) | ((length - LENGTH_BASE[symbol - 257]) << n), n + extra


def distance_code(distance):
    for c in range(30):
        extra = 0 if c < 4 else c // 2 - 1
        base = c + 1 if c < 4 else (2 + (c & 1)) * (1 << extra) + 1
        if base <= distance < base + (1 << extra):
            return reverse(c, 5) | ((distance - base) << 5), 5 + extra
    raise ValueError(distance)


class Stream:
    def __init__(self, level):
        self.level = level & 1
        self.state = STATE_BETWEEN_BLOCKS
        self.queue = 0
        self.count = 0
        self.out = bytearray()

    # The bit writer: a word of 32 bits leaves as soon as it is complete.
    def put(self, value, n):
        self.queue |= value << self.count
        self.count += n
        if self.count >= 32:
            self.out += (self.queue & 0xFFFFFFFF).to_bytes(4, "little")
            self.queue >>= 32
            self.count -= 32

    def flush_bits(self):
        self.out += self.queue.to_bytes((self.count + 7) // 8, "little")
        self.queue = self.count = 0

    def stored(self, data, more):
        left = memoryview(data)
        while True:
            chunk, left = left[:65535], left[65535:]
            if self.state != STATE_BETWEEN_BLOCKS:
                self.put(0, 7)
            final = not left and not more
            self.state = STATE_DEFLATE_DONE if final else STATE_BETWEEN_BLOCKS
            self.put(int(final), 3)
            self.flush_bits()
            self.out += len(chunk).to_bytes(2, "little") + (len(chunk) ^ 0xFFFF).to_bytes(2, "little") + chunk
            if not left:
                return

    def literals(self, data, more):
        if self.state == STATE_BETWEEN_BLOCKS:
            self.put(2 + (not more), 3)
            self.state = STATE_IN_FIXED if more else STATE_IN_LAST_FIXED
        elif not more:
            self.put(0, 7)
            self.put(3, 3)
            self.state = STATE_IN_LAST_FIXED
        for b in data:
            self.put(*literal_code(b))

    def encode(self, data, more=1):
        """One call; returns what it wrote."""
        more = int(bool(more))
        self.out = bytearray()
        if not self.level:
            if data:
                self.stored(data, more)
        else:
            self.compress(data, more)
        return bytes(self.out)

    def compress(self, data, more):
        table = [MATCH_EMPTY] * MATCH_SLOTS
        pos, run, high = 0, 0, 0

        def flush_run(more):
            if run:
                piece = data[pos - run:pos]
                (self.literals if high <= 51 else self.stored)(piece, more)

        while len(data) - pos > 3:
            w = int.from_bytes(data[pos:pos + 4], "little")
            slot = match_slot(w)
            old, table[slot] = table[slot], (w << 32) + pos
            cand = old & 0xFFFFFFFF
            if old >> 32 == w and (pos - 1 - cand) % (1 << 64) <= 32767:
                maxlen = min(len(data) - pos, 258)
                length = 4
                while length < maxlen and data[cand + length] == data[pos + length]:
                    length += 1
                if not (high > 51 and length <= 5):
                    lbits, ln = length_code(length)
                    dbits, dn = distance_code(pos - cand)
                    if dn + ln + 8 < 8 * length + high:
                        flush_run(1)
                        if self.state == STATE_BETWEEN_BLOCKS:
                            self.put(2, 3)
                            self.state = STATE_IN_FIXED
                        self.put(lbits, ln)
                        self.put(dbits, dn)
                        pos += length
                        run = high = 0
                        continue
            high += data[pos] >= 144
            run += 1
            pos += 1
        tail = data[pos:]
        high += sum(b >= 144 for b in tail)
        run += len(tail)
        pos += len(tail)
        flush_run(more)

    def finish(self):
        self.out = bytearray()
        if self.state in (STATE_IN_FIXED, STATE_IN_LAST_FIXED):
            self.put(0, 7)
            self.state = STATE_DEFLATE_DONE if self.state == STATE_IN_LAST_FIXED else STATE_BETWEEN_BLOCKS
        if self.state != STATE_DEFLATE_DONE:
            self.put(3, 3)
            self.put(0, 7)
            self.state = STATE_DEFLATE_DONE
        self.flush_bits()
        return bytes(self.out)
