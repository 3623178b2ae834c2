// Level-1 speed from C++, without Python in the way: kest's encoder, the plain
// one kept for the tests, and ISA-L's level 0 as the yardstick, each with one
// stream per file and one call per chunk, in interleaved rounds, best of the
// rounds. Build and run (pinned to one CPU):
//
//   g++ -std=c++17 -O2 -I. -o native_bench bench/native_bench.cpp encoder/*.cpp formats/*.cpp arch/*.cpp arch/x86/*.cpp -lisal
//   taskset -c 3 ./native_bench --chunk 65536 --rounds 9 FILE...
//
// ISA-L's headers and library come from Debian's libisal-dev.
#include <isa-l/igzip_lib.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
size_t out_bytes;

template <typename Encode>
void run_kest(const std::vector<uint8_t> &d, size_t chunk, Encode encode) {
    compress_stream s;
    deflate_init(&s, 1);
    size_t total = 0;
    for (size_t at = 0; at < d.size(); at += chunk) {
        size_t n = d.size() - at < chunk ? d.size() - at : chunk;
        total += size_t(encode(&s, out_area.data(), d.data() + at, int64_t(n), 1));
    }
    total += size_t(deflate_finish(&s, out_area.data()));
    out_bytes += total;
}

isal_zstream isal_stream;
std::vector<uint8_t> isal_level_buf(ISAL_DEF_LVL1_DEFAULT);

void run_isal(const std::vector<uint8_t> &d, size_t chunk, int level) {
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
        size_t n = d.size() - at < chunk ? d.size() - at : chunk;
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
    total += out_area.size() - isal_stream.avail_out;
    out_bytes += total;
}

}  // namespace

int main(int argc, char **argv) {
    size_t chunk = 65536;
    int rounds = 9;
    int only = -1;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> files;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--chunk") && i + 1 < argc) {
            chunk = size_t(std::atol(argv[++i]));
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            only = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            names.push_back(argv[i]);
            files.push_back(read_file(argv[i]));
        }
    }
    out_area.resize(size_t(deflate_encode_bound(int64_t(chunk))) + (1 << 16));
    const char *contenders[] = {"kest", "plain", "isal0", "isal1"};
    const int nc = 4;
    std::vector<std::vector<double>> best(nc, std::vector<double>(files.size(), 1e30));
    std::vector<double> best_total(nc, 1e30);
    std::vector<size_t> outs(nc);
    size_t in_total = 0;
    for (auto &f : files) in_total += f.size();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < nc; c++) {
            if (only >= 0 && c != only) continue;
            double total = 0;
            out_bytes = 0;
            for (size_t f = 0; f < files.size(); f++) {
                double t0 = cpu_seconds();
                if (c == 0) run_kest(files[f], chunk, deflate_encode);
                if (c == 1) run_kest(files[f], chunk, reference_deflate_encode);
                if (c == 2) run_isal(files[f], chunk, 0);
                if (c == 3) run_isal(files[f], chunk, 1);
                double t = cpu_seconds() - t0;
                if (t < best[c][f]) best[c][f] = t;
                total += t;
            }
            outs[c] = out_bytes;
            if (total < best_total[c]) best_total[c] = total;
        }
    }
    std::printf("chunk %zu, best of %d rounds; MB/s (x isal0)\n", chunk, rounds);
    for (size_t f = 0; f < files.size(); f++) {
        std::string n = names[f];
        n = n.substr(n.rfind('/') + 1);
        std::printf("%-18s", n.c_str());
        for (int c = 0; c < nc; c++)
            std::printf("  %s %7.1f (%.3f)", contenders[c], files[f].size() / best[c][f] / 1e6, best[2][f] / best[c][f]);
        std::printf("\n");
    }
    // The sum of each file's best time: a round disturbed by other work on
    // the machine spoils one file's figure, not the whole round.
    std::vector<double> sum(nc, 0);
    for (int c = 0; c < nc; c++)
        for (size_t f = 0; f < files.size(); f++) sum[c] += best[c][f];
    std::printf("%-18s", "SUM");
    for (int c = 0; c < nc; c++)
        std::printf("  %s %7.1f (%.3f)", contenders[c], in_total / sum[c] / 1e6, sum[2] / sum[c]);
    std::printf("\n%-18s", "best round");
    for (int c = 0; c < nc; c++)
        std::printf("  %s %7.1f (%.3f)", contenders[c], in_total / best_total[c] / 1e6, best_total[2] / best_total[c]);
    std::printf("\nout/in:");
    for (int c = 0; c < nc; c++) std::printf("  %s %.3f", contenders[c], double(outs[c]) / double(in_total));
    std::printf("\n");
}
