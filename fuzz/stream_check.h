// Runs one stream through the encoder the way the Python layer drives it and
// checks everything that can be checked from outside.
//
// The encoder trusts its caller for output room and calling order, so every
// output area here is a heap allocation of exactly the room the Python layer
// reserves, and every chunk of input is a heap copy of exactly its length:
// under AddressSanitizer one byte written or read too far is a report, not a
// silent overwrite of a neighbour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct stream_plan {
    int level = 1;                 // only the low bit counts
    int format = 2;                // 0 gzip, 1 zlib, 2 or 3 raw deflate
    bool last_call_ends = false;   // raw deflate: the last encode call passes more = 0
    uint8_t fill = 0;              // what each output area holds before its call
    std::vector<size_t> calls;     // bytes of each encode call; they add up to the input
};

// Aborts with a message on the first failed check.
void check_stream(const stream_plan &plan, const uint8_t *in, size_t len);

// The fuzzer's input: a plan header, then the data (layout in fuzz/README.md).
void check_fuzz_input(const uint8_t *data, size_t size);
