#include "code_tables.h"

#include "../formats/crc32.h"

uint32_t distance_codes[32768];

namespace {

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
        distance_codes[i] = ((i & ((1u << extra) - 1)) << 10) |
                            (code_tables_detail::reverse_bits(code, 5) << 5) | (5 + extra);
    }
}

// The dynamic loader runs this once when the shared object is loaded, before
// the interpreter can reach any other code of the module.
__attribute__((constructor)) void run_init_static_tables() { init_static_tables(); }

}  // namespace

void init_static_tables() {
    build_crc32_tables();
    build_distance_codes();
}
