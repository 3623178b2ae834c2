#include "block_encoder.h"

#include <cstring>

#include "bit_writer.h"
#include "block_writers.h"
#include "code_tables.h"

namespace kest {
namespace {

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
    return v;
}

// How many leading bytes of a and b agree, up to limit. Sixteen bytes per
// step while sixteen remain before the limit, then byte by byte, so nothing
// at or past b[limit] is read. With little-endian loads the first differing
// byte is the lowest non-zero byte of the XOR.
inline uint32_t common_prefix(const uint8_t *a, const uint8_t *b, uint32_t limit) {
    uint32_t k = 0;
    while (limit - k >= 16) {
        uint64_t x = load_le64(a + k) ^ load_le64(b + k);
        if (x) return k + uint32_t(__builtin_ctzll(x)) / 8;
        x = load_le64(a + k + 8) ^ load_le64(b + k + 8);
        if (x) return k + 8 + uint32_t(__builtin_ctzll(x)) / 8;
        k += 16;
    }
    while (k < limit && a[k] == b[k]) k++;
    return k;
}

// A run holding more than CODED_RUN_MAX_HIGH bytes of 144 or more (9-bit
// literals) is cheaper stored than coded: it saves more than a stored
// block's 49 bits of framing.
inline void flush_run(compress_stream *s, const uint8_t *end, uint32_t run_length, uint32_t run_high,
                      int more) {
    if (run_length == 0) return;
    const uint8_t *data = end - run_length;
    if (run_high <= CODED_RUN_MAX_HIGH)
        emit_literals(s, data, run_length, more);
    else
        emit_stored(s, data, run_length, more);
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

}  // namespace

void compress_call(compress_stream *s, const uint8_t *in, int64_t len, int more) {
    more = more != 0;
    thread_match_table &table = match_table;
    uint64_t base = 0;
    if (len > 3) {
        base = table.next_base;
        if (base < FIRST_BASE) {
            base = FIRST_BASE;
        } else if (base + uint64_t(len) > (uint64_t(1) << 32)) {
            std::memset(table.slots, 0, sizeof table.slots);
            base = FIRST_BASE;
        }
        table.next_base = base + uint64_t(len) + 32768;
    }
    uint64_t *slots = table.slots;

    uint64_t pos = 0;
    int64_t remaining = len;
    uint32_t run_length = 0;
    uint32_t run_high = 0;

    while (remaining >= int64_t(MIN_MATCH)) {
        uint32_t w = load_le32(in + pos);
        uint32_t slot = (w * 0x8003Fu) >> 19;
        uint64_t old = slots[slot];
        slots[slot] = (uint64_t(w) << 32) + base + pos;

        // Equal words are equal bytes. Unsigned arithmetic sends a candidate
        // that is not behind pos far past 32768.
        uint64_t distance = base + pos - uint32_t(old);
        if (uint32_t(old >> 32) == w && distance - 1 <= 32767) {
            uint64_t cand = pos - distance;
            uint32_t maxlen = remaining < 258 ? uint32_t(remaining) : 258;
            uint32_t length =
                MIN_MATCH + common_prefix(in + cand + MIN_MATCH, in + pos + MIN_MATCH, maxlen - MIN_MATCH);
            // A 4- or 5-byte match would split a run that is going to be
            // stored; keeping the run whole is cheaper.
            if (run_high <= CODED_RUN_MAX_HIGH || length > 5) {
                uint32_t lc = length_codes[length];
                uint32_t dc = distance_codes[distance - 1];
                // The match's bits plus 8 against 8 per byte matched plus the
                // 9th bits of the pending run; the literal wins ties.
                if (distance_nbits(dc) + length_nbits(lc) + 8 < 8 * length + run_high) {
                    flush_run(s, in + pos, run_length, run_high, 1);
                    if (s->state == STATE_BETWEEN_BLOCKS) {
                        open_fixed_block(s, 0);
                        s->state = STATE_IN_FIXED;
                    }
                    put_bits(s, length_bits(lc), length_nbits(lc));
                    put_bits(s, distance_bits(dc), distance_nbits(dc));
                    pos += length;
                    remaining -= length;
                    run_length = 0;
                    run_high = 0;
                    continue;
                }
            }
        }
        run_high += in[pos] >= 144;
        run_length++;
        pos++;
        remaining--;
    }

    // The last 0 to 3 bytes are never hashed.
    for (int64_t i = 0; i < remaining; i++) run_high += in[pos + i] >= 144;
    run_length += uint32_t(remaining);
    pos += uint64_t(remaining);
    flush_run(s, in + pos, run_length, run_high, more);
}

}  // namespace kest
