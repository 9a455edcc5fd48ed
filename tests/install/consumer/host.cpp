// A program outside the project built against the installed library:
// host INPUT OUTPUT writes the thinner stream of INPUT to OUTPUT.
#include <quorvex/quorvex.h>

#include <cstdio>
#include <vector>

// Sends the input file through a Compressor in pieces of at most 64 KiB and writes out what is
// ready after each piece. Flush comes after the last piece, and its output needs one more take
// before Release. A failed open, read, write or close gives exit code 1, a wrong argument count 2.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: host INPUT OUTPUT\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (in == nullptr || out == nullptr) {
        std::perror("host");
        return 1;
    }
    quorvex::Compressor* q = CreateQuorvex();
    if (q == nullptr) return 1;
    q->Reset();
    std::vector<uint8_t> run(64 * 1024);
    std::vector<uint8_t> output(quorvex::kOutputCapacity);
    int32_t produced = 0;
    bool ok = true;
    auto take = [&] {
        q->TakeOutput(output.data(), &produced);
        if (produced > 0) ok = ok && std::fwrite(output.data(), 1, static_cast<size_t>(produced), out) == static_cast<size_t>(produced);
    };
    for (size_t n; (n = std::fread(run.data(), 1, run.size(), in)) > 0;) {
        q->Process(run.data(), static_cast<int32_t>(n));
        take();
    }
    q->Flush();
    take();
    q->Release();
    ok = !std::ferror(in) && ok;
    std::fclose(in);
    // fclose writes out what is still buffered, so its result counts as well.
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
