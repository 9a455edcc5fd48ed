// VideoThinner over the public streaming interface: one quorvex_stream per
// video stream, each packet fed with quorvex_end_picture so that its picture
// is finished (its last slice thinned) when the call returns; the picture
// events say whether it was kept.
#include <algorithm>

#include "quorvex/quorvex_stream.h"
#include "thinner.h"

namespace quorvex::container {
namespace {

constexpr std::size_t kOutputStep = 256 * 1024;

bool starts_with_prefix(const uint8_t* p, std::size_t n) { return n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1; }

// After a dropped picture the library leaves the start-code prefix that
// opens the next packet with the dropped picture's output; a kept picture's
// packet must begin with it as its input did.
void restore_leading_prefix(const uint8_t* in, std::size_t size, std::vector<uint8_t>& out) {
    if (out.empty() || starts_with_prefix(out.data(), out.size()) || !starts_with_prefix(in, size)) return;
    static constexpr uint8_t kPrefix[3] = {0x00, 0x00, 0x01};
    out.insert(out.begin(), kPrefix, kPrefix + 3);
}

DropReason reason_of(int drop_reason) {
    switch (drop_reason) {
        case quorvex_drop_none: return DropReason::none;
        case quorvex_drop_missing_reference: return DropReason::missing_reference;
        case quorvex_drop_reference_dropped: return DropReason::reference_dropped;
        default: return DropReason::other;
    }
}

class StreamThinner final : public VideoThinner {
public:
    explicit StreamThinner(quorvex_stream* s) : s_(s) {}
    ~StreamThinner() override { quorvex_free(s_); }

    bool thin(const uint8_t* data, std::size_t size, PictureResult& result, std::string& error) override {
        result.bytes.clear();
        if (!run(data, size, quorvex_end_picture, result.bytes, error)) return false;
        int pictures = 0, kept = 0;
        DropReason reason = DropReason::none;
        quorvex_event ev{};
        while (quorvex_next_event(s_, &ev) == 1) {
            if (ev.kind != quorvex_event_picture) continue;
            ++pictures;
            if (ev.kept) {
                ++kept;
            } else if (reason == DropReason::none) {
                reason = reason_of(ev.drop_reason);
            }
        }
        result.fields = pictures;
        restore_leading_prefix(data, size, result.bytes);
        // A packet without a complete picture (headers only, or data before
        // the first sequence header, which passes through) stays when it
        // gave output.
        result.kept = pictures > 0 ? kept > 0 : !result.bytes.empty();
        result.reason = result.kept ? DropReason::none : reason;
        return true;
    }

    bool finish(std::vector<uint8_t>& tail, std::string& error) override {
        tail.clear();
        return run(nullptr, 0, quorvex_end, tail, error);
    }

private:
    bool run(const uint8_t* data, std::size_t size, quorvex_directive d, std::vector<uint8_t>& into, std::string& error) {
        quorvex_in_buffer in{data, size, 0};
        std::size_t left = 0;
        do {
            const std::size_t used = into.size();
            into.resize(used + std::max(kOutputStep, size + size / 8));
            quorvex_out_buffer out{into.data() + used, into.size() - used, 0};
            left = quorvex_process(s_, &out, &in, d);
            into.resize(used + out.pos);
            if (quorvex_is_error(left)) {
                error = describe_error(left);
                return false;
            }
        } while (left > 0);
        return true;
    }

    std::string describe_error(std::size_t code) {
        if (quorvex_get_error(code) == quorvex_error_unsupported_chroma_format) {
            int chroma = 0;
            quorvex_event ev{};
            while (quorvex_next_event(s_, &ev) == 1) {
                if (ev.kind == quorvex_event_rejected_extension) chroma = ev.chroma_format;
            }
            if (chroma == 2) return "4:2:2 video is not supported (only 4:2:0)";
            if (chroma == 3) return "4:4:4 video is not supported (only 4:2:0)";
        }
        return quorvex_error_name(code);
    }

    quorvex_stream* s_;
};

}  // namespace

std::unique_ptr<VideoThinner> make_thinner(double ratio, int64_t threads, std::string& error) {
    quorvex_stream* s = quorvex_create();
    if (s == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // In ten-thousandths of the input; a reset makes it apply.
    size_t set = quorvex_set(s, quorvex_p_ratio, static_cast<int64_t>(ratio * 10000 + 0.5));
    // Worker threads rewrite the slices of each picture; the bytes are the
    // same for every count.
    if (!quorvex_is_error(set)) set = quorvex_set(s, quorvex_p_threads, threads);
    if (quorvex_is_error(set) || quorvex_is_error(quorvex_reset(s))) {
        error = quorvex_error_name(set);
        quorvex_free(s);
        return nullptr;
    }
    return std::make_unique<StreamThinner>(s);
}

}  // namespace quorvex::container
