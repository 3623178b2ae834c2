#include "code_tables.h"

namespace kest {

uint32_t distance_codes[32768];

void build_distance_codes() {
    for (uint32_t i = 0; i < 32768; i++) {
        uint32_t code = i, extra = 0;
        if (i >= 4) {
            // i = distance - 1 has its top bit at position extra + 1; the bit
            // below the top picks the even or the odd code of the pair.
            uint32_t top = 31 - uint32_t(__builtin_clz(i));
            extra = top - 1;
            code = 2 * top + ((i >> extra) & 1u);
        }
        // The extra bits sit unreversed directly above the 5 code bits.
        uint32_t bits = ((i & ((1u << extra) - 1)) << 5) | code_tables_detail::reverse_bits(code, 5);
        distance_codes[i] = pack_distance(bits, 5 + extra);
    }
}

}  // namespace kest
