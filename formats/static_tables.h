// The load-time initialisation of every table the module computes.
#pragma once

namespace kest {

// Builds crc32_tables, then distance_codes. Runs once, as a load-time
// constructor of the shared object, before any stream can exist; nothing
// writes either table afterwards.
void init_static_tables();

}  // namespace kest
