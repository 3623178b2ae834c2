// The bound of level 0 in gzip and zlib: how fast a plain copy, the stored
// path of each format, each checksum variant alone and each copying variant
// run on this machine, from C++, with nothing else in the way. Also the
// core's clock (a chain of dependent adds, one a cycle) and the carry-less
// multiplier's latency and rate (chains of dependent products, and many
// independent ones), so that a rate can be put in bytes per cycle and held
// against what the multiplier allows. Every round runs every contender once
// at each size, in an order shuffled afresh; a figure is the median over the
// rounds. The destination sits where a stored block's bytes land in a bytes
// object (off 16-byte alignment) unless the name says "aligned". Build it
// with the module's own flags and run it pinned:
//
//   g++ -std=c++17 -O3 -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti -DNDEBUG -I. -o checksum_bench
//       bench/checksum_bench.cpp encoder/*.cpp formats/*.cpp arch/*.cpp arch/x86/*.cpp
//   taskset -c 3 ./checksum_bench [--rounds 31] [--sizes 65536,1048576] [--span BYTES]
//
// With --span, each call's input is the next piece of a buffer of that many
// bytes (say 64 MiB, beyond the last-level cache), so that it comes from
// memory, as it does for a large file; without it every call reads the same
// bytes, hot in the cache.
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/cpu.h"
#include "formats/adler32.h"
#include "formats/crc32.h"
#include "formats/format_ops.h"

using namespace kest;

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per cycle: 2^24 iterations of 16 dependent adds (the loop's own
// counter and branch run beside the chain).
__attribute__((noinline)) double cycle_seconds() {
    std::vector<double> t;
    for (int r = 0; r < 9; r++) {
        uint64_t x = 1, n = 1 << 24;
        double a = now();
        for (uint64_t i = 0; i < n; i++)
            asm volatile(
                "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
                "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
                "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
                "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0"
                : "+r"(x));
        t.push_back((now() - a) / double(n * 16));
    }
    return median(t);
}

// Cycles per carry-less product: CHAINS independent chains, each product
// feeding the next of its chain, so one chain gives the latency and many the
// rate. W is 128 (PCLMULQDQ) or 256 (VPCLMULQDQ); each 256-bit instruction
// is two products.
template <int W, int CHAINS>
__attribute__((target("vpclmulqdq,avx2,pclmul"), noinline)) double clmul_cycles(double cycle) {
    constexpr int64_t N = 1 << 20;
    std::vector<double> t;
    for (int r = 0; r < 9; r++) {
        double a = now();
        if (W == 128) {
            __m128i x[CHAINS], k = _mm_set_epi64x(0x1234567, 0x7654321);
            for (int j = 0; j < CHAINS; j++) x[j] = _mm_set1_epi32(j + 1);
            for (int64_t i = 0; i < N; i++)
                for (int j = 0; j < CHAINS; j++) {
                    x[j] = _mm_clmulepi64_si128(x[j], k, 0x00);
                    asm volatile("" : "+x"(x[j]));
                }
            for (int j = 0; j < CHAINS; j++) asm volatile("" ::"x"(x[j]));
        } else {
            __m256i x[CHAINS], k = _mm256_set_epi64x(1, 0x1234567, 3, 0x7654321);
            for (int j = 0; j < CHAINS; j++) x[j] = _mm256_set1_epi32(j + 1);
            for (int64_t i = 0; i < N; i++)
                for (int j = 0; j < CHAINS; j++) {
                    x[j] = _mm256_clmulepi64_epi128(x[j], k, 0x00);
                    asm volatile("" : "+x"(x[j]));
                }
            for (int j = 0; j < CHAINS; j++) asm volatile("" ::"x"(x[j]));
        }
        t.push_back((now() - a) / cycle / double(N * CHAINS));
    }
    return median(t);
}

// The carry-less products that folding n bytes takes and nothing else: two
// 64-bit products per 16 bytes, two to a VPCLMULQDQ on 256 bits, in eight
// independent chains with no loads. The multiplier's bound on any folding
// CRC-32 of n bytes.
__attribute__((target("vpclmulqdq,avx2,pclmul"), noinline)) uint32_t clmul_only(int64_t n) {
    const __m256i k = _mm256_set_epi64x(1, 0x1234567, 3, 0x7654321);
    __m256i a = _mm256_set1_epi32(1), b = _mm256_set1_epi32(2), c = _mm256_set1_epi32(3), d = _mm256_set1_epi32(4);
    __m256i e = _mm256_set1_epi32(5), f = _mm256_set1_epi32(6), g = _mm256_set1_epi32(7), h = _mm256_set1_epi32(8);
    for (int64_t i = 0; i < n; i += 128) {
        a = _mm256_clmulepi64_epi128(a, k, 0x00);
        b = _mm256_clmulepi64_epi128(b, k, 0x00);
        c = _mm256_clmulepi64_epi128(c, k, 0x00);
        d = _mm256_clmulepi64_epi128(d, k, 0x00);
        e = _mm256_clmulepi64_epi128(e, k, 0x00);
        f = _mm256_clmulepi64_epi128(f, k, 0x00);
        g = _mm256_clmulepi64_epi128(g, k, 0x00);
        h = _mm256_clmulepi64_epi128(h, k, 0x00);
        asm volatile("" : "+x"(a), "+x"(b), "+x"(c), "+x"(d), "+x"(e), "+x"(f), "+x"(g), "+x"(h));
    }
    __m256i x = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)),
                                 _mm256_xor_si256(_mm256_xor_si256(e, f), _mm256_xor_si256(g, h)));
    return uint32_t(_mm256_extract_epi32(x, 0));
}

