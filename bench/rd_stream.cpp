// quorvex_rd_stream RATIO INPUT OUTPUT: runs INPUT through the streaming
// interface in the rate-distortion mode (RATIO: output size / input size,
// e.g. 0.7) and writes OUTPUT; for the quality benchmark until the command
// has the mode. Prints the sizes, the ratio reached and the time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quorvex/quorvex_stream.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: quorvex_rd_stream RATIO INPUT OUTPUT\n", stderr);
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
