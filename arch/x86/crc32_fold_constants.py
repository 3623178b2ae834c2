"""The constants of the carry-less CRC-32 kernels (crc32_fold.h, used by
crc32_pclmul.cpp and crc32_vpclmul.cpp), derived from the polynomial, and
a bit-exact model of the kernels that checks them against zlib.crc32.

    python3 arch/x86/crc32_fold_constants.py

prints the constants as the kernel spells them and runs the model over many
lengths and starting values.

How the kernel reads its registers. The CRC is bit-reflected: the first bit
of the message is bit 0 of its first byte, and it is the coefficient of the
highest power. A 128-bit register holding 16 loaded bytes stands for
sum(bit_i * x^(127 - i)); its low 64-bit half is the high-degree part. A
carry-less multiply of two 64-bit halves a and b that stand for
sum(a_i x^(63-i)) and sum(b_i x^(63-i)) gives a 128-bit register that stands
for x * A * B: the product has degree at most 126 and lands one place short
of the top. Every constant below is therefore x^(n-1) mod P where the fold
needs x^n, and it sits in its 64-bit half bit-reversed, as
reverse64(x^(n-1) mod P).

Folding. A register standing for S = S_hi x^64 + S_lo that is followed by d
more bits of message is worth S_hi x^(64+d) + S_lo x^d at the position of
those bits; modulo P that is S_hi (x^(64+d) mod P) + S_lo (x^d mod P), two
products of at most 96 bits, XORed into the block found d bits on. The
kernel folds four registers 512 bits ahead (64 bytes a step), then folds
them into one 128 bits at a time, and folds every further 16-byte block in
the same way. Inputs of 128 bytes or more run eight registers 1024 bits
(128 bytes) ahead at a time, enough independent products to keep the
multiplier busy; at the end the first four fold 512 bits into the last
four, and those fold into one 128 bits at a time. Shorter inputs fold one
register 16 bytes at a time. The caller takes the fewer than 16 bytes left
over with the table code.

The 256-bit kernel holds the same eight registers two to a 256-bit
register (the low lane the earlier 16 bytes); VPCLMULQDQ multiplies each
lane's halves by the same lane of the constant, which holds the 1024-bit
pair twice, so every lane folds exactly as the 128-bit kernel's register
does, and the model below is the model of both.

Finishing. The last register S (128 bits) stands for the message so far
modulo P, its first 32 bits already XORed with the running register, so the
CRC register is S x^32 mod P. Three steps bring it down:
  1. S_hi x^96 + S_lo x^32: one product with x^96 mod P, and the high half
     moved 32 places; at most 96 bits.
  2. The top 32 bits T_hi of those 96 times x^64 mod P, XORed into the low
     64: a 64-bit V with the same remainder.
  3. Barrett: with V_top = the top 32 bits of V and mu = x^63 div P (degree
     31), the quotient V div P is (V_top * mu) div x^31 exactly, and the
     remainder is the low 32 bits of V + q * P, where only P's low 32 bits
     (P_low) reach them. In the registers the quotient comes out as the low
     half of the product as it stands, and q * P_low lands one place short,
     so the remainder is the low 32 bits of (V >> 32) XOR (high half >> 31).
"""
import random
import zlib

P = (1 << 32) | 0x04C11DB7  # the CRC-32 polynomial, x^32 + ... + 1


def xpow_mod(n):
    """x^n mod P, bit k the coefficient of x^k."""
    r = 1
    for _ in range(n):
        r <<= 1
        if r >> 32:
            r ^= P
    return r


def rev(v, bits):
    return int(f"{v:0{bits}b}"[::-1], 2)


def fold_pair(distance):
    """The constants that fold a register `distance` bits ahead: the one for
    its low half (x^(64+d)) and the one for its high half (x^d)."""
    return rev(xpow_mod(64 + distance - 1), 64), rev(xpow_mod(distance - 1), 64)


def xdiv(n):
    """x^n div P."""
    a, q = 1 << n, 0
    while a.bit_length() > 32:
        shift = a.bit_length() - 33
        q |= 1 << shift
        a ^= P << shift
    return q


