// The block encoder written as plainly as it can be: one literal or one match
// per step, a match table cleared on the stack of every call, every bit
// through put_bits. It is the yardstick for the fast encoder of
// block_encoder.cpp, which must write the same bytes and leave the same
// pending bits and state after every call. It is built only into the tests
// and the fuzz target, never into the module.
#pragma once

#include <cstdint>

#include "stream.h"

namespace kest {

// deflate_encode with the plain block encoder at level 1.
int64_t reference_deflate_encode(compress_stream *s, uint8_t *out, const uint8_t *in, int64_t len, int more);

}  // namespace kest
