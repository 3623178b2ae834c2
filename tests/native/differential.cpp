// The fast level-1 encoder against the plain one of
// encoder/reference_block_encoder.cpp, call by call: the bytes written, the
// pending bits and the state must agree after every call and after the
// finish.
//
//   differential [--quick] [FILE]...
//
// Without files it runs generated inputs: every kind of data that steers the
// parse somewhere else (runs around the 51 high bytes at which a run is
// stored, repeats at the distances where the cost test and the window change
// their minds, near-worst-case expansion), split into calls of every size
// from 0 bytes on, and a long series of tiny calls on one thread that goes
// past the point where the thread's table renumbers its positions. Each FILE
// is cut into calls of 1 KiB, 4 KiB, 64 KiB, 1 MiB, the whole file and a
// random split. Every output area is exactly the room the caller reserves,
// followed by a guard that must stay untouched.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/deflate.h"
#include "encoder/encode_bound.h"
#include "encoder/reference_block_encoder.h"
#include "encoder/stream.h"

using namespace kest;

namespace {

uint64_t rng_state = 0x9E3779B97F4A7C15ull;

uint64_t next() {
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

size_t below(size_t n) { return n ? size_t(next() % n) : 0; }

[[noreturn]] void fail(const std::string &what, const std::string &where) {
    std::fprintf(stderr, "differential: %s (%s)\n", what.c_str(), where.c_str());
    std::exit(1);
}

constexpr size_t GUARD = 64;

long long calls_checked = 0;

// One stream through both encoders. Compares after each call and after the
// finish.
void compare(const uint8_t *data, const std::vector<size_t> &sizes, bool last_ends, const std::string &name) {
    compress_stream fast, plain;
    std::memset(&fast, 0x5A, sizeof fast);
    deflate_init(&fast, 1);
    plain = fast;
    std::vector<uint8_t> a, b;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        size_t n = sizes[i];
        int more = last_ends && i + 1 == sizes.size() ? 0 : 1;
        size_t room = size_t(deflate_encode_room(int64_t(n)));
        a.assign(room + GUARD, 0xEE);
        b.assign(room + GUARD, 0xEE);
        // Heap copies of exactly the call's bytes, so that a read past the
        // input is a sanitizer report.
        std::vector<uint8_t> in(data + at, data + at + n);
        const uint8_t *src = n ? in.data() : data + at;
        int64_t wa = deflate_encode(&fast, a.data(), src, int64_t(n), more);
        int64_t wb = reference_deflate_encode(&plain, b.data(), src, int64_t(n), more);
        std::string where = name + ", call " + std::to_string(i) + " of " + std::to_string(n) + " bytes at " +
                            std::to_string(at);
        for (size_t g = room; g < room + GUARD; g++)
            if (a[g] != 0xEE) fail("wrote past the room of " + std::to_string(room) + " bytes", where);
        if (wa != wb) fail("wrote " + std::to_string(wa) + " bytes, plain " + std::to_string(wb), where);
        if (std::memcmp(a.data(), b.data(), size_t(wa)) != 0) fail("wrote other bytes", where);
        if (fast.bit_queue != plain.bit_queue || fast.bit_count != plain.bit_count)
            fail("other pending bits", where);
        if (fast.state != plain.state) fail("other state", where);
        if (fast.input_size != plain.input_size) fail("other input size", where);
        at += n;
        calls_checked++;
    }
    a.assign(DEFLATE_FINISH_BOUND, 0);
    b.assign(DEFLATE_FINISH_BOUND, 0);
    int64_t wa = deflate_finish(&fast, a.data());
    int64_t wb = deflate_finish(&plain, b.data());
    if (wa != wb || std::memcmp(a.data(), b.data(), size_t(wa)) != 0) fail("finished otherwise", name);
}

std::vector<size_t> uniform(size_t len, size_t chunk) {
    std::vector<size_t> v;
    while (len > chunk) {
        v.push_back(chunk);
        len -= chunk;
    }
    v.push_back(len);
    return v;
}

std::vector<size_t> random_split(size_t len) {
    static const size_t small[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 60, 258, 700, 4096};
    std::vector<size_t> v;
    while (len) {
        size_t n = next() & 1 ? small[below(sizeof small / sizeof *small)] : 1 + below(70000);
        n = n < len ? n : len;
        v.push_back(n);
        len -= n;
    }
    return v;
}

void compare_splits(const std::vector<uint8_t> &d, const std::string &name, bool every_size) {
    const uint8_t *p = d.data();
    compare(p, {d.size()}, false, name + " whole");
    compare(p, {d.size()}, true, name + " whole, last");
    compare(p, random_split(d.size()), next() & 1, name + " random split");
    if (every_size)
        for (size_t chunk : {size_t(1) << 10, size_t(1) << 12, size_t(1) << 16, size_t(1) << 20})
            if (chunk < d.size()) compare(p, uniform(d.size(), chunk), false, name + " " + std::to_string(chunk));
}

// Appends a copy of length n from distance dist back (or fresh bytes when
// there is not that much behind).
void copy(std::vector<uint8_t> &d, size_t dist, size_t n) {
    for (size_t k = 0; k < n; k++) d.push_back(d.size() >= dist ? d[d.size() - dist] : uint8_t(next()));
}

void fill_from(std::vector<uint8_t> &d, const std::vector<uint8_t> &alphabet, size_t n) {
    for (size_t k = 0; k < n; k++) d.push_back(alphabet[below(alphabet.size())]);
}

std::vector<uint8_t> range(int lo, int hi) {
    std::vector<uint8_t> v;
    for (int c = lo; c < hi; c++) v.push_back(uint8_t(c));
    return v;
}

std::vector<uint8_t> generated(int kind, size_t n) {
    std::vector<uint8_t> d;
    switch (kind) {
    case 0:  // one byte value throughout: zeros, 0xFF, a high byte
        d.assign(n, uint8_t(next() % 3 == 0 ? 0 : next() % 2 ? 0xFF : 0x90));
        break;
    case 1:  // random bytes
        fill_from(d, range(0, 256), n);
        break;
    case 2:  // a small alphabet, low, high or mixed
        while (d.size() < n) {
            static const std::vector<std::vector<uint8_t>> alphabets = {
                {'a', 'b'}, {0xFF, 0xFE}, range(140, 150), range(144, 256), {'a', 'b', 'c', 0xC8, 0xC9}, {0, 0xFF}};
            fill_from(d, alphabets[below(alphabets.size())], 1 + below(80));
        }
        break;
    case 3:  // runs of high bytes around the storing threshold, broken by short copies
        while (d.size() < n) {
            fill_from(d, range(144, 256), 44 + below(16));
            copy(d, 1 + below(d.size() < 300 ? d.size() + 1 : 300), 4 + below(5));
            if (next() % 4 == 0) fill_from(d, range(0, 144), below(4));
        }
        break;
    case 4:  // 4- to 6-byte repeats where distance and cost decide
        while (d.size() < n) {
            static const size_t dists[] = {8191, 8192, 8193, 8194, 16383, 16384, 16385, 16386, 32766, 32767, 32768, 32769, 32770};
            fill_from(d, next() & 1 ? range(0, 144) : range(0, 256), 1 + below(40));
            copy(d, dists[below(sizeof dists / sizeof *dists)], 4 + below(3));
            if (next() % 3 == 0) fill_from(d, range(144, 256), below(4));
        }
        break;
    case 5:  // the most expanding pattern: 51 high bytes, then a 4-byte match
        while (d.size() < n) {
            fill_from(d, range(144, 256), 51 + below(2));
            copy(d, 55 + below(3), 4);
        }
        break;
    default:  // text-like: pieces of every length copied from everywhere earlier
        fill_from(d, range('a', 'z' + 1), 16);
        while (d.size() < n) {
            if (next() % 2)
                copy(d, 1 + below(d.size()), 1 + below(300));
            else
                fill_from(d, next() % 5 ? range(' ', 127) : range(0, 256), 1 + below(20));
        }
        break;
    }
    d.resize(n);
    return d;
}

std::vector<uint8_t> read_file(const char *path) {
    std::vector<uint8_t> v;
    FILE *f = std::fopen(path, "rb");
    if (!f) fail("cannot read", path);
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false;
    int files = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
            continue;
        }
        std::vector<uint8_t> d = read_file(argv[i]);
        compare_splits(d, argv[i], true);
        files++;
    }
    if (files) {
        std::printf("%d files, %lld calls agree\n", files, calls_checked);
        return 0;
    }

    static const size_t sizes[] = {0, 1, 3, 4, 5, 8, 9, 17, 55, 60, 258, 300, 1000, 4096, 40000, 70000, 140000};
    int rounds = quick ? 2 : 8;
    for (int r = 0; r < rounds; r++)
        for (int kind = 0; kind < 7; kind++)
            for (size_t n : sizes) {
                std::vector<uint8_t> d = generated(kind, n);
                compare_splits(d, "kind " + std::to_string(kind) + ", " + std::to_string(n) + " bytes", n <= 70000);
            }

    // Tiny calls, one after the other on one thread, until the positions the
    // thread's table hands out have wrapped around 2^32 at least once. Calls
    // of 4 to 8 bytes are searched, and each moves the numbering on by more
    // than 32 KiB.
    std::vector<uint8_t> d = generated(6, 1 << 20);
    std::vector<size_t> tiny;
    size_t total = 0;
    for (size_t k = 0; k < 140000; k++) {
        size_t n = 4 + below(5);
        if (total + n > d.size()) break;
        tiny.push_back(n);
        total += n;
    }
    d.resize(total);
    compare(d.data(), tiny, false, "tiny calls");
    std::printf("%lld calls agree\n", calls_checked);
    return 0;
}
