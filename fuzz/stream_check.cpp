#include "stream_check.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoder/deflate.h"
#include "encoder/encode_bound.h"
#include "encoder/reference_block_encoder.h"
#include "encoder/stream.h"
#include "formats/format_ops.h"
#include "formats/gzip.h"
#include "formats/output_room.h"
#include "formats/zlib.h"

using namespace kest;

namespace {

[[noreturn]] void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("stream check failed: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

#define CHECK(cond, ...)                 \
    do {                                 \
        if (!(cond)) fail(__VA_ARGS__);  \
    } while (0)

bool is_raw(int format) { return format != KEST_FMT_GZIP && format != KEST_FMT_ZLIB; }

int64_t header_size(int format) {
    if (format == KEST_FMT_GZIP) return GZIP_HEADER_SIZE;
    if (format == KEST_FMT_ZLIB) return ZLIB_HEADER_SIZE;
    return 0;
}

int64_t trailer_size(int format) {
    if (format == KEST_FMT_GZIP) return 8;
    if (format == KEST_FMT_ZLIB) return 4;
    return 0;
}

// The record's own invariants, which hold after every call.
void check_record(const compress_stream &s, const char *after, size_t call) {
    CHECK(s.bit_count <= 31, "after %s %zu: bit_count %u", after, call, s.bit_count);
    CHECK((s.bit_queue >> s.bit_count) == 0, "after %s %zu: bits above bit_count %u in queue %016llx", after, call,
          s.bit_count, (unsigned long long)s.bit_queue);
    // Bits wait only inside an open fixed-Huffman block: every other state
    // is reached from an empty queue or through a flush to the byte boundary.
    CHECK(s.bit_count == 0 || s.state == STATE_IN_FIXED || s.state == STATE_IN_LAST_FIXED,
          "after %s %zu: %u bits pending in state %u", after, call, s.bit_count, unsigned(s.state));
}

// An area of exactly n bytes, so that AddressSanitizer reports the first
// byte beyond it. Freed by the caller.
uint8_t *area(int64_t n, uint8_t fill) {
    uint8_t *p = static_cast<uint8_t *>(std::malloc(size_t(n)));
    CHECK(p != nullptr || n == 0, "no memory for %lld bytes", (long long)n);
    if (n) std::memset(p, fill, size_t(n));
    return p;
}

void check_inflates(const std::vector<uint8_t> &out, int format, const uint8_t *in, size_t len) {
    // windowBits 31 accepts a gzip member only, 15 a zlib stream only: the
    // header has to be the one asked for. The trailers' CRC-32, ISIZE and
    // Adler-32 are verified by inflate itself.
    int window = format == KEST_FMT_GZIP ? 31 : format == KEST_FMT_ZLIB ? 15 : -15;
    z_stream z{};
    CHECK(inflateInit2(&z, window) == Z_OK, "inflateInit2 failed");
    // One byte more than the input, so that output beyond it shows.
    std::vector<uint8_t> back(len + 1);
    z.next_in = const_cast<Bytef *>(out.data());
    z.avail_in = uInt(out.size());
    z.next_out = back.data();
    z.avail_out = uInt(back.size());
    int ret = inflate(&z, Z_FINISH);
    size_t produced = z.total_out;
    size_t unread = z.avail_in;
    const char *msg = z.msg ? z.msg : "";
    std::string why = msg;
    inflateEnd(&z);
    CHECK(ret == Z_STREAM_END, "inflate returned %d (%s) after %zu of %zu bytes in, %zu out of %zu", ret,
          why.c_str(), out.size() - unread, out.size(), produced, len);
    CHECK(unread == 0, "%zu bytes after the end of the stream", unread);
    CHECK(produced == len, "inflated to %zu bytes, input was %zu", produced, len);
    if (len) CHECK(std::memcmp(back.data(), in, len) == 0, "inflated bytes differ from the input");
}

}  // namespace

void check_stream(const stream_plan &plan, const uint8_t *in, size_t len) {
    const int format = plan.format & 3;
    const int level = plan.level & 1;
    const bool raw = is_raw(format);
    const size_t calls = plan.calls.size();

    compress_stream s;
    std::memset(&s, 0xA5, sizeof s);  // init must set every field it relies on
    format_init(&s, level, format);
    CHECK(s.state == (raw ? STATE_BETWEEN_BLOCKS : STATE_START), "init left state %u", unsigned(s.state));
    check_record(s, "init", 0);

    // The plain encoder follows the deflate data of every call; after the
    // container header both records must agree bit for bit.
    compress_stream plain;
    deflate_init(&plain, level);
    plain.state = STATE_BETWEEN_BLOCKS;

    std::vector<uint8_t> out;
    uint32_t check = raw ? 0 : format == KEST_FMT_GZIP ? uint32_t(crc32(0, nullptr, 0)) : uint32_t(adler32(0, nullptr, 0));
    size_t done = 0;
    for (size_t i = 0; i < calls; i++) {
        const size_t n = plan.calls[i];
        CHECK(n <= len - done, "plan: call %zu of %zu bytes with %zu left", i, n, len - done);
        const int more = raw && plan.last_call_ends && i + 1 == calls ? 0 : 1;
        const bool header_owed = s.state == STATE_START;
        const int64_t head = header_owed ? header_size(format) : 0;

        const int64_t room = encode_room(s, int64_t(n));
        uint8_t *dst = area(room, plan.fill);
        uint8_t *src = area(int64_t(n), 0);
        if (n) std::memcpy(src, in + done, n);
        const int64_t wrote = format_encode(&s, dst, src, int64_t(n), more);

        // Storing fills its room exactly; compressing leaves the scratch.
        const int64_t scratch = level ? DEFLATE_ENCODE_SCRATCH : 0;
        CHECK(wrote >= head && wrote <= room - scratch, "call %zu (%zu bytes, level %d, more %d): wrote %lld, room %lld", i, n,
              level, more, (long long)wrote, (long long)room);
        // What each level promises beyond the common bound: stored blocks
        // cost exactly 5 bytes per started 65535 bytes; a compressing call
        // can add at most the pending bits' worth plus 9 bits per byte (and
        // 10 bits more to end an open block and open the final one).
        const int64_t body = wrote - head, nn = int64_t(n);
        if (level == 0) {
            const int64_t exact = nn ? nn + 5 * ((nn + 65534) / 65535) : 0;
            CHECK(body == exact, "call %zu: level 0 stored %lld bytes as %lld", i, (long long)nn, (long long)body);
        } else {
            const int64_t most = nn + (nn + (more ? 31 : 41)) / 8;
            CHECK(body <= most, "call %zu (%zu bytes, more %d): level 1 wrote %lld, at most %lld", i, n, more,
                  (long long)body, (long long)most);
        }
        if (header_owed) {
            const uint8_t gz[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03};
            const uint8_t zl[2] = {0x78, 0x01};
            CHECK(std::memcmp(dst, format == KEST_FMT_GZIP ? gz : zl, size_t(head)) == 0, "call %zu: wrong header", i);
        }
        uint8_t *ref = area(room, plan.fill);
        const int64_t ref_wrote = reference_deflate_encode(&plain, ref, src, int64_t(n), more);
        CHECK(ref_wrote == body && std::memcmp(ref, dst + head, size_t(body)) == 0,
              "call %zu (%zu bytes, level %d, more %d): wrote %lld bytes, the plain encoder %lld%s", i, n, level, more,
              (long long)body, (long long)ref_wrote, ref_wrote == body ? ", not the same" : "");
        CHECK(plain.bit_queue == s.bit_queue && plain.bit_count == s.bit_count && plain.state == s.state,
              "call %zu: pending bits %u/%016llx and state %u, the plain encoder %u/%016llx and %u", i, s.bit_count,
              (unsigned long long)s.bit_queue, unsigned(s.state), plain.bit_count,
              (unsigned long long)plain.bit_queue, unsigned(plain.state));
        std::free(ref);
        out.insert(out.end(), dst, dst + wrote);
        std::free(dst);

        if (format == KEST_FMT_GZIP) check = uint32_t(crc32(check, src, uInt(n)));
        if (format == KEST_FMT_ZLIB) check = uint32_t(adler32(check, src, uInt(n)));
        std::free(src);
        done += n;

        check_record(s, "encode call", i);
        if (more)
            CHECK(s.state == STATE_BETWEEN_BLOCKS || s.state == STATE_IN_FIXED, "call %zu, more 1: state %u", i,
                  unsigned(s.state));
        else if (n)
            // The data ended the stream: in a final block, or after a match
            // whose open block the finish ends.
            CHECK(s.state == STATE_IN_FIXED || s.state == STATE_IN_LAST_FIXED || s.state == STATE_DEFLATE_DONE,
                  "call %zu, more 0: state %u", i, unsigned(s.state));
        else
            CHECK(s.state == STATE_BETWEEN_BLOCKS || s.state == STATE_IN_FIXED, "call %zu, empty, more 0: state %u", i,
                  unsigned(s.state));
        if (level == 0 && n) CHECK(s.bit_count == 0, "call %zu: level 0 left %u bits", i, s.bit_count);
        CHECK(s.input_size == uint32_t(done), "call %zu: input_size %u after %zu bytes", i, s.input_size, done);
        CHECK(s.check == check, "call %zu: check value %08x, expected %08x", i, s.check, check);
        CHECK(s.level == level && s.format == format, "call %zu: level or format changed", i);
    }
    CHECK(done == len, "plan: calls cover %zu of %zu bytes", done, len);

    const bool header_owed = s.state == STATE_START;
    const compress_stream before = s;
    uint8_t *dst = area(FINISH_ROOM, plan.fill);
    const int64_t wrote = format_finish(&s, dst);
    const int64_t most = (header_owed ? header_size(format) : 0) + DEFLATE_FINISH_BOUND + trailer_size(format);
    CHECK(wrote >= 0 && wrote <= most && wrote <= FINISH_ROOM, "finish in state %u: wrote %lld, at most %lld",
          unsigned(before.state), (long long)wrote, (long long)most);
    if (before.state == STATE_DEFLATE_DONE)
        CHECK(wrote == trailer_size(format), "finish after a final stored block wrote %lld", (long long)wrote);
    out.insert(out.end(), dst, dst + wrote);
    std::free(dst);
    check_record(s, "finish", 0);
    CHECK(s.bit_count == 0 && s.bit_queue == 0, "finish left %u bits", s.bit_count);
    CHECK(s.state == (raw ? STATE_DEFLATE_DONE : STATE_CLOSED), "finish left state %u", unsigned(s.state));

    if (raw) {
        // A raw stream that is finished again has nothing left to write.
        dst = area(FINISH_ROOM, plan.fill);
        const int64_t again = format_finish(&s, dst);
        std::free(dst);
        CHECK(again == 0, "a second finish wrote %lld bytes", (long long)again);
    }

    check_inflates(out, format, in, len);
}

// Input layout:
//   [0]    bit 0 level; bits 1-2 format; bit 3 raw deflate: the last call
//          passes more = 0; bit 4 uniform split; bit 5 output areas filled
//          with 0xFF instead of 0x00; bit 6 no last call when it would
//          be empty (so no call at all for empty data)
//   uniform split: [1..2] chunk size - 1, little-endian; calls of that size
//          until the data runs out, the last shorter (at most MAX_CALLS
//          calls, the last of which takes the rest)
//   explicit split: [1] low 4 bits k; then k call sizes, 16 bits little-
//          endian each, cut to what is left; one more call takes the rest
//   then the data.
void check_fuzz_input(const uint8_t *data, size_t size) {
    // The plain encoder beside clears a 64 KiB table on each call, so thousands of tiny calls
    // are slow without reaching anything new.
    constexpr size_t MAX_CALLS = 1024;
    size_t at = 0;
    auto byte = [&]() -> unsigned { return at < size ? data[at++] : (at++, 0u); };

    stream_plan plan;
    const unsigned config = byte();
    plan.level = int(config & 1);
    plan.format = int((config >> 1) & 3);
    plan.last_call_ends = (config & 8) != 0;
    plan.fill = (config & 32) ? 0xFF : 0x00;
    std::vector<size_t> sizes;
    bool uniform = (config & 16) != 0;
    size_t chunk = 0;
    if (uniform) {
        unsigned lo = byte();
        chunk = size_t(lo | byte() << 8) + 1;
    } else {
        unsigned k = byte() & 15;
        for (unsigned i = 0; i < k; i++) {
            unsigned lo = byte();
            sizes.push_back(size_t(lo | byte() << 8));
        }
    }
    const uint8_t *in = data + (at < size ? at : size);
    const size_t len = at < size ? size - at : 0;

    size_t left = len;
    if (uniform) {
        while (left > chunk && plan.calls.size() + 1 < MAX_CALLS) {
            plan.calls.push_back(chunk);
            left -= chunk;
        }
    } else {
        for (size_t n : sizes) {
            n = n < left ? n : left;
            plan.calls.push_back(n);
            left -= n;
        }
    }
    // A stream can also be finished with no encode call at all.
    if (left || !(config & 64)) plan.calls.push_back(left);
    check_stream(plan, in, len);
}
