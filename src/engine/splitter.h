// Start-code splitter and output assembly: the engine that turns input runs
// into output, over storage it is given.
//
// The input is cut into chunks: the bytes after a start code's value byte up
// to and including the next start code's prefix 00 00 01. Each completed
// chunk goes to the picture selector, a slice of a kept picture to the slice
// rewriter, and then its output form to the output area. What happens to
// pictures is reported as events to a sink; nothing here prints or exits.
#ifndef QUORVEX_ENGINE_SPLITTER_H
#define QUORVEX_ENGINE_SPLITTER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "slice/slice_layer.h"
#include "stream/picture_selector.h"
#include "stream/rate_control.h"

namespace quorvex {

// Bytes in one chunk at most, and the zeroed margin the bit reader may load.
inline constexpr std::size_t kChunkLimit = 0x38000;  // 229,376
inline constexpr std::size_t kChunkMargin = 64;
// Output area of one call, as promised to the exported object's hosts.
inline constexpr std::size_t kOutputAreaSize = 0x70000;  // 458,752

// Value given to a chunk without a start code of its own (stream head, the
// rest of a chunk cut at kChunkLimit); it is emitted without a value byte.
inline constexpr uint8_t kContinuationCode = 0xB4;
// A chunk with this value still being collected when a call's input ends is
// discarded, with the prefix before it (when the end-of-input rule applies).
inline constexpr uint8_t kEndOfInputCode = 0xBE;
inline constexpr uint32_t kNoPrefix = 0xFFFFFF00;

// The working storage of one engine: fixed buffers, the pictures' state and
// the slice rewriter's scratch area. The exported object's lives in static
// memory and is shared by every such object; a stream instance owns its own.
struct EngineStorage {
    // The chunk buffer keeps a margin behind the longest chunk for the bit
    // reader's zero padding.
    alignas(64) uint8_t chunk_buf[kChunkLimit + kChunkMargin];
    alignas(64) uint8_t out_area[kOutputAreaSize];
    // Replaces out_area once one call's output has outgrown it.
    std::unique_ptr<uint8_t[]> grown_area;
    uint32_t grown_cap = 0;
    PictureState pictures;
    SliceScratch scratch;
};

enum class EventKind : int32_t { kPicture = 1, kSecondField = 2, kRejectedExtension = 3 };

struct EngineEvent {
    EventKind kind = EventKind::kPicture;
    bool kept = true;  // picture: in the output
    DropReason drop_reason = DropReason::kNone;
    int32_t coding_type = 0;
    int32_t temporal_reference = 0;
    int32_t picture_structure = 0;
    uint64_t input_bytes = 0;   // picture: from its picture start code through its last slice
    uint64_t output_bytes = 0;  // picture: what of those bytes went to the output
    int32_t chroma_format = 0;  // rejected extension
    double rd_lambda = 0;       // picture in the rate-distortion mode: the lambda it was rewritten under
    // Picture: the quantiser sums of its rewritten slices (add_quantisers).
    // A slice that goes out verbatim (damaged, cut, refused) counts for
    // nothing, read or written, since its parse cannot be trusted; a dropped
    // picture's slices are never parsed, so it has none either.
    SliceQuantisers quantisers;
};

// Adds a rewritten slice's quantiser sums to its picture's.
inline void add_quantisers(SliceQuantisers& picture, const SliceQuantisers& slice) {
    picture.in_sum += slice.in_sum;
    picture.in_count += slice.in_count;
    picture.out_sum += slice.out_sum;
    picture.out_count += slice.out_count;
}

// The rate-distortion mode's lambda for a picture comes from the pictures
// that had ended this many picture headers before it: the output of those
// is known by then whether slices are rewritten on the calling thread or on
// workers, so the output is the same for every thread count and cutting.
// A longer delay lets more pictures be rewritten at once but steers later:
// at 8, the DVD benchmark streams lost up to 0.6 dB; at 4 they are within
// measurement noise of feedback at once.
inline constexpr uint64_t kRateFeedbackDelay = 4;

// Table B-15 codes intra blocks in fewer bits than Table B-14 where they are
// coded in about 175 AC bits per macroblock or more, and in more below
// (its end of block is two bits longer, its codes of long runs longer):
// measured on every MPEG-2 corpus and benchmark stream at 90% and 50%. With
// the DC and the macroblock's header that is about 210 bits.
inline constexpr uint64_t kRdIntraB15BitsPerMacroblock = 224;
// The first pictures of a stream, while lambda is still far from where it
// settles, learn from every picture ended before them (workers then finish
// each picture before the next one's lambda is chosen).
inline constexpr uint64_t kRateImmediatePictures = 24;

// One ended picture as the rate controller learns from it.
struct RateFeedback {
    int32_t coding_type = 0;
    int32_t picture_structure = 0;
    bool kept = false;
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;
    double lambda = 0;
};

// Receives the events of one engine as they happen, during the call that
// causes them.
struct EventSink {
    void (*deliver)(void* user, const EngineEvent& event) = nullptr;
    void* user = nullptr;
};

// Takes, in stream order, every chunk the engine completes, the bytes it
// would append to its output area and the events it would deliver, in place
// of both: an engine with a log rewrites no slice itself, so that the log's
// owner can rewrite them elsewhere (engine/parallel_engine.h) and put the
// output back together in order. A picture event's output_bytes and
// quantisers are left for the log to count.
class OrderedLog {
public:
    // A completed chunk: its value byte, its len bytes (with kChunkMargin
    // bytes behind them), whether it goes to the output, whether it is a slice
    // to rewrite, and the closing bytes (end_picture) its output leaves out.
    virtual void chunk(const PictureParams& picture, uint8_t code, const uint8_t* chunk, std::size_t len, bool emit,
                       bool rewrite, uint32_t suffix) = 0;
    virtual void bytes(const uint8_t* bytes, std::size_t n) = 0;
    virtual void event(const EngineEvent& event) = 0;
    // The rate-distortion mode: the first `pictures` picture events logged
    // must have their output counted and be handed to record_picture_output,
    // in order, before this returns (waiting for their rewriting if need be).
    virtual void resolve_pictures(uint64_t pictures) = 0;

protected:
    ~OrderedLog() = default;
};

enum class EngineError : int32_t {
    kNone = 0,
    kUnsupportedChroma = 1,     // a sequence extension with a chroma format other than 4:2:0
    kUnsupportedExtension = 2,  // a 4:2:0 sequence extension with size extensions or no marker bit
};

struct ChunkerState {
    EngineStorage* storage = nullptr;
    EventSink sink;
    uint32_t start_code_window = 0;  // last three stored bytes in bits 31..8
    SelectionFlags selection;
    uint8_t* chunk_buf = nullptr;
    uint8_t* chunk_fill = nullptr;
    uint8_t chunk_code = 0;  // value byte of the pending chunk
    int32_t chunk_len = 0;   // length of the chunk being handled and emitted
    uint8_t* out_area = nullptr;
    uint32_t out_area_len = 0;
    uint32_t out_area_cap = 0;
    // Whether a call's input ending inside a chunk of kEndOfInputCode
    // discards it (the exported object's rule; never with a log).
    bool end_of_input_rule = true;
    // When set, chunks, output and events go to the log instead.
    OrderedLog* log = nullptr;
    // Set when a sequence extension was rejected; the stream stops there.
    EngineError error = EngineError::kNone;
    // Set when the output area could not grow and bytes were lost.
    bool output_lost = false;
    // After end_picture: whether the prefix that starts the next input goes
    // out (it belongs with the chunk end_picture completed, as it would
    // have closed that chunk); -1 when no such prefix is awaited.
    int32_t detached_prefix_kept = -1;
    bool last_emitted = false;  // the last completed chunk went to the output
    // Bytes of the current picture so far, for its event.
    uint64_t picture_input = 0;
    uint64_t picture_output = 0;
    SliceQuantisers picture_quantisers;  // of its slices rewritten on this thread
    // The rate-distortion mode: output size / input size to aim at, 0 for
    // the fixed rules; reset_stream starts its rate control.
    double target_ratio = 0;
    std::optional<RateController> rate;
    // Its feedback: pictures ended, with their output counted, in stream
    // order; those from rate_feedback_head on are not yet applied.
    std::vector<RateFeedback> rate_feedback;
    std::size_t rate_feedback_head = 0;
    uint64_t rate_pictures_ended = 0;    // picture events made so far
    uint64_t rate_pictures_applied = 0;  // of those, given to the controller
    uint64_t rate_picture_starts = 0;    // picture headers so far
    // Output bits per macroblock of the last I picture learnt from: intra
    // blocks are written with Table B-15 from kRdIntraB15BitsPerMacroblock on.
    uint64_t rate_intra_bits_per_mb = 0;
    // rate_pictures_ended at each of the last kRateFeedbackDelay picture headers.
    std::array<uint64_t, kRateFeedbackDelay> rate_ended_at_start{};
};

// A picture event with its output counted: the rate-distortion mode's
// feedback (nothing with the fixed rules). Called in stream order.
void record_picture_output(ChunkerState& state, const EngineEvent& event);

// Engine reset: pictures, storage binding, splitter state. With
// keep_pending_code the pending chunk keeps its value byte and the start-code
// detector its state. The state must have its storage set.
void reset_stream(ChunkerState& state, bool keep_pending_code = false);

// Runs input..end through the splitter; returns the number of pictures that
// ended. Empties the output area first. Stops at a rejected sequence
// extension (state.error is set then).
int32_t split_input(ChunkerState& state, const uint8_t* input, const uint8_t* end);

// Completes the pending chunk as if a start code followed it, so that the
// picture it belongs to ends with it and a slice is rewritten; the chunk's
// output is appended without a closing prefix. The next input starts a chunk
// without a value byte of its own; when it starts with a start code, that
// code's prefix goes out only if the completed chunk did, as inside a stream.
// Returns the number of pictures that ended.
int32_t end_picture(ChunkerState& state);

// Appends the pending chunk unchanged (nothing while its picture is dropped).
void flush_pending(ChunkerState& state);

// Appends bytes to the output area (to the log when there is one).
void append_output(ChunkerState& state, const uint8_t* bytes, std::size_t n);

// Appends bytes to the output area itself, growing it when a host exceeds
// the documented input-size contract.
void store_output(ChunkerState& state, const uint8_t* bytes, std::size_t n);

// The output form of a completed chunk: its value byte (none for a
// continuation), then the rewritten slice when `rewritten` is set, else the
// chunk's bytes. append(const uint8_t*, size_t) takes each part.
template <class Append>
void chunk_output(Append&& append, uint8_t code, const uint8_t* chunk, std::size_t len, const BitWriter* rewritten) {
    if (code != kContinuationCode) append(&code, 1);
    if (rewritten != nullptr) {
        append(rewritten->buf, rewritten->bytes);
    } else {
        append(chunk, len);
    }
}

}  // namespace quorvex

#endif  // QUORVEX_ENGINE_SPLITTER_H
