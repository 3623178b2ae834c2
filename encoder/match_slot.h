// Where the match table keeps a 4-byte word: the table's size and the hash
// that picks the slot. Both block encoders use it, and the tests' model of
// the parse is checked against it.
#pragma once

#include <cstdint>

namespace kest {

constexpr uint32_t MATCH_SLOT_BITS = 13;
constexpr uint32_t MATCH_SLOTS = 1u << MATCH_SLOT_BITS;

// The top MATCH_SLOT_BITS bits of the word times an odd constant, modulo
// 2^32: one multiply and one shift, and every byte of the word reaches them.
constexpr uint32_t match_slot(uint32_t word) { return (word * 0x8003Fu) >> (32 - MATCH_SLOT_BITS); }

}  // namespace kest
