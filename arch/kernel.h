// Variants of one function for different CPU features, and the choice among
// them.
//
// A family lists its variants best first and ends with the portable one,
// which needs nothing and is named "portable". The function everyone calls
// goes through first_call_dispatch: an atomic pointer that starts at a
// first-call routine, which picks the variant, stores it and calls it.
// Threads racing on the first call all pick the same variant, so the race is
// harmless, and every later call costs one relaxed load. Nothing runs at
// load time: the pointer is constant-initialised.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cpu.h"

namespace kest {

template <typename Fn>
struct kernel_variant {
    const char *name;  // short and stable: tests and the fuzz harness name variants by it
    uint32_t needs;    // CPU_* bits
    Fn fn;
};

inline bool variant_runs_on(uint32_t needs, uint32_t features) { return (needs & ~features) == 0; }

// The first variant whose needs `features` meets; the list's last entry needs
// nothing, so there is always one.
template <typename Fn>
Fn choose_variant(const kernel_variant<Fn> *variants, size_t count, uint32_t features) {
    for (size_t i = 0; i + 1 < count; i++)
        if (variant_runs_on(variants[i].needs, features)) return variants[i].fn;
    return variants[count - 1].fn;
}

// The run-time choice of one family: call(args...) runs the variant that
// dispatch_features() allows, chosen on the first call.
template <typename Fn, const kernel_variant<Fn> *Variants, const size_t &Count>
struct first_call_dispatch;

template <typename R, typename... Args, const kernel_variant<R (*)(Args...)> *Variants, const size_t &Count>
struct first_call_dispatch<R (*)(Args...), Variants, Count> {
    using fn = R (*)(Args...);

    static R call(Args... args) { return chosen.load(std::memory_order_relaxed)(args...); }

  private:
    static R first_call(Args... args) {
        fn f = choose_variant(Variants, Count, dispatch_features());
        chosen.store(f, std::memory_order_relaxed);
        return f(args...);
    }
    static inline std::atomic<fn> chosen{first_call};
};

}  // namespace kest
