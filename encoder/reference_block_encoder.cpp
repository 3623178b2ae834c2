#include "reference_block_encoder.h"

#include "bit_writer.h"
#include "block_writers.h"
#include "block_encoder.h"
#include "byte_order.h"
#include "code_tables.h"
#include "match_slot.h"

namespace kest {
namespace {

// An empty match_table slot: word 0xFFFFFFFF, position 0xFFFF7FFF. An input
// word of 0xFFFFFFFF matches the word, but the position lies more than 32768
// ahead of every real position, so the distance test always rejects it.
constexpr uint64_t MATCH_EMPTY = 0xFFFFFFFFFFFF7FFFull;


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

void reference_compress_call(compress_stream *s, const uint8_t *in, int64_t len, int more) {
    more = more != 0;
    uint64_t match_table[MATCH_SLOTS];
    for (uint64_t &slot : match_table) slot = MATCH_EMPTY;

    uint64_t pos = 0;
    int64_t remaining = len;
    uint32_t run_length = 0;
    uint32_t run_high = 0;

    while (remaining >= int64_t(MIN_MATCH)) {
        uint32_t w = load_le32(in + pos);
        uint32_t slot = match_slot(w);
        uint64_t old = match_table[slot];
        match_table[slot] = (uint64_t(w) << 32) + pos;

        // Equal words are equal bytes. Unsigned arithmetic sends a candidate
        // that is not behind pos, MATCH_EMPTY's included, far past 32767.
        uint64_t cand = uint32_t(old);
        if (uint32_t(old >> 32) == w && pos - 1 - cand <= 32767) {
            uint32_t maxlen = remaining < 258 ? uint32_t(remaining) : 258;
            uint32_t length =
                MIN_MATCH + common_prefix(in + cand + MIN_MATCH, in + pos + MIN_MATCH, maxlen - MIN_MATCH);
            // A 4- or 5-byte match would split a run that is going to be
            // stored; keeping the run whole is cheaper.
            if (run_high <= CODED_RUN_MAX_HIGH || length > 5) {
                uint32_t lc = length_codes[length];
                uint32_t dc = distance_code_of(uint32_t(pos - cand - 1));
                // The match's bits plus 8 against 8 per byte matched plus the
                // 9th bits of the pending run; the literal wins ties.
                if (distance_nbits(dc) + length_nbits(lc) + 8 < 8 * length + run_high) {
                    flush_run(s, in + pos, run_length, run_high, 1);
                    open_fixed_block(s, 1);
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

}  // namespace

int64_t reference_deflate_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more) {
    s->out_cursor = out;
    if (s->level)
        reference_compress_call(s, in, len, more);
    else if (len > 0)
        emit_stored(s, in, uint32_t(len), more);
    s->input_size += uint32_t(len);
    return s->out_cursor - out;
}

}  // namespace kest
