// Start-code splitter and output assembly.
//
// The input is cut into chunks: the bytes after a start code's value byte up
// to and including the next start code's prefix 00 00 01. Each completed
// chunk goes to the dispatcher, then its output form to the output area.
#ifndef QUORVEX_FRAMING_SPLITTER_H
#define QUORVEX_FRAMING_SPLITTER_H

#include <cstddef>
#include <cstdint>

#include "framing/context.h"

namespace quorvex {

// Value given to a chunk without a start code of its own (stream head, the
// rest of a chunk cut at kChunkLimit); it is emitted without a value byte.
inline constexpr uint8_t kContinuationCode = 0xB4;
// A chunk with this value still being collected when a call's input ends is
// discarded, with the prefix before it.
inline constexpr uint8_t kEndOfInputCode = 0xBE;
inline constexpr uint32_t kNoPrefix = 0xFFFFFF00;

struct ChunkerState {
    TranscodeContext* context = nullptr;
    uint32_t start_code_window = 0;  // last three stored bytes in bits 31..8
    int32_t need_sequence_header = 0;
    int32_t skip_picture = 0;
    int32_t in_picture = 0;
    uint8_t* chunk_buf = nullptr;
    uint8_t* chunk_fill = nullptr;
    uint8_t chunk_code = 0;  // value byte of the pending chunk
    int32_t chunk_len = 0;   // length of the chunk being dispatched and emitted
    uint8_t* out_area = nullptr;
    uint32_t out_area_len = 0;
    uint32_t out_area_cap = 0;
    // Set by the dispatcher for the emission of the chunk it just handled:
    // skip_picture as it stood before the end-of-picture step, and whether
    // the slice layer left a rewritten form of the chunk in the bit writer.
    int32_t emit_skip = 0;
    int32_t slice_rewritten = 0;
};

// Framing reset: pool, storage, splitter state and context. With
// keep_pending_code the pending chunk keeps its value byte and the start-code
// detector its state (a reset in the middle of a call).
void reset_stream(ChunkerState& state, bool keep_pending_code = false);

// Runs input..end through the splitter; returns the number of pictures that
// ended. Empties the output area first.
int32_t split_input(ChunkerState& state, const uint8_t* input, const uint8_t* end);

// Appends the pending chunk unchanged (nothing while its picture is dropped).
void flush_pending(ChunkerState& state);

// Appends bytes to the output area, growing it when a host exceeds the
// documented input-size contract.
void append_output(ChunkerState& state, const uint8_t* bytes, std::size_t n);

// The static storage shared by every compressor object.
TranscodeContext& static_context();

}  // namespace quorvex

#endif  // QUORVEX_FRAMING_SPLITTER_H
