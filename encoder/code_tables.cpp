/*
 * Tabulates distance_code_of for all 32768 distances, indexed by distance - 1.
 */
#include "code_tables.h"

namespace kest {

uint32_t distance_codes[32768];

void build_distance_codes() {
    for (uint32_t i = 0; i < 32768; i++) distance_codes[i] = distance_code_of(i);
}

}  // namespace kest
