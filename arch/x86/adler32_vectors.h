// Adler-32 over vectors of V::BYTES bytes, two vectors a step: the body of
// adler32_ssse3.cpp (16-byte vectors) and adler32_avx2.cpp (32-byte ones).
// The including file defines KEST_TARGET, the target attribute of its
// instruction set, and V, its vector operations, before including this; each
// gets a copy of its own (the anonymous namespace), compiled for its target.
//
// Over a block of n bytes, s1 gains the sum of the bytes and s2 gains n
// times the s1 before the block plus each byte times the number of bytes
// from it to the block's end (itself included). With W = 2 * V::BYTES bytes
// a step, each step adds the bytes' sum to s1's lanes (PSADBW), first adding
// s1's lanes as they stood to a lane sum that counts W times at the end (the
// earlier steps' bytes weigh W more for every later step), and adds the
// first vector's bytes times W, ..., W/2 + 1 and the second's times W/2,
// ..., 1 to s2's lanes (PMADDUBSW, then PMADDWD to 32 bits). One
// single-vector step (weights W/2 to 1, the bytes before it in the block
// counted W/2 times) takes a block's last vector when its length is an odd
// multiple of the vector. The modulo comes once per block, sized so that no
// 32-bit lane can overflow. With COPY, every vector is also stored to the
// copy from the register it was loaded into, and the bytes after the last
// vector are copied as they are added: a copy and its check value in one
// pass over the input.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace kest {
namespace {

constexpr uint32_t ADLER_MOD = 65521;

// With COPY, each step asks for the cache line this many bytes on before its
// loads: the copy's stores hold the core's own look-ahead back, and an input
// that is not in the cache (a large file) then streams from memory as fast as
// a plain copy moves it. Without a copy the look-ahead keeps up by itself,
// and the prefetch would only cost: a quarter of the speed in cache.
constexpr int64_t ADLER_PREFETCH = 4096;

// The weights of a step's bytes, W down to 1; a vector's weights are the
// V::BYTES of them that end where its place in the step ends.
alignas(64) constexpr uint8_t adler32_weights[64] = {
    64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
    42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
    20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

template <typename V, bool COPY>
KEST_TARGET typename V::vec adler32_take(const uint8_t *p, uint8_t *copy, int64_t i) {
    typename V::vec v = V::load(p + i);
    if (COPY) V::store(copy + i, v);
    return v;
}

template <typename V, bool COPY>
KEST_TARGET uint32_t adler32_vectors(uint32_t adler, const uint8_t *data, uint8_t *copy, int64_t len) {
    using vec = typename V::vec;
    constexpr int64_t BYTES = V::BYTES, STEP = 2 * BYTES;
    // 1024 steps: s1's lane sum reaches at most 1024 * 1023 / 2 * 4080 (16
    // bytes of 255 per 64-bit lane and step), below 2^32; s2's lanes at most
    // 1024 * 2 * 4 * 255 * STEP.
    constexpr int64_t BLOCK = 1024 * STEP;
    uint64_t s1 = (adler & 0xFFFF) % ADLER_MOD;
    uint64_t s2 = (adler >> 16) % ADLER_MOD;
    const vec weights_first = V::load(adler32_weights + 64 - STEP);
    const vec weights = V::load(adler32_weights + 64 - BYTES);
    const vec zero = V::zero();
    while (len >= BYTES) {
        int64_t n = len < BLOCK ? len & ~(BYTES - 1) : BLOCK;
        len -= n;
        s2 += s1 * uint64_t(n);
        vec vs1 = zero, vs1_sum = zero, vs2_first = zero, vs2 = zero;
        const int64_t steps = n & ~(STEP - 1);
        for (int64_t i = 0; i != steps; i += STEP) {
            if (COPY) _mm_prefetch(reinterpret_cast<const char *>(data + i + ADLER_PREFETCH), _MM_HINT_T0);
            vec a = adler32_take<V, COPY>(data, copy, i), b = adler32_take<V, COPY>(data, copy, i + BYTES);
            vs1_sum = V::add32(vs1_sum, vs1);
            vs1 = V::add32(vs1, V::add32(V::byte_sums(a), V::byte_sums(b)));
            vs2_first = V::add32(vs2_first, V::weighted_sums(a, weights_first));
            vs2 = V::add32(vs2, V::weighted_sums(b, weights));
        }
        data += steps;
        if (COPY) copy += steps;
        uint64_t last = 0;
        if (n & BYTES) {
            vec a = adler32_take<V, COPY>(data, copy, 0);
            last = uint64_t(BYTES) * V::lane_sum(vs1);
            vs1 = V::add32(vs1, V::byte_sums(a));
            vs2 = V::add32(vs2, V::weighted_sums(a, weights));
            data += BYTES;
            if (COPY) copy += BYTES;
        }
        s1 = (s1 + V::lane_sum(vs1)) % ADLER_MOD;
        s2 = (s2 + uint64_t(STEP) * V::lane_sum(vs1_sum) + last + V::lane_sum(vs2_first) + V::lane_sum(vs2)) %
             ADLER_MOD;
    }
    for (int64_t i = 0; i < len; i++) {
        if (COPY) copy[i] = data[i];
        s1 += data[i];
        s2 += s1;
    }
    s1 %= ADLER_MOD;
    s2 %= ADLER_MOD;
    return uint32_t(s2 << 16 | s1);
}

}  // namespace
}  // namespace kest
