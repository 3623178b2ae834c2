#include "static_tables.h"

#include "crc32.h"
#include "encoder/code_tables.h"

namespace kest {
namespace {

// The dynamic loader runs this once when the shared object is loaded, before
// the interpreter can reach any other code of the module. The object file
// holds nothing else that a caller refers to, so every program linked from
// the library has to take it whole (see CMakeLists.txt).
__attribute__((constructor)) void run_init_static_tables() { init_static_tables(); }

}  // namespace

void init_static_tables() {
    build_crc32_tables();
    build_distance_codes();
}

}  // namespace kest
