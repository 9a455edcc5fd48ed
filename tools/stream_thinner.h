// The command's one use of the library: thins a stream fed in pieces of any
// size and hands the output to the caller's output area, with the picture
// counts, the reason for dropped pictures and the rejection of a stream the
// library does not take. Nothing else in tools/ includes the library's header.
#ifndef QUORVEX_TOOLS_STREAM_THINNER_H
#define QUORVEX_TOOLS_STREAM_THINNER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace quorvex::cli {

// Where thinned bytes go.
class OutputArea {
public:
    virtual ~OutputArea() = default;
    // Room for at least `size` bytes (an empty span after a write error).
    virtual std::span<uint8_t> room(std::size_t size) = 0;
    // `size` bytes have been written at the start of the last room().
    virtual void commit(std::size_t size) = 0;
};

struct ThinningCounts {
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;
    uint64_t pictures_in = 0;   // picture headers read (each field counted)
    uint64_t pictures_out = 0;  // picture headers written
    uint64_t dropped_at_start = 0;           // dropped for references before the stream's start
    uint64_t dropped_after_size_change = 0;  // dropped for references before a change of picture size
    int64_t pictures_ended = 0;  // pictures the library reported complete, dropped ones included
};

// One picture as the library reports it when it is complete (each field of
// a field pair on its own), in coded order.
struct PictureStat {
    int coding_type = 0;         // 1 I, 2 P, 3 B, 4 D
    int temporal_reference = 0;
    int picture_structure = 0;   // 1 top field, 2 bottom field, 3 frame
    bool kept = true;
    uint64_t input_bytes = 0;    // from its picture start code through its last slice
    uint64_t output_bytes = 0;   // what of those bytes went to the output
    // quantiser_scale summed over the macroblocks with blocks of its
    // rewritten slices, and their count, as read and as written.
    uint64_t quantiser_in_sum = 0;
    uint64_t quantiser_out_sum = 0;
    uint32_t quantiser_in_count = 0;
    uint32_t quantiser_out_count = 0;
};

class StreamThinner {
public:
    enum class Status { ok, rejected, output_failed };

    // Null when the library's memory cannot be had. `threads` as the
    // library takes it: 0 one per core, 1 the calling thread alone, N N
    // worker threads. ratio: the output size / input size the
    // rate-distortion mode aims at, 0 for the fixed rules.
    static std::unique_ptr<StreamThinner> create(int64_t threads = 1, double ratio = 0);
    ~StreamThinner();
    StreamThinner(const StreamThinner&) = delete;
    StreamThinner& operator=(const StreamThinner&) = delete;

    // The rate-distortion mode's ratio (as create takes it) for the streams
    // started from now on; false when out of the library's bounds.
    bool set_ratio(double ratio);
    // Starts a new stream.
    void start();
    // Thins the next bytes of the stream. After `rejected` or
    // `output_failed` the stream is over: call start() for the next one.
    Status process(const uint8_t* data, std::size_t size, OutputArea& out);
    // Writes what the end of the stream completes.
    Status finish(OutputArea& out);

    // Called for every picture the library reports, from process and finish.
    void on_picture(std::function<void(const PictureStat&)> callback);

    ThinningCounts counts() const;
    // Why pictures were dropped, in one line; empty when none were, or the
    // headers do not explain it.
    std::string drop_reason() const;
    // After `rejected`: what is not supported, e.g. "4:2:2 video is not
    // supported (only 4:2:0)".
    std::string rejection() const;

private:
    struct State;
    explicit StreamThinner(std::unique_ptr<State> state);
    Status drive(const uint8_t* data, std::size_t size, int directive, OutputArea& out);
    void take_events();

    std::unique_ptr<State> state_;
};

}  // namespace quorvex::cli

#endif  // QUORVEX_TOOLS_STREAM_THINNER_H
