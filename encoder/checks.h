// Invariant checks for sanitizer and fuzz builds. KEST_CHECKS is defined only
// there, so the checks cost nothing in the module as shipped; where they are
// on, a broken invariant aborts with its place instead of quietly writing
// wrong bits.
#pragma once

#ifdef KEST_CHECKS
#include <cstdio>
#include <cstdlib>

#define KEST_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)
#else
#define KEST_CHECK(cond) ((void)0)
#endif
