// The checksum of a concatenation from the checksums of its two parts and
// the second part's length, without the data. Plain C++, no Python.
#pragma once

#include <cstdint>

namespace kest {

// CRC-32 works over GF(2) polynomials modulo the CRC polynomial, written
// bit-reflected: the top bit of a word is the coefficient of x^0, the lowest
// that of x^31. Once the pre- and post-inversion are taken out, the register
// is linear, and the inversions of the two parts cancel; so the CRC of A then
// B is crc(A) times x^(8 len(B)) modulo the polynomial, plus crc(B).
namespace crc32_math {

constexpr uint32_t POLY = 0xEDB88320u;

// a * b modulo the polynomial: b is multiplied by x once per coefficient of
// a, from x^0 up, and added wherever a has a one.
inline uint32_t multiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 0x80000000u; bit && a; bit >>= 1) {
        if (a & bit) {
            product ^= b;
            a ^= bit;
        }
        b = (b & 1) ? (b >> 1) ^ POLY : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial for k = 0 .. 66: enough for 8 * (2^64 - 1)
// bits, each the square of the one before.
struct powers {
    uint32_t of_two[67];
    powers() {
        of_two[0] = 0x40000000u;  // x^1
        for (int k = 1; k < 67; k++) of_two[k] = multiply(of_two[k - 1], of_two[k - 1]);
    }
};

inline const powers &power_table() {
    static const powers table;
    return table;
}

}  // namespace crc32_math

// One product per set bit of len2: x^(8 len2) is the product of x^(2^(k+3))
// over the bits k of len2.
inline uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
    const crc32_math::powers &p = crc32_math::power_table();
    for (int k = 0; len2 && crc1; k++, len2 >>= 1)
        if (len2 & 1) crc1 = crc32_math::multiply(p.of_two[k + 3], crc1);
    return crc1 ^ crc2;
}

// Adler-32 is two sums modulo 65521: a = 1 + the bytes, b = the sum of the
// successive values of a. Appending n bytes B to A gives
//   a = a(A) + a(B) - 1
//   b = b(A) + b(B) + n (a(A) - 1)
// all modulo 65521.
inline uint32_t adler32_combine(uint32_t adler1, uint32_t adler2, uint64_t len2) {
    constexpr uint64_t MOD = 65521;
    uint64_t a1 = (adler1 & 0xFFFF) % MOD, b1 = (adler1 >> 16) % MOD;
    uint64_t a2 = (adler2 & 0xFFFF) % MOD, b2 = (adler2 >> 16) % MOD;
    uint64_t n = len2 % MOD;
    uint64_t a = (a1 + a2 + MOD - 1) % MOD;
    uint64_t b = (b1 + b2 + n * ((a1 + MOD - 1) % MOD)) % MOD;
    return uint32_t(b << 16 | a);
}

}  // namespace kest
