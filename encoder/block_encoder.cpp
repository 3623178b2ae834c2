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
#include "match_slot.h"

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
//   back and written again (see scan_storing and end_run).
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

// The literal codes as the scan reads them, the bit string and its length
// from two tables: two loads with nothing to take apart, where one packed
// entry cost a load, a zero-extending move and a shift on every literal.
constexpr std::array<uint16_t, 256> make_scan_literal_bits() {
    std::array<uint16_t, 256> t{};
    for (uint32_t b = 0; b < 256; b++) t[b] = uint16_t(literal_bits(fixed_literal_codes[b]));
    return t;
}
constexpr std::array<uint8_t, 256> make_scan_literal_nbits() {
    std::array<uint8_t, 256> t{};
    for (uint32_t b = 0; b < 256; b++) t[b] = uint8_t(literal_nbits(fixed_literal_codes[b]));
    return t;
}
constexpr std::array<uint16_t, 256> scan_literal_bits = make_scan_literal_bits();
constexpr std::array<uint8_t, 256> scan_literal_nbits = make_scan_literal_nbits();

// The output of a call: bits collect in bitbuf, up to 63 of them, and are
// stored 8 bytes at a time at out_next. After advance() at most 7 bits are
// pending, so 56 more can be added. origin is where the stream's queue was
// last empty, to reckon its 32-bit words at the end of the call.
struct writer {
    uint64_t bitbuf;
    uint64_t bitcount;
    uint8_t *out_next;
    uint8_t *origin;
};

inline void put(writer &w, uint64_t bits, uint64_t nbits) {
    w.bitbuf |= bits << w.bitcount;
    w.bitcount += nbits;
}

// Stores the accumulator and moves out_next past its whole bytes; the
// partial byte stays pending, already stored, so a later store rewrites it
// with more bits.
inline void advance(writer &w) {
    store_le64(w.out_next, w.bitbuf);
    w.out_next += w.bitcount >> 3;
    w.bitbuf >>= w.bitcount & 56;
    w.bitcount &= 7;
}

inline void put_literal(writer &w, uint8_t b) {
    uint32_t e = fixed_literal_codes[b];
    put(w, literal_bits(e), literal_nbits(e));
}

// Literals data[0, m), advanced at the end.
inline void put_literals(writer &w, const uint8_t *d, uint64_t m) {
    while (m >= 6) {
        for (int i = 0; i < 6; i++) put_literal(w, d[i]);
        advance(w);
        d += 6;
        m -= 6;
    }
    for (uint64_t i = 0; i < m; i++) put_literal(w, d[i]);
    advance(w);
}

// A match's length and distance codes, advanced.
inline void put_match(writer &w, uint32_t lc, uint32_t dc) {
    uint32_t lbits = length_nbits(lc);
    put(w, length_bits(lc) | uint64_t(distance_bits(dc)) << lbits, lbits + distance_nbits(dc));
    advance(w);
}

inline void put_opening(writer &w, uint16_t &state, int more) {
    block_opening b = fixed_block_opening(state, more);
    put(w, b.bits, b.nbits);
    state = b.state;
}

