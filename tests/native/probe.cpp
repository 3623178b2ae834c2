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
//   variants crc32|adler32        the variants built in, best first, each as
//                                 NAME:1 when this CPU runs it, NAME:0 if not
//   chosen crc32|adler32          the variant that the run-time choice takes
//   tokens TOKEN...               one final fixed block of the tokens, each
//                                 "lB" (literal B) or "mL,D" (a match)
//   put_bits QUEUE COUNT VALUE N  one put_bits on a record whose queue holds
//                                 QUEUE with COUNT bits pending (hex, decimal);
//                                 prints "HEX QUEUE COUNT"
//
// Every output area is allocated at exactly the room the Python layer
// reserves, so a sanitizer build catches one byte too far.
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

void report(const compress_stream &s, const uint8_t *out, int64_t n) {
    std::printf("%s %u %u\n", hex(out, n).c_str(), unsigned(s.state), unsigned(s.bit_count));
}

}  // namespace

int main() {
    compress_stream s{};
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "tables") {
            std::printf("{");
            print_array("fixed_literal_codes", fixed_literal_codes);
            std::printf(",");
            print_array("length_codes", length_codes);
            std::printf(",");
            print_array("distance_codes", distance_codes);
            for (int k = 0; k < 4; k++) {
                std::printf(",");
                std::string name = "crc32_table" + std::to_string(k);
                print_array(name.c_str(), crc32_tables[k]);
            }
            std::printf("}\n");
        } else if (cmd == "init") {
            int format, level;
            in >> format >> level;
            format_init(&s, level, format);
            std::printf("ok\n");
        } else if (cmd == "encode") {
            int more;
            std::string h;
            in >> more >> h;
            std::vector<uint8_t> data = h == "-" ? std::vector<uint8_t>() : unhex(h);
            std::vector<uint8_t> out(size_t(encode_room(s, int64_t(data.size()))));
            int64_t n = format_encode(&s, out.data(), data.data(), int64_t(data.size()), more);
            report(s, out.data(), n);
        } else if (cmd == "finish") {
            std::vector<uint8_t> out(FINISH_ROOM);
            int64_t n = format_finish(&s, out.data());
            report(s, out.data(), n);
        } else if (cmd == "crc32" || cmd == "adler32") {
            unsigned long value;
            long len;
            std::string h, name = "-";
            unsigned offset = 0;
            in >> value >> len >> h >> name >> offset;
            std::vector<uint8_t> bytes = h == "-" ? std::vector<uint8_t>() : unhex(h);
            // The bytes at the offset asked for, in a heap area that ends
            // where they end, so that a read past the end is caught.
            offset %= 64;
            void *raw = nullptr;
            if (posix_memalign(&raw, 64, offset + bytes.size() ? offset + bytes.size() : 1) != 0) std::abort();
            std::unique_ptr<uint8_t, void (*)(void *)> area(static_cast<uint8_t *>(raw), std::free);
            uint8_t *data = area.get() + offset;
            if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
            crc32_fn crc = name == "-" ? crc32_update : find_variant(crc32_variants, crc32_variant_count, name);
            adler32_fn adler =
                name == "-" ? adler32_update : find_variant(adler32_variants, adler32_variant_count, name);
            if (cmd == "crc32" ? !crc : !adler)
                std::printf("unknown variant\n");
            else if (cmd == "crc32")
                std::printf("%lu\n", (unsigned long)crc(uint32_t(value), data, int32_t(len)));
            else
                std::printf("%lu\n", (unsigned long)adler(uint32_t(value), data, len));
        } else if (cmd == "chosen") {
            std::string what;
            in >> what;
            if (what == "crc32") {
                crc32_fn fn = choose_variant(crc32_variants, crc32_variant_count, dispatch_features());
                for (size_t i = 0; i < crc32_variant_count; i++)
                    if (crc32_variants[i].fn == fn) std::printf("%s\n", crc32_variants[i].name);
            } else {
                adler32_fn fn = choose_variant(adler32_variants, adler32_variant_count, dispatch_features());
                for (size_t i = 0; i < adler32_variant_count; i++)
                    if (adler32_variants[i].fn == fn) std::printf("%s\n", adler32_variants[i].name);
            }
        } else if (cmd == "variants") {
            std::string what;
            in >> what;
            if (what == "crc32")
                print_variants(crc32_variants, crc32_variant_count);
            else
                print_variants(adler32_variants, adler32_variant_count);
        } else if (cmd == "tokens") {
            std::vector<std::string> tokens;
            for (std::string t; in >> t;) tokens.push_back(t);
            std::vector<uint8_t> out(tokens.size() * 5 + 16);
            compress_stream t{};
            t.out_cursor = out.data();
            open_fixed_block(&t, 1);
            for (const std::string &tok : tokens) {
                if (tok[0] == 'l') {
                    uint32_t e = fixed_literal_codes[std::stoul(tok.substr(1))];
                    put_bits(&t, literal_bits(e), literal_nbits(e));
                } else {
                    size_t comma = tok.find(',');
                    uint32_t lc = length_codes[std::stoul(tok.substr(1, comma - 1))];
                    uint32_t dc = distance_codes[std::stoul(tok.substr(comma + 1)) - 1];
                    put_bits(&t, length_bits(lc), length_nbits(lc));
                    put_bits(&t, distance_bits(dc), distance_nbits(dc));
                }
            }
            close_block(&t);
            flush_bits(&t);
            std::printf("%s\n", hex(out.data(), t.out_cursor - out.data()).c_str());
        } else if (cmd == "put_bits") {
            std::string queue, value;
            uint32_t count, n;
            in >> queue >> count >> value >> n;
            uint8_t out[8] = {};
            compress_stream t{};
            t.bit_queue = std::stoull(queue, nullptr, 16);
            t.bit_count = count;
            t.out_cursor = out;
            put_bits(&t, std::stoull(value, nullptr, 16), n);
            std::printf("%s %llx %u\n", hex(out, t.out_cursor - out).c_str(), (unsigned long long)t.bit_queue,
                        t.bit_count);
        } else {
            std::printf("unknown command\n");
        }
        std::fflush(stdout);
    }
}
