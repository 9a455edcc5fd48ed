// quorvex_rd_stream [--allocation LIST] RATIO INPUT OUTPUT: runs INPUT
// through the streaming interface in the rate-distortion mode (RATIO: output
// size / input size, e.g. 0.7) and writes OUTPUT; for the quality benchmarks.
// Prints the sizes, the ratio reached and the time.
//
// --allocation p=P,b=B,d=D replaces the rate controller's lambda factors of
// P and B pictures and its drift weight (each optional; unnamed ones keep
// their defaults), to tune the allocation without rebuilding
// (bench/lambda_sweep.sh -a).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvex/quorvex_stream.h"
#include "stream/rate_control.h"

namespace {

// Parses "p=2,b=6,d=0.1" into a; false on anything else.
bool parse_allocation(const char* text, quorvex::RateControlSettings& a) {
    std::string list(text);
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        if (item.size() < 3 || item[1] != '=') return false;
        char* rest = nullptr;
        const double v = std::strtod(item.c_str() + 2, &rest);
        if (rest == item.c_str() + 2 || *rest != 0 || !(v >= 0)) return false;
        switch (item[0]) {
            case 'p': a.p_factor = v; break;
            case 'b': a.b_factor = v; break;
            case 'd': a.drift = v; break;
            default: return false;
        }
        at = end + 1;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    quorvex::RateControlSettings allocation;
    if (argc == 6 && std::strcmp(argv[1], "--allocation") == 0) {
        if (!parse_allocation(argv[2], allocation)) {
            std::fprintf(stderr, "quorvex_rd_stream: bad allocation %s (p=P,b=B,d=D)\n", argv[2]);
            return 2;
        }
        quorvex::override_rate_allocation(&allocation);
        argc -= 2;
        argv += 2;
    }
    if (argc != 4) {
        std::fputs("usage: quorvex_rd_stream [--allocation p=P,b=B,d=D] RATIO INPUT OUTPUT\n", stderr);
        return 2;
    }
    const double ratio = std::atof(argv[1]);
    std::FILE* in = std::fopen(argv[2], "rb");
    std::FILE* out = in != nullptr ? std::fopen(argv[3], "wb") : nullptr;
    quorvex_stream* s = quorvex_create();
    if (in == nullptr || out == nullptr || s == nullptr) {
        std::fputs("quorvex_rd_stream: cannot open the files or make the stream\n", stderr);
        return 1;
    }
    const size_t set = quorvex_set(s, quorvex_p_ratio, static_cast<int64_t>(ratio * 10000 + 0.5));
    if (quorvex_is_error(set) || quorvex_is_error(quorvex_reset(s))) {
        std::fprintf(stderr, "quorvex_rd_stream: ratio %s: %s\n", argv[1], quorvex_error_name(set));
        return 2;
    }
    std::vector<unsigned char> ibuf(1 << 16), obuf(1 << 16);
    unsigned long long bytes_in = 0, bytes_out = 0;
    const auto start = std::chrono::steady_clock::now();
    bool at_end = false;
    while (!at_end) {
        const size_t n = std::fread(ibuf.data(), 1, ibuf.size(), in);
        at_end = n < ibuf.size();
        bytes_in += n;
        quorvex_in_buffer ib{ibuf.data(), n, 0};
        const quorvex_directive d = at_end ? quorvex_end : quorvex_continue;
        for (;;) {
            quorvex_out_buffer ob{obuf.data(), obuf.size(), 0};
            const size_t r = quorvex_process(s, &ob, &ib, d);
            if (quorvex_is_error(r)) {
                std::fprintf(stderr, "quorvex_rd_stream: %s\n", quorvex_error_name(r));
                return 1;
            }
            std::fwrite(obuf.data(), 1, ob.pos, out);
            bytes_out += ob.pos;
            if (r == 0 && ib.pos == ib.size) break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    quorvex_free(s);
    std::fclose(in);
    if (std::fclose(out) != 0) return 1;
    std::fprintf(stderr, "quorvex_rd_stream: %llu -> %llu bytes (%.4f), %.2f s, %.1f MB/s\n", bytes_in, bytes_out,
                 static_cast<double>(bytes_out) / static_cast<double>(bytes_in), seconds,
                 static_cast<double>(bytes_in) / seconds / 1e6);
    return 0;
}