// A run as stored blocks, by the stream's own stored-block writer, which
// takes the accumulator as its queue: after advance() at most 7 bits are
// pending and their byte is already stored at out_next. The queue is empty
// afterwards, so its words are reckoned from there.
__attribute__((noinline)) void put_stored(compress_stream *s, writer &w, uint16_t &state, const uint8_t *d,
                                          uint64_t m, int more) {
    s->bit_queue = w.bitbuf;
    s->bit_count = uint32_t(w.bitcount);
    s->out_cursor = w.out_next;
    s->state = state;
    emit_stored(s, d, m, more);
    w = writer{0, 0, s->out_cursor, s->out_cursor};
    state = s->state;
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
    uint64_t slots[MATCH_SLOTS];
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

// The number of the call's first byte in the thread's numbering, with the
// numbering moved past the call.
inline uint64_t number_call(thread_match_table &table, int64_t len) {
    uint64_t base = table.next_base;
    if (base < FIRST_BASE) {
        base = FIRST_BASE;
    } else if (base + uint64_t(len) > (uint64_t(1) << 32)) {
        std::memset(table.slots, 0, sizeof table.slots);
        base = FIRST_BASE;
    }
    table.next_base = base + uint64_t(len) + 32768;
    return base;
}

// One probe: the slot of the word takes the word and its position, and the
// distance to what the slot held comes back. Equal words leave the high
// half of the XOR zero, so the difference is the distance; other words send
// it far past 32768, as do candidates not behind the position and slots
// left by earlier calls. It is never 0 (a slot never holds the position
// that probes it: positions only grow, and an unequal word's XOR is at
// least 2^32, past every position), so "a candidate within the window" is
// the one test distance <= 32768, without first taking 1 away.
inline uint64_t probe(uint64_t *slots, uint32_t word, uint64_t position) {
    uint64_t key = uint64_t(word) << 32;
    uint32_t slot = match_slot(word);
    uint64_t old = slots[slot];
    slots[slot] = key + position;
    return position - (old ^ key);
}

// The length of a match whose first 4 bytes agree, cand behind p, with
// avail bytes from p to the end of the input.
//
// Where the scan goes after a match is known only with its length, and the
// probe there waits for its slot, most often from the second-level cache
// (the table is twice the first level's size): a chain of loads that no
// amount of reordering hides. On text most matches are 5 bytes long, and
// the word at p + 5 is bytes 1-4 of the 8 loaded here anyway, so its slot
// is asked for before the length is known. Asking for the slots at p + 4
// and p + 6 as well measured slower: more work on every match than the
// rarer lengths win back.
inline uint32_t match_length(const uint64_t *slots, const uint8_t *cand, const uint8_t *p, uint64_t avail) {
    // The 8 bytes after the word in one step: most matches end there, and a
    // scalar compare finds the end sooner than a vector one.
    if (KEST_LIKELY(avail >= 12)) {
        uint64_t after = load_le64(p + 4);
        __builtin_prefetch(&slots[match_slot(uint32_t(after >> 8))]);
        uint64_t x = load_le64(cand + 4) ^ after;
        if (KEST_LIKELY(x != 0)) return 4 + uint32_t(__builtin_ctzll(x)) / 8;
        uint32_t maxlen = avail < 258 ? uint32_t(avail) : 258;
        return 12 + common_prefix(cand + 12, p + 12, maxlen - 12, avail - 12);
    }
    return 4 + common_prefix(cand + 4, p + 4, uint32_t(avail) - 4, avail - 4);
}

// Whether a match beats the literals it replaces. One of 5 bytes or more
// always does; a 4-byte one needs its bits plus 8 below 32 plus the ninth
// bits of the pending run (the literal wins ties). As one signed test: for
// a 4-byte match (7 length bits) the margin is 16 + high - distance bits;
// longer ones add 256 per byte, which no margin can undo.
inline bool match_pays(uint32_t length, uint32_t high, uint32_t dc) {
    static_assert(MIN_MATCH == 4 && length_nbits(length_codes[MIN_MATCH]) == 7);
    int32_t margin = int32_t((length - MIN_MATCH) << 8) + int32_t(8 * MIN_MATCH - 7 - 8 - 1) + int32_t(high) -
                     int32_t(distance_nbits(dc));
    return margin >= 0;
}

// The output as it stood where the pending run began.
struct mark {
    uint64_t bitbuf;
    uint64_t bitcount;
    uint8_t *out_next;
};

inline mark mark_of(const writer &w) { return mark{w.bitbuf, w.bitcount, w.out_next}; }

// What one call carries from part to part. The pending run is [run, p): its
// literals are written as the scan meets them, and it is taken back to the
// output as it was where the run began (at) when it turns out to be stored
// or has to end the stream. The parts copy what they use into locals:
// output goes out through byte pointers, which may alias anything, so a
// field read through a reference would be read again after every store.
struct call_state {
    compress_stream *s;
    writer out;
    uint16_t state;
    const uint8_t *run;
    uint32_t high;  // the run's bytes >= 144, while it is coded as it goes
    bool storing;   // the run holds more than CODED_RUN_MAX_HIGH of them
    bool opened;    // the run's literals went into a block opened for them
    mark at;
    uint64_t *slots;
    uint64_t to_position;  // plus the address of p: p's position in the table
    const uint8_t *end;
};

// Codes the run as the scan goes, from p until the last position that is
// hashed or until the run is going to be stored; returns where it stopped.
const uint8_t *scan_coded(call_state &c, const uint8_t *p) {
    writer out = c.out;
    mark at = c.at;
    const uint8_t *run = c.run;
    const uint8_t *const run_before = run;
    uint32_t high = c.high;
    bool storing = false;
    uint64_t *const slots = c.slots;
    const uint64_t to_position = c.to_position;
    const uint8_t *const end = c.end, *const last = end - (MIN_MATCH - 1);
    while (p < last) {
        uint32_t word = load_le32(p);
        uint64_t distance = probe(slots, word, uint64_t(reinterpret_cast<uintptr_t>(p)) + to_position);
        if (KEST_UNLIKELY(distance <= 32768)) {
            uint64_t d1 = distance - 1;
            uint32_t length = match_length(slots, p - distance, p, uint64_t(end - p));
            uint32_t lc = length_codes[length];
            uint32_t dc = compact_distance_code(uint32_t(d1));
            if (KEST_LIKELY(match_pays(length, high, dc))) {
                put_match(out, lc, dc);
                p += length;
                run = p;
                high = 0;
                at = mark_of(out);
                continue;
            }
        }
        uint32_t nbits = scan_literal_nbits[word & 0xFF];
        high += nbits - 8;
        put(out, scan_literal_bits[word & 0xFF], nbits);
        advance(out);
        p++;
        if (KEST_UNLIKELY(high > CODED_RUN_MAX_HIGH)) {
            storing = true;
            break;
        }
    }
    c.out = out;
    c.at = at;
    // A match ends the block's claim to be opened for the run: the run moved.
    c.opened = c.opened && run == run_before;
    c.run = run;
    c.high = high;
    c.storing = storing;
    return p;
}

// Scans a run that is going to be stored, writing nothing, from p until the
// match that ends it (of 6 bytes or more: a shorter one would split the
// run) or the last position that is hashed. At the match, the literals
// written before the run was found to be stored are taken back, the run is
// stored and the match written; returns where the scan goes on.
const uint8_t *scan_storing(call_state &c, const uint8_t *p) {
    uint64_t *const slots = c.slots;
    const uint64_t to_position = c.to_position;
    const uint8_t *const end = c.end, *const last = end - (MIN_MATCH - 1);
    for (; p < last; p++) {
        uint64_t distance = probe(slots, load_le32(p), uint64_t(reinterpret_cast<uintptr_t>(p)) + to_position);
        if (KEST_LIKELY(distance > 32768)) continue;
        uint64_t d1 = distance - 1;
        uint32_t length = match_length(slots, p - distance, p, uint64_t(end - p));
        if (length <= 5) continue;
        c.out = writer{c.at.bitbuf, c.at.bitcount, c.at.out_next, c.out.origin};
        if (c.opened) c.state = STATE_BETWEEN_BLOCKS;
        put_stored(c.s, c.out, c.state, c.run, uint64_t(p - c.run), 1);
        put_opening(c.out, c.state, 1);
        put_match(c.out, length_codes[length], compact_distance_code(uint32_t(d1)));
        p += length;
        c.run = p;
        c.high = 0;
        c.opened = false;
        c.storing = false;
        c.at = mark_of(c.out);
        return p;
    }
    return p;
}

// The run written at the end of the call with the caller's more: stored
// when it holds more than CODED_RUN_MAX_HIGH high bytes, else as literals of
// the fixed block that more requires. Advanced on return.
__attribute__((noinline)) void put_run(call_state &c, const uint8_t *d, uint64_t m, uint32_t high, int more) {
    if (high > CODED_RUN_MAX_HIGH) {
        advance(c.out);
        put_stored(c.s, c.out, c.state, d, m, more);
        return;
    }
    put_opening(c.out, c.state, more);
    advance(c.out);
    put_literals(c.out, d, m);
}

// The end of the call. The last 0 to 3 bytes are never hashed: with more = 1
// and a run that stays coded they simply follow its literals; otherwise the
// run is taken back and written again as the caller's more requires.
void end_run(call_state &c, const uint8_t *in, int64_t len, int more) {
    const uint8_t *const end = c.end;
    const bool scanned = len >= int64_t(MIN_MATCH);
    const uint8_t *tail = scanned ? end - (MIN_MATCH - 1) : in;
    if (tail < c.run) tail = c.run;
    uint32_t high = c.high;
    if (!c.storing)
        for (const uint8_t *t = tail; t < end; t++) high += *t >= 144;
    if (scanned && more && !c.storing && high <= CODED_RUN_MAX_HIGH) {
        for (const uint8_t *t = tail; t < end; t++) put_literal(c.out, *t);
        advance(c.out);
        return;
    }
    if (scanned) {
        c.out = writer{c.at.bitbuf, c.at.bitcount, c.at.out_next, c.out.origin};
        if (c.opened) c.state = STATE_BETWEEN_BLOCKS;
    }
    if (end > c.run) put_run(c, c.run, uint64_t(end - c.run), c.storing ? CODED_RUN_MAX_HIGH + 1 : high, more);
}

// Back to the queue's own form: whole 32-bit words since it was last empty
// are written, the rest is pending.
void return_to_queue(compress_stream *s, writer &w, uint16_t state) {
    advance(w);
    uint64_t k = uint64_t(w.out_next - w.origin) & 3;
    uint8_t *o = w.out_next - k;
    uint64_t taken = 0;
    for (uint64_t i = k; i-- > 0;) taken = taken << 8 | o[i];
    s->bit_queue = taken | w.bitbuf << (8 * k);
    s->bit_count = uint32_t(w.bitcount + 8 * k);
    s->out_cursor = o;
    s->state = state;
}

}  // namespace

