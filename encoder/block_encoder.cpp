#include "block_encoder.h"

#include <array>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "bit_writer.h"
#include "block_writers.h"
#include "byte_order.h"
#include "code_tables.h"
#include "deflate.h"

// The parse is the plain one of reference_block_encoder.cpp, step for step;
// what differs is how it is carried out:
//
// - Bits collect in a 64-bit accumulator that is stored 8 bytes at a time
//   and advanced by whole bytes. The stream's own queue releases 32-bit
//   words, so at the end of the call the bytes past the last whole word since
//   the queue was last empty are taken back into the queue. The stores reach
//   up to DEFLATE_ENCODE_SCRATCH bytes past what the call returns, inside the
//   room the caller reserves.
// - Literals are written as the scan meets them, not when their run ends;
//   a run that ends up stored, or has to go into the final block, is taken
//   back and written again (see compress_call).
// - The match table belongs to the thread and is never cleared between calls
//   (see thread_match_table).
// - One test per position decides whether the slot holds a candidate, and
//   the common outcomes of a hit are decided without branches.

#define KEST_LIKELY(x) __builtin_expect(!!(x), 1)
#define KEST_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace kest {
namespace {

// How many leading bytes of a and b agree, up to limit; a and b may be read
// up to avail bytes (avail >= limit). Sixteen bytes per step where SSE2 is
// there (it is part of every x86-64), else eight; with little-endian loads
// the first differing byte is the lowest non-zero byte of the XOR.
inline uint32_t common_prefix(const uint8_t *a, const uint8_t *b, uint32_t limit, uint64_t avail) {
    uint32_t k = 0;
#ifdef __SSE2__
    while (limit - k >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + k));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + k));
        uint32_t equal = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (equal != 0xFFFF) return k + uint32_t(__builtin_ctz(~equal));
        k += 16;
    }
#endif
    while (limit - k >= 8) {
        uint64_t x = load_le64(a + k) ^ load_le64(b + k);
        if (x) return k + uint32_t(__builtin_ctzll(x)) / 8;
        k += 8;
    }
    if (avail - k >= 8) {
        uint64_t x = load_le64(a + k) ^ load_le64(b + k);
        uint32_t m = x ? k + uint32_t(__builtin_ctzll(x)) / 8 : k + 8;
        return m < limit ? m : limit;
    }
    while (k < limit && a[k] == b[k]) k++;
    return k;
}

// The literal codes as the scan reads them: the length in the low byte (one
// zero-extending move), the bit string above it (one shift).
constexpr std::array<uint32_t, 256> make_scan_literal_codes() {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; b++)
        t[b] = literal_bits(fixed_literal_codes[b]) << 8 | literal_nbits(fixed_literal_codes[b]);
    return t;
}
constexpr std::array<uint32_t, 256> scan_literal_codes = make_scan_literal_codes();

// The output: an accumulator of up to 63 bits, stored 8 bytes at a time.
// After spill() at most 7 bits are pending, so 56 more can be added. origin
// is where the stream's queue was last empty, to reckon its 32-bit words.
struct writer {
    uint64_t q;
    uint64_t n;
    uint8_t *o;
    uint8_t *origin;
};

inline void put(writer &w, uint64_t v, uint64_t k) {
    w.q |= v << w.n;
    w.n += k;
}

inline void spill(writer &w) {
    store_le64(w.o, w.q);
    w.o += w.n >> 3;
    w.q >>= w.n & 56;
    w.n &= 7;
}

inline void put_literal(writer &w, uint8_t b) {
    uint32_t e = fixed_literal_codes[b];
    put(w, literal_bits(e), literal_nbits(e));
}

// Literals data[0, m), with the accumulator spilled at the end.
inline void put_literals(writer &w, const uint8_t *d, uint64_t m) {
    while (m >= 6) {
        put_literal(w, d[0]);
        put_literal(w, d[1]);
        put_literal(w, d[2]);
        put_literal(w, d[3]);
        put_literal(w, d[4]);
        put_literal(w, d[5]);
        spill(w);
        d += 6;
        m -= 6;
    }
    for (uint64_t i = 0; i < m; i++) put_literal(w, d[i]);
    spill(w);
}

