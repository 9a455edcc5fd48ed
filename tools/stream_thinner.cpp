// The command's use of the library, through the seven-slot object.
//
// The object takes at most 64 KiB per Process call (its output area holds
// what that can become), prints "Notice!" on standard output at every second
// field, and ends the process when a sequence extension is not 4:2:0. The
// input is scanned ahead of the object so that such an extension is refused
// here, before the object sees it, and pictures are counted on both sides.
#include "stream_thinner.h"

#include <algorithm>
#include <cstdlib>

#include "quorvex/quorvex.h"
#include "stream_scan.h"

namespace quorvex::cli {

namespace {

constexpr std::size_t kRunSize = 64 * 1024;

// What the exit handler needs while the object works.
bool g_in_library = false;
void (*g_exit_cleanup)(const std::string&) = nullptr;

void at_library_exit() {
    if (g_in_library && g_exit_cleanup != nullptr) g_exit_cleanup("the library rejected a sequence extension");
}

}  // namespace

struct StreamThinner::State {
    Compressor* compressor = nullptr;
    StreamFacts facts;
    StartCodeScanner output_pictures{false};
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;
    int64_t pictures_ended = 0;
};

std::unique_ptr<StreamThinner> StreamThinner::create() {
    auto state = std::make_unique<State>();
    state->compressor = CreateQuorvex();
    if (state->compressor == nullptr) return nullptr;
    return std::unique_ptr<StreamThinner>(new StreamThinner(std::move(state)));
}

StreamThinner::StreamThinner(std::unique_ptr<State> state) : state_(std::move(state)) { start(); }

StreamThinner::~StreamThinner() { state_->compressor->Release(); }

void StreamThinner::start() {
    Compressor* compressor = state_->compressor;
    *state_ = State{};
    state_->compressor = compressor;
    compressor->Reset();
}

StreamThinner::Status StreamThinner::process(const uint8_t* data, std::size_t size, OutputArea& out) {
    for (std::size_t at = 0; at < size; at += kRunSize) {
        const std::size_t n = std::min(kRunSize, size - at);
        state_->facts.feed(data + at, n);
        if (state_->facts.rejection() != StreamFacts::Rejection::none) return Status::rejected;
        const Status status = feed_library(data + at, n, out);
        if (status != Status::ok) return status;
    }
    return Status::ok;
}

StreamThinner::Status StreamThinner::feed_library(const uint8_t* data, std::size_t size, OutputArea& out) {
    g_in_library = true;
    state_->pictures_ended += state_->compressor->Process(data, static_cast<int32_t>(size));
    g_in_library = false;
    state_->input_bytes += size;
    return take_output(out);
}

StreamThinner::Status StreamThinner::finish(OutputArea& out) {
    g_in_library = true;
    state_->compressor->Flush();
    g_in_library = false;
    return take_output(out);
}

StreamThinner::Status StreamThinner::take_output(OutputArea& out) {
    uint8_t* room = out.room(static_cast<std::size_t>(kOutputCapacity));
    if (room == nullptr) return Status::output_failed;
    int32_t produced = 0;
    state_->compressor->TakeOutput(room, &produced);
    const auto n = static_cast<std::size_t>(std::max<int32_t>(produced, 0));
    state_->output_pictures.feed(room, n);
    state_->output_bytes += n;
    out.commit(n);
    return Status::ok;
}

ThinningCounts StreamThinner::counts() const {
    ThinningCounts c;
    c.input_bytes = state_->input_bytes;
    c.output_bytes = state_->output_bytes;
    c.pictures_in = state_->facts.pictures();
    c.pictures_out = state_->output_pictures.pictures();
    c.dropped_at_start = state_->facts.dropped_at_start();
    c.dropped_after_size_change = state_->facts.dropped_after_size_change();
    c.pictures_ended = state_->pictures_ended;
    return c;
}

std::string StreamThinner::drop_reason() const {
    const ThinningCounts c = counts();
    return c.pictures_in > c.pictures_out ? state_->facts.drop_reason() : std::string();
}

std::string StreamThinner::rejection() const {
    switch (state_->facts.rejection()) {
        case StreamFacts::Rejection::chroma_format:
            switch (state_->facts.rejected_chroma_format()) {
                case 2: return "4:2:2 video is not supported (only 4:2:0)";
                case 3: return "4:4:4 video is not supported (only 4:2:0)";
                default: return "the reserved chroma format 0 is not supported (only 4:2:0)";
            }
        case StreamFacts::Rejection::size_extension:
            return "pictures 4096 or more pixels wide or high are not supported";
        case StreamFacts::Rejection::extension_marker:
            return "a sequence extension without its marker bit is not supported (the stream is damaged)";
        case StreamFacts::Rejection::none: break;
    }
    return {};
}

void StreamThinner::on_library_exit(void (*cleanup)(const std::string& reason)) {
    static const bool registered = std::atexit(at_library_exit) == 0;
    (void)registered;
    g_exit_cleanup = cleanup;
}

}  // namespace quorvex::cli