// The scan alternates between coding the run as it goes and, once the run
// is going to be stored whatever follows, only looking for the match that
// ends it.
void compress_call(compress_stream *s, const uint8_t *in, int64_t len, int more) {
    if (len <= 0) return;
    more = more != 0;
    call_state c{};
    c.s = s;
    c.out = writer{s->bit_queue, s->bit_count, s->out_cursor, s->out_cursor};
    c.state = s->state;
    c.run = in;
    c.end = in + len;
    advance(c.out);
    c.at = mark_of(c.out);
    if (len >= int64_t(MIN_MATCH)) {
        thread_match_table &table = this_thread_table();
        c.slots = table.slots;
        c.to_position = number_call(table, len) - uint64_t(reinterpret_cast<uintptr_t>(in));
        // With no block open, the run's literals go into a non-final block
        // opened for them, taken back with the run if need be.
        c.opened = c.state == STATE_BETWEEN_BLOCKS;
        put_opening(c.out, c.state, 1);
        const uint8_t *p = in;
        const uint8_t *const last = c.end - (MIN_MATCH - 1);
        while (p < last) p = c.storing ? scan_storing(c, p) : scan_coded(c, p);
    }
    end_run(c, in, len, more);
    return_to_queue(s, c.out, c.state);
}

}  // namespace kest