// A run as stored blocks of at most 65535 bytes; the accumulator is spilled
// on entry. Only the first chunk can find a fixed block open.
__attribute__((noinline)) void put_stored(writer &w, uint16_t &state, const uint8_t *d, uint64_t m, int more) {
    uint64_t left = m;
    for (;;) {
        uint64_t chunk = left < STORED_MAX_LEN ? left : STORED_MAX_LEN;
        uint64_t rest = left - chunk;
        if (state != STATE_BETWEEN_BLOCKS) put(w, 0, END_OF_BLOCK_NBITS);
        uint32_t final = (rest == 0 && !more) ? 1 : 0;
        state = final ? STATE_DEFLATE_DONE : STATE_BETWEEN_BLOCKS;
        put(w, final, BLOCK_HEADER_NBITS);
        spill(w);
        // The header, zero-filled to the byte boundary: the partial byte is
        // already stored.
        uint8_t *o = w.o + (w.n != 0);
        w.q = 0;
        w.n = 0;
        o[0] = uint8_t(chunk);
        o[1] = uint8_t(chunk >> 8);
        o[2] = uint8_t(~chunk);
        o[3] = uint8_t(~chunk >> 8);
        std::memcpy(o + STORED_LEN_NLEN_BYTES, d, chunk);
        w.o = o + STORED_LEN_NLEN_BYTES + chunk;
        w.origin = w.o;
        d += chunk;
        left = rest;
        if (rest == 0) break;
    }
}

// The run written before a match, or at the end of the call with the
// caller's more: stored when it holds more than CODED_RUN_MAX_HIGH high
// bytes, else as literals of a fixed block (opened, or ended and reopened as
// the final one, as more requires). The accumulator is spilled on return.
__attribute__((noinline)) void put_run(writer &w, uint16_t &state, const uint8_t *d, uint64_t m, uint32_t high,
                                       int more) {
    if (high > CODED_RUN_MAX_HIGH) {
        spill(w);
        put_stored(w, state, d, m, more);
        return;
    }
    if (state == STATE_BETWEEN_BLOCKS) {
        put(w, 2u + uint32_t(!more), BLOCK_HEADER_NBITS);
        state = more ? STATE_IN_FIXED : STATE_IN_LAST_FIXED;
    } else if (!more) {
        put(w, 0, END_OF_BLOCK_NBITS);
        put(w, 3, BLOCK_HEADER_NBITS);
        state = STATE_IN_LAST_FIXED;
    }
    spill(w);
    put_literals(w, d, m);
}

// The match table of the calling thread. Its slots hold positions that only
// grow from call to call on the thread: each call numbers its bytes from a
// base at least 32768 past the last byte of the thread's previous call, so
// what an earlier call left in a slot lies out of reach and never matches,
// and the table needs no clearing between calls. A fresh thread's slots are
// all zero, which is out of reach of every position from FIRST_BASE on. It
// is cleared only when the numbering would pass 2^32. The table lives as
// long as the thread, off its stack, and no two threads share it.
struct thread_match_table {
    uint64_t slots[8192];
    uint64_t next_base;  // 0 in a fresh thread
};

constexpr uint64_t FIRST_BASE = 32769;
thread_local thread_match_table match_table;

// The calling thread's table, looked up once per call. In a shared object
// every reach for a thread-local variable can be a call into the dynamic
// loader, which the compiler is free to repeat wherever it would rather not
// keep the address in a register: in the probe loop, once per position.
// Behind a call it cannot see through, the address is a plain pointer.
__attribute__((noinline)) thread_match_table &this_thread_table() { return match_table; }

// The length of a match whose first 4 bytes agree, cand behind p, with
// avail bytes from p to the end of the input.
inline uint32_t match_length(const uint8_t *cand, const uint8_t *p, uint64_t avail) {
#ifdef __SSE2__
    // The first 16 bytes after the word in one step: most matches end there.
    if (KEST_LIKELY(avail >= 20)) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cand + 4));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
        uint32_t equal = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (KEST_LIKELY(equal != 0xFFFF)) return 4 + uint32_t(__builtin_ctz(~equal));
        uint32_t maxlen = avail < 258 ? uint32_t(avail) : 258;
        return 20 + common_prefix(cand + 20, p + 20, maxlen - 20, avail - 20);
    }
