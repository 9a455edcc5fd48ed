// Benchmark helper: a whole file read into memory.
#ifndef QUORVEX_BENCH_BENCH_FILES_H
#define QUORVEX_BENCH_BENCH_FILES_H

#include <cstdint>
#include <cstdio>
#include <vector>

namespace quorvex::bench {

// Reads the file into a buffer of exactly its size, so that no transient
// reallocation raises the peak the baseline is taken from.
inline bool read_whole_file(const char* path, std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    ok = size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(size));
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    return ok;
}

}  // namespace quorvex::bench

#endif  // QUORVEX_BENCH_BENCH_FILES_H
