// The load-time initialisation of every table the module computes.
#include "crc32.h"

namespace kest {
namespace {

// Builds crc32_tables. The dynamic loader runs this once when the shared
// object is loaded, before the interpreter can reach any other code of the
// module, so no stream can exist yet and nothing writes the table
// afterwards. The object file holds nothing else that a caller refers to,
// so every program linked from the library has to take it whole (see
// CMakeLists.txt). The encoder's code tables are constants, computed as it
// is compiled.
__attribute__((constructor)) void init_static_tables() { build_crc32_tables(); }

}  // namespace
}  // namespace kest
