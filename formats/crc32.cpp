/*
 * Computes CRC-32 four bytes at a time by table lookup, and offers folding kernels for longer
 * inputs where they are built in. The lookups read crc32_tables, so build_crc32_tables has to run
 * before the first checksum. Inputs under 64 bytes go straight to the table code; longer ones pass
 * through a dispatcher over the variant arrays, whose folding entries leave their tail to the
 * tables. The copying functions take the same route while filling dst.
 */
#include "crc32.h"

#include <cstring>

#include "arch/x86/kernels.h"
#include "encoder/byte_order.h"

namespace kest {

uint32_t crc32_tables[4][256];

void build_crc32_tables() {
    for (uint32_t i = 0; i < 256; i++) {
        // The index is flipped because the finished value is the complement of the CRC register,
        // and the top byte below because c >> 8 shifts in zeros where the complement needs ones.
        // Entry 0 becomes 0xD202EF8D, the CRC-32 of a single zero byte.
        uint32_t v = i ^ 0xFF;
        for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        crc32_tables[0][i] = v ^ 0xFF000000u;
    }
    for (int k = 1; k < 4; k++)
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t t = crc32_tables[k - 1][i];
            // Cancels row 0's inversions, so t advances by one plain zero byte. Its 0xFF000000
            // moves down to 0x00FF0000, 0x0000FF00 and 0x000000FF in rows 1 to 3; one entry from
            // each row then supplies the whole inversion.
            crc32_tables[k][i] = (t >> 8) ^ crc32_tables[0][(t & 0xFF) ^ 0xFF] ^ 0xFF000000u;
        }
}

namespace {

inline uint32_t byte_step(uint32_t c, uint8_t b) { return crc32_tables[0][(c ^ b) & 0xFF] ^ (c >> 8); }

// Four byte steps at once: each table carries one byte position of the word.
inline uint32_t word_step(uint32_t c, const uint8_t *p) {
    c ^= load_le32(p);
    // The low byte comes first in memory and has three more bytes to pass through, hence row 3.
    return crc32_tables[3][c & 0xFF] ^ crc32_tables[2][(c >> 8) & 0xFF] ^ crc32_tables[1][(c >> 16) & 0xFF] ^
           crc32_tables[0][c >> 24];
}

}  // namespace

uint32_t crc32_portable(uint32_t crc, const uint8_t *data, int32_t len) {
    if (len <= 0) return crc;
    uint32_t left = uint32_t(len);
    for (; left >= 16; left -= 16, data += 16) {
        crc = word_step(crc, data);
        crc = word_step(crc, data + 4);
        crc = word_step(crc, data + 8);
        crc = word_step(crc, data + 12);
    }
    for (; left >= 4; left -= 4, data += 4) crc = word_step(crc, data);
    for (; left > 0; left--) crc = byte_step(crc, *data++);
    return crc;
}

uint32_t crc32_copy_portable(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len) {
    if (len <= 0) return crc;
    std::memcpy(dst, src, size_t(len));
    return crc32_portable(crc, src, int32_t(len));
}

namespace {

// Below this the table code is as fast as any set-up of vector registers.
constexpr int32_t CRC32_SHORT = 64;

#if KEST_X86_KERNELS
// Whole 16-byte blocks by a folding kernel, the rest by the tables.
template <uint32_t (*FOLD)(uint32_t, const uint8_t *, int64_t)>
uint32_t crc32_folding(uint32_t crc, const uint8_t *data, int32_t len) {
    if (len >= CRC32_FOLD_MIN) {
        // Rounds down to a multiple of 16: of 100 bytes the kernel takes 96, and the tables
        // continue from its value over the last 4.
        int32_t blocks = len & ~15;
        crc = FOLD(crc, data, blocks);
        data += blocks;
        len -= blocks;
    }
    return crc32_portable(crc, data, len);
}

template <uint32_t (*FOLD)(uint32_t, uint8_t *, const uint8_t *, int64_t)>
uint32_t crc32_copy_folding(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len) {
    if (len >= CRC32_FOLD_MIN) {
        int64_t blocks = len & ~int64_t(15);
        crc = FOLD(crc, dst, src, blocks);
        dst += blocks;
        src += blocks;
        len -= blocks;
    }
    return crc32_copy_portable(crc, dst, src, len);
}
#endif

}  // namespace

const kernel_variant<crc32_fn> crc32_variants[] = {
#if KEST_X86_KERNELS
    {"vpclmul", CPU_VPCLMUL | CPU_AVX2 | CPU_PCLMUL | CPU_SSE41, crc32_folding<crc32_fold_vpclmul>},
    {"pclmul", CPU_PCLMUL | CPU_SSE41, crc32_folding<crc32_fold_pclmul>},
#endif
    {"portable", 0, crc32_portable},
};
const size_t crc32_variant_count = sizeof crc32_variants / sizeof crc32_variants[0];

const kernel_variant<crc32_copy_fn> crc32_copy_variants[] = {
#if KEST_X86_KERNELS
    {"vpclmul", CPU_VPCLMUL | CPU_AVX2 | CPU_PCLMUL | CPU_SSE41, crc32_copy_folding<crc32_copy_fold_vpclmul>},
    {"pclmul", CPU_PCLMUL | CPU_SSE41, crc32_copy_folding<crc32_copy_fold_pclmul>},
#endif
    {"portable", 0, crc32_copy_portable},
};
const size_t crc32_copy_variant_count = sizeof crc32_copy_variants / sizeof crc32_copy_variants[0];

namespace {
using crc32_dispatch = first_call_dispatch<crc32_fn, crc32_variants, crc32_variant_count>;
using crc32_copy_dispatch = first_call_dispatch<crc32_copy_fn, crc32_copy_variants, crc32_copy_variant_count>;
}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t *data, int32_t len) {
    // The signed comparison also sends zero and negative lengths to the table code, which returns
    // crc unchanged.
    if (len < CRC32_SHORT) return crc32_portable(crc, data, len);
    return crc32_dispatch::call(crc, data, len);
}

uint32_t crc32_copy(uint32_t crc, uint8_t *dst, const uint8_t *src, int64_t len) {
    if (len < CRC32_SHORT) return crc32_copy_portable(crc, dst, src, len);
    return crc32_copy_dispatch::call(crc, dst, src, len);
}

}  // namespace kest
