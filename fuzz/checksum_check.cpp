#include "checksum_check.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/cpu.h"
#include "formats/adler32.h"
#include "formats/crc32.h"

using namespace kest;

namespace {

[[noreturn]] void fail(const char *what, const char *variant, size_t len, size_t offset, uint32_t value,
                       uint32_t got, uint32_t want) {
    std::fprintf(stderr, "checksum check failed: %s variant %s, %zu bytes at offset %zu from 0x%08x: 0x%08x, want 0x%08x\n",
                 what, variant, len, offset, value, got, want);
    std::abort();
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One call of every copying variant (Fn: crc32_copy_fn or adler32_copy_fn)
// over the same bytes from the same value: the value must be want, the copy
// the bytes, and nothing written around it. The copy goes to a heap area that
// ends where it ends, at another offset than the bytes.
template <typename Fn>
void compare_copies(const char *what, const kernel_variant<Fn> *variants, size_t count, Fn chosen, const uint8_t *p,
                    size_t n, size_t offset, uint32_t value, uint32_t want) {
    size_t before = (offset * 7 + 13) % 64;
    uint8_t *area = static_cast<uint8_t *>(std::malloc(before + n ? before + n : 1));
    if (!area) std::abort();
    for (size_t i = 0; i <= count; i++) {
        Fn fn = i < count ? variants[i].fn : chosen;
        const char *name = i < count ? variants[i].name : "chosen";
        if (i < count && !variant_runs_on(variants[i].needs, cpu_features())) continue;
        std::memset(area, 0xA5, before + n);
        uint32_t got = fn(value, area + before, p, int64_t(n));
        if (got != want) fail(what, name, n, offset, value, got, want);
        bool kept = true;
        for (size_t j = 0; j < before; j++) kept = kept && area[j] == 0xA5;
        if (!kept || (n && std::memcmp(area + before, p, n) != 0)) fail(what, name, n, offset, value, 0, 1);
    }
    std::free(area);
}

// One call of every variant over the same bytes, from the same value.
void compare(const uint8_t *p, size_t n, size_t offset, uint32_t crc_value, uint32_t adler_value) {
    uint32_t features = cpu_features();
    uint32_t crc_want = crc32_portable(crc_value, p, int32_t(n));
    uint32_t zlib_crc = uint32_t(crc32(crc_value, p, uInt(n)));
    if (crc_want != zlib_crc) fail("crc32", "table (against zlib)", n, offset, crc_value, crc_want, zlib_crc);
    for (size_t i = 0; i < crc32_variant_count; i++) {
        if (!variant_runs_on(crc32_variants[i].needs, features)) continue;
        uint32_t got = crc32_variants[i].fn(crc_value, p, int32_t(n));
        if (got != crc_want) fail("crc32", crc32_variants[i].name, n, offset, crc_value, got, crc_want);
    }
    if (crc32_update(crc_value, p, int32_t(n)) != crc_want) fail("crc32", "chosen", n, offset, crc_value, 0, crc_want);
    compare_copies("crc32_copy (got 0, want 1: the copy differs)", crc32_copy_variants, crc32_copy_variant_count,
                   crc32_copy, p, n, offset, crc_value, crc_want);

    uint32_t adler_want = adler32_portable(adler_value, p, int64_t(n));
    // zlib agrees for values that an Adler-32 can take (both halves reduced).
    if ((adler_value & 0xFFFF) < 65521 && (adler_value >> 16) < 65521) {
        uint32_t zlib_adler = uint32_t(adler32(adler_value, p, uInt(n)));
        if (adler_want != zlib_adler) fail("adler32", "portable (against zlib)", n, offset, adler_value, adler_want, zlib_adler);
    }
    for (size_t i = 0; i < adler32_variant_count; i++) {
        if (!variant_runs_on(adler32_variants[i].needs, features)) continue;
        uint32_t got = adler32_variants[i].fn(adler_value, p, int64_t(n));
        if (got != adler_want) fail("adler32", adler32_variants[i].name, n, offset, adler_value, got, adler_want);
        // A length of zero or less reads nothing.
        uint32_t none = adler32_variants[i].fn(adler_value, p, -int64_t(n));
        if (none != adler32_portable(adler_value, p, 0)) fail("adler32 (negative)", adler32_variants[i].name, n, offset, adler_value, none, 0);
    }
    if (adler32_update(adler_value, p, int64_t(n)) != adler_want) fail("adler32", "chosen", n, offset, adler_value, 0, adler_want);
    compare_copies("adler32_copy (got 0, want 1: the copy differs)", adler32_copy_variants,
                   adler32_copy_variant_count, adler32_copy, p, n, offset, adler_value, adler_want);
}

}  // namespace

// Layout: byte 0, the offset of the data from a 64-byte boundary (low 6
// bits) and whether the Adler-32 value is reduced first (bit 6); bytes 1-4
// and 5-8 the starting CRC-32 and Adler-32 values; byte 9 and on, the data.
// Every prefix of the data up to 300 bytes is checked, then the whole, each
// from the same values.
void check_checksum_input(const uint8_t *data, size_t size) {
    if (size < 9) return;
    size_t offset = data[0] & 63;
    uint32_t crc_value = le32(data + 1);
    uint32_t adler_value = le32(data + 5);
    if (data[0] & 64) adler_value = ((adler_value >> 16) % 65521) << 16 | (adler_value & 0xFFFF) % 65521;
    data += 9;
    size -= 9;
    // The data at the offset asked for, in a heap area that ends where it
    // ends: AddressSanitizer reports any read past it.
    void *raw = nullptr;
    if (posix_memalign(&raw, 64, offset + size ? offset + size : 1) != 0) std::abort();
    uint8_t *p = static_cast<uint8_t *>(raw) + offset;
    if (size) std::memcpy(p, data, size);
    for (size_t n = 0; n < size && n < 300; n++) compare(p, n, offset, crc_value, adler_value);
    compare(p, size, offset, crc_value, adler_value);
    std::free(raw);
}
