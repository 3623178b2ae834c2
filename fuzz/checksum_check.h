// Every checksum variant this CPU runs against the portable code and zlib,
// on one input (layout in fuzz/README.md). Aborts on the first difference.
#pragma once

#include <cstddef>
#include <cstdint>

void check_checksum_input(const uint8_t *data, size_t size);