#endif
    if (KEST_LIKELY(avail >= 12)) {
        uint64_t x = load_le64(cand + 4) ^ load_le64(p + 4);
        if (KEST_LIKELY(x != 0)) return 4 + uint32_t(__builtin_ctzll(x)) / 8;
        uint32_t maxlen = avail < 258 ? uint32_t(avail) : 258;
        return 12 + common_prefix(cand + 12, p + 12, maxlen - 12, avail - 12);
    }
    return 4 + common_prefix(cand + 4, p + 4, uint32_t(avail) - 4, avail - 4);
}

// Where the pending run began in the output: the accumulator as it was
// right after the match before it (or at the start of the call), so that the
// run's literals, written as the scan goes, can be taken back when the run
// turns out to be stored or has to end the stream.
struct mark {
    uint64_t q, n;
    uint8_t *o;
};

}  // namespace

// Literals are written as the scan meets them, and the count of their high
// bytes is kept as it goes. Once a run holds more than CODED_RUN_MAX_HIGH
// high bytes it is going to be stored whatever follows, so the scan stops
// writing and only looks for the match (of 6 bytes or more) that ends the
// run; the literals written so far are then taken back and the run stored.
void compress_call(compress_stream *s, const uint8_t *in, int64_t len, int more) {
    if (len <= 0) return;
    more = more != 0;
    const uint8_t *const end = in + len;
    writer w{s->bit_queue, s->bit_count, s->out_cursor, s->out_cursor};
    uint16_t state = s->state;
    spill(w);
    const uint8_t *run = in;  // the pending run is [run, p)
    uint32_t high = 0;         // its high bytes, while it is written as it goes
    bool storing = false;      // the run holds more than CODED_RUN_MAX_HIGH
    // With no block open, the run's literals are written into a non-final
    // block opened for them; taken back with the run if need be.
    bool opened = false;
    mark at{w.q, w.n, w.o};

    if (len >= int64_t(MIN_MATCH)) {
        thread_match_table &table = this_thread_table();
        uint64_t base = table.next_base;
        if (base < FIRST_BASE) {
            base = FIRST_BASE;
        } else if (base + uint64_t(len) > (uint64_t(1) << 32)) {
            std::memset(table.slots, 0, sizeof table.slots);
            base = FIRST_BASE;
        }
        table.next_base = base + uint64_t(len) + 32768;
        uint64_t *const slots = table.slots;

        if (state == STATE_BETWEEN_BLOCKS) {
            put(w, 2, BLOCK_HEADER_NBITS);
            state = STATE_IN_FIXED;
            opened = true;
        }
        // The accumulator in locals, so that it stays in registers.
        uint64_t q = w.q, nbits = w.n;
        uint8_t *o = w.o;
        const uint8_t *p = in;
        // The position of p in the thread's numbering is the address of p
        // plus this (modulo 2^64), so that the scan moves p alone.
        const uint64_t to_position = base - uint64_t(reinterpret_cast<uintptr_t>(in));
        const uint8_t *const last = end - (MIN_MATCH - 1);

        // One probe: the slot of the word at p takes p, and the distance
        // minus 1 to what it held comes back, far past 32767 when the slot
        // held no candidate. Equal words leave the high half of the XOR
        // zero, so the difference is the distance minus 1; other words send
        // it far past 32767, as do candidates not behind p.
        auto probe = [&](uint32_t word) {
            uint64_t key = uint64_t(word) << 32;
            uint32_t slot = (word * 0x8003Fu) >> 19;
            uint64_t old = slots[slot];
            uint64_t position = uint64_t(reinterpret_cast<uintptr_t>(p)) + to_position;
            slots[slot] = key + position;
            return position - 1 - (old ^ key);
        };
        // The match at p, of the given length, after the run's literals.
        auto put_match = [&](uint32_t length, uint32_t lc, uint32_t dc) {
            opened = false;
            uint32_t lbits = length_nbits(lc);
            q |= (length_bits(lc) | uint64_t(distance_bits(dc)) << lbits) << nbits;
            nbits += lbits + distance_nbits(dc);
            store_le64(o, q);
            o += nbits >> 3;
            q >>= nbits & 56;
            nbits &= 7;
            p += length;
            run = p;
            high = 0;
            at = mark{q, nbits, o};
        };

        while (p < last) {
            if (KEST_LIKELY(!storing)) {
                // The run is coded as it goes.
                while (p < last) {
                    uint32_t word = load_le32(p);
                    uint64_t d1 = probe(word);
                    if (KEST_LIKELY(d1 > 32767)) {
                    literal:
                        uint32_t e = scan_literal_codes[word & 0xFF];
                        uint32_t length = uint8_t(e);
                        high += length - 8;
                        q |= uint64_t(e >> 8) << nbits;
                        nbits += length;
                        store_le64(o, q);
                        o += nbits >> 3;
                        q >>= nbits & 56;
                        nbits &= 7;
                        p++;
                        if (KEST_UNLIKELY(high > CODED_RUN_MAX_HIGH)) {
                            storing = true;
                            break;
                        }
                        continue;
                    }
                    const uint8_t *cand = p - d1 - 1;
                    uint32_t length = match_length(cand, p, uint64_t(end - p));
                    uint32_t lc = length_codes[length];
                    uint32_t dc = distance_codes[d1];
                    // A match of 5 bytes or more always passes the cost test;
                    // a 4-byte one needs its bits plus 8 below 32 plus the
                    // ninth bits of the run (the literal wins ties).
                    // As one signed test: for a 4-byte match (7 length bits)
                    // the margin is 16 + high - distance bits; longer ones
                    // add 256 per byte, which no margin can undo.
                    static_assert(MIN_MATCH == 4 && length_nbits(length_codes[MIN_MATCH]) == 7);
                    int32_t margin = int32_t((length - MIN_MATCH) << 8) + int32_t(8 * MIN_MATCH - 7 - 8 - 1) +
                                     int32_t(high) - int32_t(distance_nbits(dc));
                    if (KEST_UNLIKELY(margin < 0)) goto literal;
                    put_match(length, lc, dc);
                }
            } else {
                // The run is going to be stored: nothing is written until
                // the match that ends it.
                while (p < last) {
                    uint64_t d1 = probe(load_le32(p));
                    if (KEST_LIKELY(d1 > 32767)) {
                        p++;
                        continue;
                    }
                    const uint8_t *cand = p - d1 - 1;
                    uint32_t length = match_length(cand, p, uint64_t(end - p));
                    // A 4- or 5-byte match would split the run; a longer one
                    // ends it, and the literals written before the run was
                    // found to be stored are taken back.
                    if (length <= 5) {
                        p++;
                        continue;
                    }
                    w = writer{at.q, at.n, at.o, w.origin};
                    if (opened) state = STATE_BETWEEN_BLOCKS;
                    put_stored(w, state, run, uint64_t(p - run), 1);
                    put(w, 2, BLOCK_HEADER_NBITS);
                    state = STATE_IN_FIXED;
                    q = w.q;
                    nbits = w.n;
                    o = w.o;
                    storing = false;
                    put_match(length, length_codes[length], distance_codes[d1]);
                    break;
                }
            }
        }
        w.q = q;
        w.n = nbits;
        w.o = o;
    }

    // The last 0 to 3 bytes are never hashed. With more = 1 and a run that
    // stays coded, they simply follow its literals; otherwise the run is
    // taken back and written again as the caller's more requires.
    uint64_t done = uint64_t(end - run);
    const uint8_t *tail = len >= int64_t(MIN_MATCH) ? end - (MIN_MATCH - 1) : in;
    if (tail < run) tail = run;
    if (!storing)
        for (const uint8_t *t = tail; t < end; t++) high += *t >= 144;
    if (len >= int64_t(MIN_MATCH) && more && !storing && high <= CODED_RUN_MAX_HIGH) {
        for (const uint8_t *t = tail; t < end; t++) put_literal(w, *t);
        spill(w);
    } else {
        if (len >= int64_t(MIN_MATCH)) {
            w = writer{at.q, at.n, at.o, w.origin};
            if (opened) state = STATE_BETWEEN_BLOCKS;
        }
        if (done) {
            if (storing) high = CODED_RUN_MAX_HIGH + 1;
            put_run(w, state, run, done, high, more);
        }
    }

    // Back to the queue's own form: whole 32-bit words since it was last
    // empty are written, the rest is pending.
    spill(w);
    uint64_t k = uint64_t(w.o - w.origin) & 3;
    uint8_t *o = w.o - k;
    uint64_t taken = 0;
    for (uint64_t i = k; i-- > 0;) taken = taken << 8 | o[i];
    s->bit_queue = taken | w.q << (8 * k);
    s->bit_count = uint32_t(w.n + 8 * k);
    s->out_cursor = o;
    s->state = state;
}

}  // namespace kest
