// Native checks too large for the fuzzer's inputs, run under the sanitizers:
//
//   kest_native_tests [--corpus DIR] [FILE or DIR]...
//
// --corpus DIR: every file of DIR whole, as one call and in 64 KiB and
// 1 MiB calls, at both levels and in every format. Each FILE, and each file
// of each DIR, is a case in the fuzzer's input layout (make_seeds.py --large
// writes such cases, many megabytes long).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_check.h"

namespace {

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> v;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(2);
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

std::vector<std::string> files_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
    if (!S_ISDIR(st.st_mode)) return {path};
    std::vector<std::string> out;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string p = path + "/" + e->d_name;
            if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<size_t> split(size_t len, size_t chunk) {
    std::vector<size_t> calls;
    while (len > chunk) {
        calls.push_back(chunk);
        len -= chunk;
    }
    calls.push_back(len);
    return calls;
}

int corpus_cases(const std::string &dir) {
    int cases = 0;
    for (const std::string &path : files_of(dir)) {
        if (path.size() >= 9 && path.compare(path.size() - 9, 9, "README.md") == 0) continue;
        std::vector<uint8_t> data = read_file(path);
        for (size_t chunk : {size_t(0), size_t(1) << 16, size_t(1) << 20})
            for (int format = 0; format < 4; format++)
                for (int level = 0; level < 2; level++) {
                    stream_plan plan;
                    plan.level = level;
                    plan.format = format;
                    plan.last_call_ends = format >= 2 && chunk == 0;
                    plan.calls = chunk ? split(data.size(), chunk) : std::vector<size_t>{data.size()};
                    check_stream(plan, data.data(), data.size());
                    cases++;
                }
        std::printf("corpus %s: ok\n", path.c_str());
    }
    return cases;
}

}  // namespace

int main(int argc, char **argv) {
    int cases = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--corpus" && i + 1 < argc) {
            cases += corpus_cases(argv[++i]);
            continue;
        }
        for (const std::string &path : files_of(arg)) {
            std::vector<uint8_t> data = read_file(path);
            check_fuzz_input(data.data(), data.size());
            cases++;
        }
    }
    // Every failure aborts, so reaching here means every case passed.
    std::printf("%d passed, 0 failed\n", cases);
    return cases ? 0 : 1;
}
