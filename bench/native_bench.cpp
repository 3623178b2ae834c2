// Level-1 speed from C++, without Python in the way: kest's encoder, the plain
// one kept for the tests, and ISA-L at levels 0 and 1, each with one stream
// per file and one call per chunk. Every round times every file once per
// contender, in an order shuffled afresh; a figure is the median over the
// rounds of the ratio of two contenders timed side by side in the same round,
// which cancels the slow and fast spells of a shared machine. Build it with
// the module's own flags and run it pinned to one CPU:
//
//   g++ -std=c++17 -O3 -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti -DNDEBUG -I. -o native_bench
//       bench/native_bench.cpp encoder/*.cpp formats/*.cpp arch/*.cpp arch/x86/*.cpp -lisal
//   taskset -c 3 ./native_bench [--chunks 1024,4096,16384,65536,1048576] [--rounds 7] [--per-file] [--cold] FILE...
//
// ISA-L's headers and library come from Debian's libisal-dev.
#include <isa-l/igzip_lib.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder/deflate.h"
#include "encoder/encode_bound.h"
#include "encoder/reference_block_encoder.h"

using namespace kest;

namespace {

std::vector<uint8_t> read_file(const char *path) {
    std::vector<uint8_t> v;
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        std::exit(2);
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

// The thread's CPU time, not the wall clock: on a shared machine the time
// the thread spends descheduled is not the encoder's.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

std::vector<uint8_t> out_area;

template <typename Encode>
size_t run_kest(const std::vector<uint8_t> &d, size_t chunk, Encode encode) {
    compress_stream s;
    deflate_init(&s, 1);
    size_t total = 0;
    for (size_t at = 0; at < d.size(); at += chunk) {
        size_t n = std::min(chunk, d.size() - at);
        total += size_t(encode(&s, out_area.data(), d.data() + at, int64_t(n), 1));
    }
    return total + size_t(deflate_finish(&s, out_area.data()));
}

isal_zstream isal_stream;
std::vector<uint8_t> isal_level_buf(ISAL_DEF_LVL1_DEFAULT);

size_t run_isal(const std::vector<uint8_t> &d, size_t chunk, int level) {
    isal_deflate_init(&isal_stream);
    isal_stream.level = uint32_t(level);
    if (level) {
        isal_stream.level_buf = isal_level_buf.data();
        isal_stream.level_buf_size = uint32_t(isal_level_buf.size());
    }
    isal_stream.gzip_flag = IGZIP_DEFLATE;
    isal_stream.flush = NO_FLUSH;
    size_t total = 0;
    for (size_t at = 0; at < d.size(); at += chunk) {
        size_t n = std::min(chunk, d.size() - at);
        isal_stream.next_in = const_cast<uint8_t *>(d.data() + at);
        isal_stream.avail_in = uint32_t(n);
        isal_stream.next_out = out_area.data();
        isal_stream.avail_out = uint32_t(out_area.size());
        isal_deflate(&isal_stream);
        total += out_area.size() - isal_stream.avail_out;
    }
    isal_stream.end_of_stream = 1;
    isal_stream.next_out = out_area.data();
    isal_stream.avail_out = uint32_t(out_area.size());
    isal_deflate(&isal_stream);
    return total + out_area.size() - isal_stream.avail_out;
}

const char *const contenders[] = {"kest", "plain", "isal0", "isal1"};
constexpr int NC = 4;
constexpr int YARDSTICK = 2;  // ISA-L level 0

size_t run(int c, const std::vector<uint8_t> &d, size_t chunk) {
    if (c == 0) return run_kest(d, chunk, deflate_encode);
    if (c == 1) return run_kest(d, chunk, reference_deflate_encode);
    return run_isal(d, chunk, c == 2 ? 0 : 1);
}

// With --cold every timed run starts as in a program that did other work
// in between (the Python benchmark runs a dozen contenders between two runs
// of one): one run each, after 8 MiB of other data went through the caches,
// so that the input, the match table and the code tables come from the last
// level or from memory.
bool cold = false;
std::vector<uint8_t> other_data(8 << 20);

void evict_caches() {
    volatile uint8_t *d = other_data.data();
    for (size_t i = 0; i < other_data.size(); i += 64) d[i] = uint8_t(d[i] + 1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One chunk size: t[c][f][r] is the time of contender c on file f in round
// r, repeated until a measurement takes a few milliseconds.
void bench_chunk(const std::vector<std::string> &names, const std::vector<std::vector<uint8_t>> &files,
                 size_t chunk, int rounds, bool per_file, std::mt19937 &rng) {
    size_t nf = files.size(), in_total = 0;
    for (auto &f : files) in_total += f.size();
    std::vector<std::vector<std::vector<double>>> t(NC, std::vector<std::vector<double>>(nf));
    std::vector<size_t> outs(NC, 0);
    for (int r = 0; r < rounds; r++)
        for (size_t f = 0; f < nf; f++) {
            int order[NC] = {0, 1, 2, 3};
            std::shuffle(order, order + NC, rng);
            int reps = cold ? 1 : std::max(1, int(4e6 / double(files[f].size() + 1)));
            for (int c : order) {
                if (cold) evict_caches();
                double t0 = cpu_seconds();
                size_t out = 0;
                for (int k = 0; k < reps; k++) out = run(c, files[f], chunk);
                t[c][f].push_back((cpu_seconds() - t0) / reps);
                if (r == 0) outs[c] += out;
            }
        }
    // Per contender: MB/s from the median time of each file, the median of
    // the round's sum over ISA-L 0's, and the file with the lowest median.
    std::printf("chunk %zu, %d rounds; MB/s, then x isal0 (medians of the rounds' ratios)\n", chunk, rounds);
    for (int c = 0; c < NC; c++) {
        double time = 0;
        std::vector<double> sum_ratio;
        for (size_t f = 0; f < nf; f++) time += median(t[c][f]);
        for (int r = 0; r < rounds; r++) {
            double a = 0, b = 0;
            for (size_t f = 0; f < nf; f++) a += t[YARDSTICK][f][size_t(r)], b += t[c][f][size_t(r)];
            sum_ratio.push_back(a / b);
        }
        double worst = 1e30;
        std::string worst_name;
        for (size_t f = 0; f < nf; f++) {
            std::vector<double> q;
            for (int r = 0; r < rounds; r++) q.push_back(t[YARDSTICK][f][size_t(r)] / t[c][f][size_t(r)]);
            std::string n = names[f].substr(names[f].rfind('/') + 1);
            if (per_file) std::printf("  %-6s %-18s %8.1f  %.3f\n", contenders[c], n.c_str(),
                                      double(files[f].size()) / median(t[c][f]) / 1e6, median(q));
            if (median(q) < worst) worst = median(q), worst_name = n;
        }
        std::printf("%-6s SUM %8.1f MB/s  %.3f  worst %s %.3f  out/in %.3f\n", contenders[c],
                    double(in_total) / time / 1e6, median(sum_ratio), worst_name.c_str(), worst,
                    double(outs[c]) / double(in_total));
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<size_t> chunks = {1024, 4096, 16384, 65536, 1048576};
    int rounds = 7;
    bool per_file = false;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> files;
    for (int i = 1; i < argc; i++) {
        if ((!std::strcmp(argv[i], "--chunks") || !std::strcmp(argv[i], "--chunk")) && i + 1 < argc) {
            chunks.clear();
            for (char *s = argv[++i]; *s;) {
                chunks.push_back(size_t(std::strtoul(s, &s, 10)));
                if (*s == ',') s++;
                else if (*s) break;
            }
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--cold")) {
            cold = true;
        } else if (!std::strcmp(argv[i], "--per-file")) {
            per_file = true;
        } else {
            names.push_back(argv[i]);
            files.push_back(read_file(argv[i]));
        }
    }
    if (files.empty() || chunks.empty() || *std::min_element(chunks.begin(), chunks.end()) == 0) {
        std::fprintf(stderr, "usage: native_bench [--chunks N,...] [--rounds N] [--per-file] [--cold] FILE...\n");
        return 2;
    }
    size_t largest = *std::max_element(chunks.begin(), chunks.end());
    out_area.resize(size_t(deflate_encode_bound(int64_t(largest))) + (1 << 16));
    std::mt19937 rng(1);
    for (size_t chunk : chunks) bench_chunk(names, files, chunk, rounds, per_file, rng);
}
