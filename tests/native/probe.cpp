// A test driver for the native encoder: reads commands on stdin, one a line,
// and answers each on one line of stdout.
//
//   tables                        the code and CRC tables, as JSON
//   init FORMAT LEVEL             a fresh stream (0 gzip, 1 zlib, else raw)
//   encode MORE HEX               one encode call; prints "HEX STATE BITS"
//   finish                        the format's finish; prints "HEX STATE BITS"
//   crc32 VALUE LEN HEX [NAME [OFFSET]]
//                                 crc32_update(VALUE, bytes, LEN), or the
//                                 variant NAME of it called directly ("-":
//                                 the function itself), with the bytes at
//                                 OFFSET (0 to 63) from a 64-byte boundary
//   adler32 VALUE LEN HEX [NAME [OFFSET]]
//                                 the same for adler32_update
//   crc32_copy, adler32_copy VALUE LEN HEX [NAME [OFFSET]]
//                                 the same for crc32_copy and adler32_copy,
//                                 which copy the bytes to an area at another
//                                 offset; "copy differs" if the copy is not
//                                 the bytes, or anything around it changed
//   variants FAMILY               the variants built in, best first, each as
//                                 NAME:1 when this CPU runs it, NAME:0 if not
//   chosen FAMILY                 the variant that the run-time choice takes
//   tokens TOKEN...               one final fixed block of the tokens, each
//                                 "lB" (literal B) or "mL,D" (a match)
//   put_bits QUEUE COUNT VALUE N  one put_bits on a record whose queue holds
//                                 QUEUE with COUNT bits pending (hex, decimal);
//                                 prints "HEX QUEUE COUNT"
//   slot WORD...                  match_slot of each 4-byte word (decimal)
//
// Every output area is allocated at exactly the room the Python layer
// reserves, so a sanitizer build catches one byte too far.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arch/cpu.h"
#include "encoder/bit_writer.h"
#include "encoder/code_tables.h"
#include "encoder/deflate.h"
#include "encoder/match_slot.h"
#include "formats/adler32.h"
#include "formats/crc32.h"
#include "formats/format_ops.h"
#include "formats/gzip.h"
#include "formats/output_room.h"
#include "formats/zlib.h"

using namespace kest;