FOLD_1024 = fold_pair(1024)
FOLD_512 = fold_pair(512)
FOLD_128 = fold_pair(128)
X96 = rev(xpow_mod(95), 64)         # step 1
X64 = rev(xpow_mod(63), 64)         # step 2
MU = rev(xdiv(63), 64)              # step 3, the Barrett factor
P_LOW = rev(P & 0xFFFFFFFF, 64)     # step 3, P without its x^32


# A model of the kernel over Python integers: registers are 128-bit ints with
# the low half in bits 0-63, exactly as in the xmm registers.

def clmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        b >>= 1
    return r


def lo(v):
    return v & ((1 << 64) - 1)


def hi(v):
    return v >> 64


def fold(reg, k):
    return clmul(lo(reg), k[0]) ^ clmul(hi(reg), k[1])


def load(data, i):
    return int.from_bytes(data[i:i + 16], "little")


def model(crc, data):
    """The kernel's value for crc32_update(crc, data, len(data)), with the
    table code (zlib here) for the bytes past the last whole 16."""
    n = len(data)
    if n < 16:
        return zlib.crc32(data, crc)
    register = crc ^ 0xFFFFFFFF  # the running register, into the first 32 bits
    if n >= 128:
        x = [load(data, 16 * j) for j in range(8)]
        x[0] ^= register
        i = 128
        while n - i >= 128:
            x = [fold(x[j], FOLD_1024) ^ load(data, i + 16 * j) for j in range(8)]
            i += 128
        x = [fold(x[j], FOLD_512) ^ x[j + 4] for j in range(4)]
        r = x[0]
        for j in range(1, 4):
            r = fold(r, FOLD_128) ^ x[j]
    else:
        r = load(data, 0) ^ register
        i = 16
    while n - i >= 16:
        r = fold(r, FOLD_128) ^ load(data, i)
        i += 16
    return zlib.crc32(data[i:], finish(r))


def finish(r):
    """The finished CRC-32 from the last register, as the kernel does it."""
    t = clmul(lo(r), X96) ^ ((hi(r) << 64) >> 32)
    v = hi(t) ^ hi(clmul(lo(t), X64))
    q = lo(clmul(v & 0xFFFFFFFF, MU))
    return (((v >> 32) ^ (hi(clmul(q, P_LOW)) >> 31)) & 0xFFFFFFFF) ^ 0xFFFFFFFF


def finish_by_table(r):
    """The finished CRC-32 of the message so far. The register stands for
    that message modulo P, with the running CRC register already XORed into
    its first 32 bits, so the CRC of its 16 bytes from a zero register is the
    message's CRC. zlib.crc32(b, v) starts its register at v ^ 0xFFFFFFFF:
    from a zero register, v = 0xFFFFFFFF."""
    return zlib.crc32(r.to_bytes(16, "little"), 0xFFFFFFFF)


def main():
    for name, (k_lo, k_hi) in (("fold by 1024 bits", FOLD_1024), ("fold by 512 bits", FOLD_512),
                               ("fold by 128 bits", FOLD_128)):
        print(f"{name}: low half 0x{k_lo:016X}, high half 0x{k_hi:016X}")
    for name, k in (("x^96", X96), ("x^64", X64), ("mu", MU), ("P low", P_LOW)):
        print(f"finish, {name}: 0x{k:016X}")
    rng = random.Random(1)
    for _ in range(2000):
        r = rng.getrandbits(128)
        assert finish(r) == finish_by_table(r), hex(r)
    lengths = [*range(0, 400), 1000, 4095, 4096, 4097, 65536 + 7]
    for n in lengths:
        data = rng.randbytes(n)
        for crc in (0, 0xFFFFFFFF, rng.getrandbits(32)):
            assert model(crc, data) == zlib.crc32(data, crc), (n, crc)
    print(f"the model agrees with zlib.crc32 on {len(lengths)} lengths x 3 starting values")


if __name__ == "__main__":
    main()
