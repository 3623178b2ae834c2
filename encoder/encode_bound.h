// How much one call may write: the bound of an encode call and of the
// finish, why they hold, and the scratch room of a compressing call. Only
// the encoder and the room computation of the formats need it.
#pragma once

#include <cstdint>

#include "block_encoder.h"
#include "block_format.h"
#include "code_tables.h"

namespace kest {

// Every encode call of n bytes writes at most this much, whatever the level
// and whatever the stream left pending.
constexpr int64_t deflate_encode_bound(int64_t n) { return n + n / 8 + 6; }

// Why that is enough: every input byte costs at most 9 bits, whichever way it
// goes out, and the call adds at most 48 bits of its own.
//
// Storing (level 0): STORED_FRAMING_BYTES per started STORED_MAX_LEN bytes,
// on a byte boundary with nothing pending: n + 5 for up to 65535 bytes, and a
// 40-bit block never costs more than the ninth bits of its 65535 bytes.
static_assert(STORED_FRAMING_BYTES <= 6);
static_assert(8 * STORED_FRAMING_BYTES <= STORED_MAX_LEN);
//
// Compressing (level 1), item by item:
// - a literal: at most MAX_LITERAL_NBITS;
static_assert(MAX_LITERAL_NBITS <= 9);
// - a match of at least MIN_MATCH bytes: its length and distance codes, and
//   the header of the block it may open;
static_assert(BLOCK_HEADER_NBITS + MAX_LENGTH_NBITS + MAX_DISTANCE_NBITS <= 9 * MIN_MATCH);
// - a stored run of m bytes, m > CODED_RUN_MAX_HIGH: 8m bits of data, the
//   end of the open block, the stored header, at most 7 bits of padding, LEN
//   and NLEN (49 bits), leaving room for the header of the block after it;
//   every further chunk adds a 40-bit block for its 65535 bytes, as above.
constexpr uint32_t STORED_RUN_MIN = CODED_RUN_MAX_HIGH + 1;
constexpr uint32_t STORED_RUN_FRAMING_NBITS =
    END_OF_BLOCK_NBITS + BLOCK_HEADER_NBITS + 7 + 8 * STORED_LEN_NLEN_BYTES;
static_assert(8 * STORED_RUN_MIN + STORED_RUN_FRAMING_NBITS + BLOCK_HEADER_NBITS <= 9 * STORED_RUN_MIN);
// - on top, once per call: up to 31 bits left pending by the previous call
//   (or the header of the first block, when none is open), and with more = 0
//   the end of the open block and the header of the final one.
static_assert(31 + END_OF_BLOCK_NBITS + BLOCK_HEADER_NBITS <= 8 * 6);
// So a call writes at most (9n + 41) / 8 bytes, within the bound. The fuzz
// target checks the tighter n + (n + 31) / 8 (n + (n + 41) / 8 with more = 0)
// call by call, in an area of exactly deflate_encode_room(n).

// A compressing call stores its bits 8 bytes at a time and so uses up to
// this many bytes past what it returns as scratch (the next call or the
// finish writes over them): the last 8-byte store starts at most 3 bytes
// past the returned end (the bytes of a partial 32-bit word go back into the
// queue), and literals written as the scan goes never get ahead of the
// bound, at 9 bits a byte. The room of an encode call of n bytes is
// therefore deflate_encode_room(n).
constexpr int64_t DEFLATE_ENCODE_SCRATCH = 16;
constexpr int64_t deflate_encode_room(int64_t n) { return deflate_encode_bound(n) + DEFLATE_ENCODE_SCRATCH; }

// 31 pending bits, the end-of-block code and an empty final block: 48 bits.
constexpr int64_t DEFLATE_FINISH_BOUND = 6;
static_assert(31 + END_OF_BLOCK_NBITS + BLOCK_HEADER_NBITS + END_OF_BLOCK_NBITS <= 8 * DEFLATE_FINISH_BOUND);

}  // namespace kest