struct contender {
    std::string name;
    std::function<uint32_t(uint8_t *dst, const uint8_t *src, int64_t len)> run;
};

uint32_t sink;

}  // namespace

int main(int argc, char **argv) {
    int rounds = 31;
    std::vector<int64_t> sizes = {65536, 1048576};
    int64_t span = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--span" && i + 1 < argc) {
            span = std::atoll(argv[++i]);
        } else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (char *p = argv[++i]; *p;) {
                sizes.push_back(std::strtoll(p, &p, 10));
                if (*p == ',') p++;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--sizes A,B,...] [--span BYTES]\n", argv[0]);
            return 2;
        }
    }
    const double cycle = cycle_seconds();
    std::printf("clock %.3f GHz (dependent adds)\n", 1e-9 / cycle);
    if ((cpu_features() & (CPU_VPCLMUL | CPU_AVX2 | CPU_PCLMUL)) == (CPU_VPCLMUL | CPU_AVX2 | CPU_PCLMUL)) {
        std::printf("PCLMULQDQ xmm: latency %.2f cycles; cycles per instruction with 4/8/16 chains %.2f %.2f %.2f\n",
                    clmul_cycles<128, 1>(cycle), clmul_cycles<128, 4>(cycle), clmul_cycles<128, 8>(cycle),
                    clmul_cycles<128, 16>(cycle));
        std::printf("VPCLMULQDQ ymm: latency %.2f cycles; cycles per instruction with 4/8/16 chains %.2f %.2f %.2f\n",
                    clmul_cycles<256, 1>(cycle), clmul_cycles<256, 4>(cycle), clmul_cycles<256, 8>(cycle),
                    clmul_cycles<256, 16>(cycle));
    }

    std::vector<contender> cs;
    cs.push_back({"memcpy", [](uint8_t *d, const uint8_t *s, int64_t n) {
                      std::memcpy(d, s, size_t(n));
                      return uint32_t(d[0]);
                  }});
    cs.push_back({"memcpy aligned", [](uint8_t *d, const uint8_t *s, int64_t n) {
                      std::memcpy(d - 5, s, size_t(n));  // d is 5 past a 64-byte boundary
                      return uint32_t(d[0]);
                  }});
    // One stream per contender, one call per chunk (the Python benchmark's
    // pattern): the stored blocks with their framing, the header once.
    static compress_stream streams[3];
    const int formats[3] = {KEST_FMT_DEFLATE, KEST_FMT_GZIP, KEST_FMT_ZLIB};
    const char *format_names[3] = {"level 0 raw", "level 0 gzip", "level 0 zlib"};
    for (int f = 0; f < 3; f++) {
        format_init(&streams[f], 0, formats[f]);
        compress_stream *s = &streams[f];
        cs.push_back({format_names[f], [s](uint8_t *d, const uint8_t *src, int64_t n) {
                          return uint32_t(format_encode(s, d - 5, src, n, 1));
                      }});
    }
    if (variant_runs_on(CPU_VPCLMUL | CPU_AVX2 | CPU_PCLMUL, cpu_features()))
        cs.push_back({"the products alone (bound)", [](uint8_t *, const uint8_t *, int64_t n) { return clmul_only(n); }});
    for (size_t v = 0; v < crc32_variant_count; v++) {
        if (!variant_runs_on(crc32_variants[v].needs, cpu_features())) continue;
        crc32_fn fn = crc32_variants[v].fn;
        cs.push_back({std::string("crc32 ") + crc32_variants[v].name,
                      [fn](uint8_t *, const uint8_t *s, int64_t n) { return fn(0, s, int32_t(n)); }});
    }
    for (size_t v = 0; v < adler32_variant_count; v++) {
        if (!variant_runs_on(adler32_variants[v].needs, cpu_features())) continue;
        adler32_fn fn = adler32_variants[v].fn;
        cs.push_back({std::string("adler32 ") + adler32_variants[v].name,
                      [fn](uint8_t *, const uint8_t *s, int64_t n) { return fn(1, s, n); }});
    }
    for (size_t v = 0; v < crc32_copy_variant_count; v++) {
        if (!variant_runs_on(crc32_copy_variants[v].needs, cpu_features())) continue;
        crc32_copy_fn fn = crc32_copy_variants[v].fn;
        cs.push_back({std::string("crc32_copy ") + crc32_copy_variants[v].name,
                      [fn](uint8_t *d, const uint8_t *s, int64_t n) { return fn(0, d, s, n); }});
        cs.push_back({std::string("crc32_copy aligned ") + crc32_copy_variants[v].name,
                      [fn](uint8_t *d, const uint8_t *s, int64_t n) { return fn(0, d - 5, s, n); }});
    }
    for (size_t v = 0; v < adler32_copy_variant_count; v++) {
        if (!variant_runs_on(adler32_copy_variants[v].needs, cpu_features())) continue;
        adler32_copy_fn fn = adler32_copy_variants[v].fn;
        cs.push_back({std::string("adler32_copy ") + adler32_copy_variants[v].name,
                      [fn](uint8_t *d, const uint8_t *s, int64_t n) { return fn(1, d, s, n); }});
    }

    std::mt19937_64 rng(1);
    std::printf("%-30s", "GB/s (cycles per byte)");
    for (int64_t size : sizes) std::printf("  %18lld", (long long)size);
    std::printf("\n");
    std::vector<std::vector<std::vector<double>>> t(sizes.size(), std::vector<std::vector<double>>(cs.size()));
    std::vector<std::vector<uint8_t>> srcs, dsts;
    for (int64_t size : sizes) {
        std::vector<uint8_t> src(size_t(std::max(size, span)) + 64), dst(size_t(size) + 4096);
        for (auto &b : src) b = uint8_t(rng());
        srcs.push_back(src);
        dsts.push_back(dst);
    }
    for (int r = 0; r < rounds; r++)
        for (size_t z = 0; z < sizes.size(); z++) {
            const int64_t size = sizes[z];
            // Every run moves about 32 MiB, in calls of one chunk each.
            const int64_t reps = std::max<int64_t>(1, (int64_t(32) << 20) / size);
            const uint8_t *src0 = reinterpret_cast<const uint8_t *>(
                (reinterpret_cast<uintptr_t>(srcs[z].data()) + 63) & ~uintptr_t(63));
            // A format's output starts 64-byte aligned (a bytes object's data
            // is 16-byte aligned), so a raw stored block's bytes land 5 past
            // the boundary (dst), zlib's 7 and gzip's 15.
            uint8_t *dst = reinterpret_cast<uint8_t *>(
                ((reinterpret_cast<uintptr_t>(dsts[z].data()) + 63) & ~uintptr_t(63)) + 64 + 5);
            std::vector<size_t> order(cs.size());
            for (size_t i = 0; i < order.size(); i++) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            const int64_t pieces = std::max<int64_t>(1, span / size);
            for (size_t i : order) {
                double a = now();
                for (int64_t k = 0; k < reps; k++) sink += cs[i].run(dst, src0 + (k % pieces) * size, size);
                t[z][i].push_back((now() - a) / double(reps * size));
            }
        }
    for (size_t i = 0; i < cs.size(); i++) {
        std::printf("%-30s", cs[i].name.c_str());
        for (size_t z = 0; z < sizes.size(); z++) {
            double spb = median(t[z][i]);
            std::printf("  %8.2f (%6.3f)", 1e-9 / spb, spb / cycle);
        }
        std::printf("\n");
    }
    return sink == 0xFFFFFFFFu ? 1 : 0;
}
