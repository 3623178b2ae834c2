// libFuzzer entry: every CRC-32 and Adler-32 variant this CPU runs against
// the portable code and zlib (see check_checksum_input).
#include <cstddef>
#include <cstdint>

#include "checksum_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_checksum_input(data, size);
    return 0;
}