namespace {

std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::string hex(const uint8_t *p, int64_t n) {
    std::string s;
    char b[3];
    for (int64_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

template <typename T, size_t N>
void print_array(const char *name, const T (&a)[N]) {
    std::printf("\"%s\":[", name);
    for (size_t i = 0; i < N; i++) std::printf(i ? ",%lu" : "%lu", (unsigned long)a[i]);
    std::printf("]");
}

template <typename T, size_t N>
void print_array(const char *name, const std::array<T, N> &a) {
    std::printf("\"%s\":[", name);
    for (size_t i = 0; i < N; i++) std::printf(i ? ",%lu" : "%lu", (unsigned long)a[i]);
    std::printf("]");
}

template <typename Fn>
Fn find_variant(const kernel_variant<Fn> *variants, size_t count, const std::string &name) {
    for (size_t i = 0; i < count; i++)
        if (name == variants[i].name) return variants[i].fn;
    return nullptr;
}

template <typename Fn>
void print_variants(const kernel_variant<Fn> *variants, size_t count) {
    for (size_t i = 0; i < count; i++)
        std::printf("%s%s:%d", i ? " " : "", variants[i].name, int(variant_runs_on(variants[i].needs, cpu_features())));
    std::printf("\n");
}

compress_stream stream{};

void report(const compress_stream &s, const uint8_t *out, int64_t n) {
    std::printf("%s %u %u\n", hex(out, n).c_str(), unsigned(s.state), unsigned(s.bit_count));
}

void run_tables(std::istringstream &) {
    std::printf("{");
    print_array("fixed_literal_codes", fixed_literal_codes);
    std::printf(",");
    print_array("length_codes", length_codes);
    std::printf(",");
    static uint32_t distance_codes[32768];
    for (uint32_t i = 0; i < 32768; i++) distance_codes[i] = distance_code_of(i);
    print_array("distance_codes", distance_codes);
    for (int k = 0; k < 4; k++) {
        std::printf(",");
        std::string name = "crc32_table" + std::to_string(k);
        print_array(name.c_str(), crc32_tables[k]);
    }
    std::printf("}\n");
}

void run_init(std::istringstream &in) {
    int format, level;
    in >> format >> level;
    format_init(&stream, level, format);
    std::printf("ok\n");
}

void run_encode(std::istringstream &in) {
    int more;
    std::string h;
    in >> more >> h;
    std::vector<uint8_t> data = h == "-" ? std::vector<uint8_t>() : unhex(h);
    std::vector<uint8_t> out(size_t(encode_room(stream, int64_t(data.size()))));
    int64_t n = format_encode(&stream, out.data(), data.data(), int64_t(data.size()), more);
    report(stream, out.data(), n);
}

void run_finish(std::istringstream &) {
    std::vector<uint8_t> out(FINISH_ROOM);
    int64_t n = format_finish(&stream, out.data());
    report(stream, out.data(), n);
}

// The bytes at the offset asked for (0 to 63 past a 64-byte boundary), in a
// heap area that ends where they end, so that a read past the end is caught.
struct placed_bytes {
    std::unique_ptr<uint8_t, void (*)(void *)> area{nullptr, std::free};
    uint8_t *data = nullptr;

    placed_bytes(const std::string &h, unsigned offset) {
        std::vector<uint8_t> bytes = h == "-" ? std::vector<uint8_t>() : unhex(h);
        offset %= 64;
        void *raw = nullptr;
        if (posix_memalign(&raw, 64, offset + bytes.size() ? offset + bytes.size() : 1) != 0) std::abort();
        area.reset(static_cast<uint8_t *>(raw));
        data = area.get() + offset;
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    }
};

// A checksum command's arguments: the value to start from, the length, the
// bytes in hex, the variant's name ("-": the chosen one) and the bytes'
// offset from a 64-byte boundary.
struct checksum_args {
    unsigned long value = 0;
    long len = 0;
    std::string hex, name = "-";
    unsigned offset = 0;
};

checksum_args read_checksum_args(std::istringstream &in) {
    checksum_args a;
    in >> a.value >> a.len >> a.hex >> a.name >> a.offset;
    return a;
}

template <typename Fn>
void run_checksum(std::istringstream &in, Fn update, const kernel_variant<Fn> *variants, size_t count) {
    checksum_args a = read_checksum_args(in);
    placed_bytes bytes(a.hex, a.offset);
    Fn fn = a.name == "-" ? update : find_variant(variants, count, a.name);
    if (!fn)
        std::printf("unknown variant\n");
    else
        std::printf("%lu\n", (unsigned long)fn(uint32_t(a.value), bytes.data, a.len));
}

template <typename Fn>
void run_copy_checksum(std::istringstream &in, Fn update, const kernel_variant<Fn> *variants, size_t count) {
    checksum_args a = read_checksum_args(in);
    placed_bytes bytes(a.hex, a.offset);
    // The copy goes to an area that ends where it ends (a write past it is
    // caught), at another offset, so that source and copy are aligned
    // differently; the area's bytes before it hold a pattern that must stay.
    size_t n = a.len > 0 ? size_t(a.len) : 0, before = (a.offset * 7 + 13) % 64;
    std::string pattern;
    for (size_t i = 0; i < before + n; i++) pattern += "a5";
    placed_bytes copy(pattern, 0);
    Fn fn = a.name == "-" ? update : find_variant(variants, count, a.name);
    if (!fn) {
        std::printf("unknown variant\n");
        return;
    }
    uint32_t got = fn(uint32_t(a.value), copy.data + before, bytes.data, a.len);
    bool same = (n == 0 || std::memcmp(copy.data + before, bytes.data, n) == 0) &&
                std::all_of(copy.data, copy.data + before, [](uint8_t b) { return b == 0xA5; });
    if (!same)
        std::printf("copy differs\n");
    else
        std::printf("%lu\n", (unsigned long)got);
}

// The checksum families by name, for the commands that take one.
struct family {
    const char *name;
    void (*variants)();
    void (*chosen)();
};

template <typename Fn>
void print_chosen(const kernel_variant<Fn> *variants, size_t count) {
    Fn fn = choose_variant(variants, count, dispatch_features());
    for (size_t i = 0; i < count; i++)
        if (variants[i].fn == fn) std::printf("%s\n", variants[i].name);
}

const family families[] = {
    {"crc32", [] { print_variants(crc32_variants, crc32_variant_count); },
     [] { print_chosen(crc32_variants, crc32_variant_count); }},
    {"adler32", [] { print_variants(adler32_variants, adler32_variant_count); },
     [] { print_chosen(adler32_variants, adler32_variant_count); }},
    {"crc32_copy", [] { print_variants(crc32_copy_variants, crc32_copy_variant_count); },
     [] { print_chosen(crc32_copy_variants, crc32_copy_variant_count); }},
    {"adler32_copy", [] { print_variants(adler32_copy_variants, adler32_copy_variant_count); },
     [] { print_chosen(adler32_copy_variants, adler32_copy_variant_count); }},
};

const family *family_named(std::istringstream &in) {
    std::string what;
    in >> what;
    for (const family &f : families)
        if (what == f.name) return &f;
    return nullptr;
}

void run_variants(std::istringstream &in) {
    if (const family *f = family_named(in))
        f->variants();
    else
        std::printf("unknown family\n");
}

void run_chosen(std::istringstream &in) {
    if (const family *f = family_named(in))
        f->chosen();
    else
        std::printf("unknown family\n");
}

void run_tokens(std::istringstream &in) {
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    std::vector<uint8_t> out(tokens.size() * 5 + 16);
    compress_stream t{};
    t.out_cursor = out.data();
    t.state = STATE_BETWEEN_BLOCKS;
    open_fixed_block(&t, 0);
    for (const std::string &tok : tokens) {
        if (tok[0] == 'l') {
            uint32_t e = fixed_literal_codes[std::stoul(tok.substr(1))];
            put_bits(&t, literal_bits(e), literal_nbits(e));
        } else {
            size_t comma = tok.find(',');
            uint32_t lc = length_codes[std::stoul(tok.substr(1, comma - 1))];
            uint32_t dc = distance_code_of(uint32_t(std::stoul(tok.substr(comma + 1)) - 1));
            put_bits(&t, length_bits(lc), length_nbits(lc));
            put_bits(&t, distance_bits(dc), distance_nbits(dc));
        }
    }
    close_block(&t);
    flush_bits(&t);
    std::printf("%s\n", hex(out.data(), t.out_cursor - out.data()).c_str());
}

void run_put_bits(std::istringstream &in) {
    std::string queue, value;
    uint32_t count, n;
    in >> queue >> count >> value >> n;
    uint8_t out[8] = {};
    compress_stream t{};
    t.bit_queue = std::stoull(queue, nullptr, 16);
    t.bit_count = count;
    t.out_cursor = out;
    put_bits(&t, std::stoull(value, nullptr, 16), n);
    std::printf("%s %llx %u\n", hex(out, t.out_cursor - out).c_str(), (unsigned long long)t.bit_queue, t.bit_count);
}

void run_slot(std::istringstream &in) {
    std::string sep;
    for (unsigned long word; in >> word; sep = " ") std::printf("%s%u", sep.c_str(), match_slot(uint32_t(word)));
    std::printf("\n");
}

const struct {
    const char *name;
    void (*run)(std::istringstream &);
} commands[] = {
    {"tables", run_tables},
    {"init", run_init},
    {"encode", run_encode},
    {"finish", run_finish},
    {"crc32", [](std::istringstream &in) { run_checksum(in, crc32_update, crc32_variants, crc32_variant_count); }},
    {"adler32",
     [](std::istringstream &in) { run_checksum(in, adler32_update, adler32_variants, adler32_variant_count); }},
    {"crc32_copy",
     [](std::istringstream &in) { run_copy_checksum(in, crc32_copy, crc32_copy_variants, crc32_copy_variant_count); }},
    {"adler32_copy",
     [](std::istringstream &in) {
         run_copy_checksum(in, adler32_copy, adler32_copy_variants, adler32_copy_variant_count);
     }},
    {"variants", run_variants},
    {"chosen", run_chosen},
    {"tokens", run_tokens},
    {"put_bits", run_put_bits},
    {"slot", run_slot},
};

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        auto c = std::find_if(std::begin(commands), std::end(commands), [&](const auto &c) { return cmd == c.name; });
        if (c == std::end(commands))
            std::printf("unknown command\n");
        else
            c->run(in);
        std::fflush(stdout);
    }
}
