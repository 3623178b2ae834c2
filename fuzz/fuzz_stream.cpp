// libFuzzer entry: the input chooses the level, the format and the split
// into calls (see check_fuzz_input), the rest is the data.
#include <cstddef>
#include <cstdint>

#include "stream_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_fuzz_input(data, size);
    return 0;
}
