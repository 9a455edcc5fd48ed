// libFuzzer target: whole streams through the streaming interface, unpatched
// (a stream that is not 4:2:0 is an error result, not an exit), with input
// pieces and output buffers whose sizes come from the input.
//
// Checks: results are 0, a positive count or an error code, and pos fields
// stay within their buffers; two cuttings give the same output and result;
// with the sequence extensions patched to 4:2:0 the output equals the
// seven-slot object's for a stream without 0xBE; picture cuts with
// quorvex_end_picture at random offsets keep to the same result rules; in the
// rate-distortion mode two cuttings give the same output too.
//
// Input: the stream, then two trailing bytes that choose the sizes (as for
// fuzz_stream). Inputs shorter than three bytes are fed as they are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quorvex/quorvex.h"
#include "quorvex/quorvex_stream.h"
#include "stream_patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kLargeRun = 65536;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_api: %s\n", what);
    std::abort();
}

class Sizes {
public:
    explicit Sizes(uint32_t code) : max_(std::size_t{1} << (code & 15)), state_(code | 0x10000u) {}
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

struct Result {
    Bytes output;
    size_t error = 0;  // the first error result, 0 when none
};

// Feeds stream in pieces of in_size() bytes (each in a buffer of exactly its
// size) into output buffers of out_size() bytes; `cut(offset)` chooses
// quorvex_end_picture after a piece ending at offset.
template <typename InSize, typename OutSize, typename Cut>
Result feed(quorvex_stream* s, const Bytes& stream, InSize in_size, OutSize out_size, Cut cut) {
    Result r;
    std::size_t offset = 0;
    bool last = false;
    while (!last && r.error == 0) {
        const std::size_t n = std::min(in_size(), stream.size() - offset);
        last = offset + n == stream.size();
        std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
        if (n > 0) std::memcpy(piece.get(), stream.data() + offset, n);
        offset += n;
        const quorvex_directive d = last ? quorvex_end : cut(offset) ? quorvex_end_picture : quorvex_continue;
        quorvex_in_buffer in{piece.get(), n, 0};
        for (;;) {
            const std::size_t room = out_size();
            std::unique_ptr<uint8_t[]> area(new uint8_t[room]);
            quorvex_out_buffer out{area.get(), room, 0};
            const size_t res = quorvex_process(s, &out, &in, d);
            check(out.pos <= out.size && in.pos <= in.size, "a pos field passed its buffer");
            r.output.insert(r.output.end(), area.get(), area.get() + out.pos);
            if (quorvex_is_error(res)) {
                check(quorvex_get_error(res) == quorvex_error_unsupported_chroma_format ||
                          quorvex_get_error(res) == quorvex_error_unsupported_sequence_extension,
                      "an error other than a rejected extension");
                r.error = res;
                break;
            }
            if (res == 0) {
                check(in.pos == in.size, "0 returned with input left");
                break;
            }
            check(out.pos == out.size, "bytes waiting while the output had room");
        }
        quorvex_event_ex ex;
        while (quorvex_next_event_ex(s, &ex, sizeof ex) == 1) {
            check(ex.event.kind >= quorvex_event_picture && ex.event.kind <= quorvex_event_rejected_extension,
                  "event kind");
            // Each macroblock counted has a quantiser_scale of at most 112
            // (0 where a damaged stream has the forbidden code 0).
            check(ex.quantiser_in_sum <= 112u * ex.quantiser_in_count, "quantisers read out of range");
            check(ex.quantiser_out_sum <= 112u * ex.quantiser_out_count, "quantisers written out of range");
            check(ex.quantiser_out_count > 0 || ex.quantiser_out_sum == 0, "a sum without macroblocks");
        }
    }
    return r;
}

Bytes object_output(const Bytes& stream) {
    quorvex::Compressor* q = CreateQuorvex();
    check(q != nullptr, "CreateQuorvex returned null");
    static std::unique_ptr<uint8_t[]> area(new uint8_t[quorvex::kOutputCapacity]);
    Bytes out;
    auto take = [&] {
        int32_t produced = 0;
        q->TakeOutput(area.get(), &produced);
        out.insert(out.end(), area.get(), area.get() + produced);
    };
    q->Reset();
    for (std::size_t at = 0; at < stream.size(); at += kLargeRun) {
        q->Process(stream.data() + at, static_cast<int32_t>(std::min(kLargeRun, stream.size() - at)));
        take();
    }
    q->Flush();
    take();
    q->Release();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The seven-slot object prints a notice per second field.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::fclose(stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint16_t code = 0;
    std::size_t stream_size = size;
    if (size >= 3) {
        code = static_cast<uint16_t>(data[size - 2] << 8 | data[size - 1]);
        stream_size = size - 2;
    }
    if (stream_size > 4 * kLargeRun) return -1;
    const Bytes stream(data, data + stream_size);

    quorvex_stream* s = quorvex_create();
    check(s != nullptr, "quorvex_create returned null");
    Sizes in_sizes(code);
    Sizes out_sizes(code ^ 0x5A5Au);
    const auto never = [](std::size_t) { return false; };
    const Result small = feed(s, stream, [&] { return in_sizes.next(); }, [&] { return out_sizes.next(); }, never);
    check(quorvex_reset(s) == 0, "quorvex_reset failed");
    const Result large = feed(s, stream, [] { return kLargeRun; }, [] { return std::size_t{1} << 20; }, never);
    check(small.output == large.output, "output depends on the cutting");
    check(small.error == large.error, "result depends on the cutting");

    check(quorvex_reset(s) == 0, "quorvex_reset failed");
    Sizes cuts(code ^ 0xA5A5u);
    // A cut may leave a header short (read as if zeros followed) or split a
    // start code, so its output and result may differ; feed checks the rest.
    feed(s, stream, [&] { return in_sizes.next(); }, [] { return std::size_t{4096}; },
         [&](std::size_t) { return cuts.next() % 4 == 0; });

    // The rate-distortion mode at a ratio the input chooses: the same result
    // rules, and an output that does not depend on the cutting either.
    check(quorvex_set(s, quorvex_p_ratio, 1 + code % 10000) == 0, "quorvex_p_ratio refused");
    check(quorvex_reset(s) == 0, "quorvex_reset failed");
    Sizes rd_sizes(code ^ 0x3C3Cu);
    const Result rd_small = feed(s, stream, [&] { return rd_sizes.next(); }, [] { return std::size_t{4096}; }, never);
    check(quorvex_reset(s) == 0, "quorvex_reset failed");
    const Result rd_large = feed(s, stream, [] { return kLargeRun; }, [] { return std::size_t{1} << 20; }, never);
    check(rd_small.output == rd_large.output, "rate-distortion output depends on the cutting");
    check(rd_small.error == rd_large.error, "rate-distortion result depends on the cutting");
    check(quorvex_set(s, quorvex_p_ratio, 0) == 0, "quorvex_p_ratio 0 refused");

    Bytes patched = stream;
    quorvex::fuzz::patch_sequence_extensions(patched.data(), patched.size());
    check(quorvex_reset(s) == 0, "quorvex_reset failed");
    const Result api = feed(s, patched, [&] { return in_sizes.next(); }, [] { return std::size_t{65536}; }, never);
    quorvex_free(s);
    check(api.error == 0, "a patched stream was rejected");
    const bool end_marker =
        quorvex::fuzz::any_value_byte(patched.data(), patched.size(), [](uint8_t v) { return v == 0xBE; });
    if (!end_marker) check(api.output == object_output(patched), "output differs from the seven-slot object's");
    return 0;
}
