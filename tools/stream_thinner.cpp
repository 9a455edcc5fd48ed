// The command's use of the library, through its streaming interface.
#include "stream_thinner.h"

#include <algorithm>

#include "quorvex/quorvex_stream.h"
#include "stream_scan.h"

namespace quorvex::cli {

namespace {

// Input goes to the library in pieces small enough that the events of one
// piece fit the library's queue of 1024: a picture (header, coding
// extension, one slice) and its field event take at least about 25 bytes.
constexpr std::size_t kPieceSize = 8 * 1024;
// The least room worth offering the library for output.
constexpr std::size_t kLeastRoom = 64 * 1024;

}  // namespace

struct StreamThinner::State {
    quorvex_stream* stream = nullptr;
    // Pictures are counted by their start codes on both sides: the library
    // reports a picture when the next start code completes it, so the last
    // one of a stream without a sequence end code goes unreported.
    StreamFacts facts;  // the input's headers, and why pictures are dropped
    StartCodeScanner output_pictures{false};
    ThinningCounts counts;
    size_t error = 0;
    int rejected_chroma_format = 0;
    std::function<void(const PictureStat&)> on_picture;
};

std::unique_ptr<StreamThinner> StreamThinner::create(int64_t threads, double ratio) {
    auto state = std::make_unique<State>();
    state->stream = quorvex_create();
    if (state->stream == nullptr) return nullptr;
    if (quorvex_is_error(quorvex_set(state->stream, quorvex_p_threads, threads))) {
        quorvex_free(state->stream);
        return nullptr;
    }
    std::unique_ptr<StreamThinner> thinner(new StreamThinner(std::move(state)));
    if (!thinner->set_ratio(ratio)) return nullptr;
    return thinner;
}

bool StreamThinner::set_ratio(double ratio) {
    // The ratio in ten-thousandths of the input; applies from the next stream on (start).
    const auto target = static_cast<int64_t>(ratio * 10000 + 0.5);
    return !quorvex_is_error(quorvex_set(state_->stream, quorvex_p_ratio, target));
}

StreamThinner::StreamThinner(std::unique_ptr<State> state) : state_(std::move(state)) {}

StreamThinner::~StreamThinner() { quorvex_free(state_->stream); }

void StreamThinner::start() {
    quorvex_stream* stream = state_->stream;
    auto on_picture = std::move(state_->on_picture);
    *state_ = State{};
    state_->stream = stream;
    state_->on_picture = std::move(on_picture);
    quorvex_reset(stream);
}

StreamThinner::Status StreamThinner::process(const uint8_t* data, std::size_t size, OutputArea& out) {
    for (std::size_t at = 0; at < size; at += kPieceSize) {
        const std::size_t n = std::min(kPieceSize, size - at);
        state_->facts.feed(data + at, n);
        const Status status = drive(data + at, n, quorvex_continue, out);
        state_->counts.input_bytes += n;
        if (status != Status::ok) return status;
    }
    return Status::ok;
}

StreamThinner::Status StreamThinner::finish(OutputArea& out) { return drive(nullptr, 0, quorvex_end, out); }

StreamThinner::Status StreamThinner::drive(const uint8_t* data, std::size_t size, int directive, OutputArea& out) {
    quorvex_in_buffer in{data, size, 0};
    for (;;) {
        const std::span<uint8_t> room = out.room(kLeastRoom);
        if (room.empty()) return Status::output_failed;
        quorvex_out_buffer buffer{room.data(), room.size(), 0};
        const size_t left = quorvex_process(state_->stream, &buffer, &in, static_cast<quorvex_directive>(directive));
        state_->output_pictures.feed(room.data(), buffer.pos);
        out.commit(buffer.pos);
        state_->counts.output_bytes += buffer.pos;
        take_events();
        if (quorvex_is_error(left)) {
            state_->error = left;
            return Status::rejected;
        }
        if (left == 0) return Status::ok;
    }
}

void StreamThinner::take_events() {
    quorvex_event_ex ex{};
    const quorvex_event& ev = ex.event;
    while (quorvex_next_event_ex(state_->stream, &ex, sizeof ex) == 1) {
        switch (ev.kind) {
            case quorvex_event_picture:
                ++state_->counts.pictures_ended;
                if (state_->on_picture) {
                    state_->on_picture({ev.coding_type, ev.temporal_reference, ev.picture_structure, ev.kept != 0,
                                        ev.input_bytes, ev.output_bytes, ex.quantiser_in_sum, ex.quantiser_out_sum,
                                        ex.quantiser_in_count, ex.quantiser_out_count});
                }
                break;
            case quorvex_event_rejected_extension: state_->rejected_chroma_format = ev.chroma_format; break;
            case quorvex_event_second_field: break;
        }
    }
}

void StreamThinner::on_picture(std::function<void(const PictureStat&)> callback) {
    state_->on_picture = std::move(callback);
}

ThinningCounts StreamThinner::counts() const {
    ThinningCounts c = state_->counts;
    c.pictures_in = state_->facts.pictures();
    c.pictures_out = state_->output_pictures.pictures();
    c.dropped_at_start = state_->facts.dropped_at_start();
    c.dropped_after_size_change = state_->facts.dropped_after_size_change();
    return c;
}

std::string StreamThinner::drop_reason() const {
    const ThinningCounts c = counts();
    return c.pictures_in > c.pictures_out ? state_->facts.drop_reason() : std::string();
}

std::string StreamThinner::rejection() const {
    switch (quorvex_get_error(state_->error)) {
        case quorvex_error_unsupported_chroma_format:
            switch (state_->rejected_chroma_format) {
                case 2: return "4:2:2 video is not supported (only 4:2:0)";
                case 3: return "4:4:4 video is not supported (only 4:2:0)";
                default: return "this chroma format is not supported (only 4:2:0)";
            }
        case quorvex_error_unsupported_sequence_extension:
            return "a sequence extension with a picture size of 4096 or more, or without its marker bit, is not supported";
        case quorvex_error_none: return {};
        default: return std::string("the library failed: ") + quorvex_error_name(state_->error);
    }
}

}  // namespace quorvex::cli
