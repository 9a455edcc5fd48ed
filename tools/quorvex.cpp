// quorvex INPUT OUTPUT: runs an MPEG video elementary stream through the
// library and writes the thinner stream.
#include <cstdio>
#include <memory>
#include <vector>

#include "quorvex/quorvex.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvex INPUT OUTPUT\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    quorvex::Compressor* q = CreateQuorvex();
    if (q == nullptr) return 1;
    q->Reset();
    std::vector<uint8_t> input(64 * 1024);
    std::vector<uint8_t> output(quorvex::kOutputCapacity);
    int32_t produced = 0;
    for (;;) {
        const std::size_t n = std::fread(input.data(), 1, input.size(), in);
        if (n == 0) break;
        q->Process(input.data(), static_cast<int32_t>(n));
        q->TakeOutput(output.data(), &produced);
        if (produced > 0) std::fwrite(output.data(), 1, static_cast<std::size_t>(produced), out);
    }
    q->Flush();
    q->TakeOutput(output.data(), &produced);
    if (produced > 0) std::fwrite(output.data(), 1, static_cast<std::size_t>(produced), out);
    q->Release();
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
