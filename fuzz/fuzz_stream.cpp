// libFuzzer target: whole streams through the public interface, in runs
// whose sizes come from the input, compared with the same stream fed in
// large runs.
//
// Input: the stream, then two trailing bytes that choose the run sizes
// (low nibble of the last byte: largest run 2^k bytes, k = 0..15; the rest
// seeds the generator). Inputs shorter than three bytes are fed as they are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quorvex/quorvex.h"
#include "stream_patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs of this size always fit the output capacity (see quorvex.h).
constexpr std::size_t kLargeRun = 65536;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_stream: %s\n", what);
    std::abort();
}

struct Result {
    Bytes output;
    int64_t pictures = 0;
};

class RunSizes {
public:
    explicit RunSizes(uint16_t code) : max_(std::size_t{1} << (code & 15)), state_(code | 0x10000u) {}
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % max_;
    }

private:
    std::size_t max_;
    uint32_t state_;
};

// Feeds the stream in runs of next_run() bytes, each copied into a buffer of
// exactly its size so that a read past a run is caught. The library reads a
// header chunk shorter than its header as if zeros followed it, so nothing
// left in its chunk buffer by earlier input can reach the output: the second
// feed on the same object starts from Reset alone.
template <typename NextRun>
Result feed(quorvex::Compressor& q, const Bytes& stream, NextRun next_run) {
    Result r;
    static std::unique_ptr<uint8_t[]> area(new uint8_t[quorvex::kOutputCapacity]);
    auto take = [&] {
        int32_t produced = -1;
        q.TakeOutput(area.get(), &produced);
        check(produced >= 0 && produced <= quorvex::kOutputCapacity, "TakeOutput count out of range");
        r.output.insert(r.output.end(), area.get(), area.get() + produced);
        int32_t again = -1;
        q.TakeOutput(area.get(), &again);
        check(again == 0, "TakeOutput did not empty the output area");
    };
    q.Reset();
    std::size_t offset = 0;
    while (offset < stream.size()) {
        const std::size_t n = std::min(next_run(), stream.size() - offset);
        std::unique_ptr<uint8_t[]> run(new uint8_t[n]);
        std::memcpy(run.get(), stream.data() + offset, n);
        const int32_t ended = q.Process(run.get(), static_cast<int32_t>(n));
        check(ended >= 0, "Process returned a negative count");
        r.pictures += ended;
        take();
        offset += n;
    }
    q.Flush();
    take();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The library prints a notice per second field; keep the fuzzer's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::fclose(stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint16_t run_code = 0;
    std::size_t stream_size = size;
    if (size >= 3) {
        run_code = static_cast<uint16_t>(data[size - 2] << 8 | data[size - 1]);
        stream_size = size - 2;
    }
    if (stream_size > 4 * kLargeRun) return -1;  // keep executions fast; not added to the corpus
    Bytes stream(data, data + stream_size);
    quorvex::fuzz::patch_sequence_extensions(stream.data(), stream.size());

    quorvex::Compressor* q = CreateQuorvex();
    check(q != nullptr, "CreateQuorvex returned null");
    RunSizes sizes(run_code);
    const Result small = feed(*q, stream, [&] { return sizes.next(); });
    // Reset on the same object must leave nothing of the first stream behind.
    const Result large = feed(*q, stream, [] { return kLargeRun; });
    q->Release();

    // The end-of-input rule for 0xBE is the one way the run sizes may matter.
    const bool end_marker = quorvex::fuzz::any_value_byte(stream.data(), stream.size(),
                                                          [](uint8_t v) { return v == 0xBE; });
    if (!end_marker) {
        check(small.output == large.output, "output depends on the run sizes");
        check(small.pictures == large.pictures, "picture count depends on the run sizes");
    }
    // Without pictures, slices or the two special values nothing is rewritten,
    // dropped or taken back: the output is the input.
    const bool rewritable = quorvex::fuzz::any_value_byte(
        stream.data(), stream.size(), [](uint8_t v) { return v <= 0xAF || v == 0xB4 || v == 0xBE; });
    if (!rewritable) check(large.output == stream, "header-only stream not passed through unchanged");
    return 0;
}
