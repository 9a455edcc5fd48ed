// TranscodeContext: the one per-stream record shared by every layer.
#ifndef QUORVEX_FRAMING_CONTEXT_H
#define QUORVEX_FRAMING_CONTEXT_H

#include <cstddef>
#include <cstdint>

namespace quorvex {

struct PictureRecord;

// Bytes in one chunk at most, and the zeroed margin the bit reader may load.
inline constexpr std::size_t kChunkLimit = 0x38000;  // 229,376
inline constexpr std::size_t kChunkMargin = 64;
// Output area of one Process call, as promised to hosts.
inline constexpr std::size_t kOutputAreaSize = 0x70000;  // 458,752
// The bit writer's buffer for one rewritten slice.
inline constexpr std::size_t kWriterBufferSize = 0x80000;  // 524,288

// Output bit writer of one rewritten slice. Bits are packed most significant
// first into a 64-bit accumulator that is stored 32 bits at a time.
struct BitWriter {
    uint8_t* buf = nullptr;  // kWriterBufferSize bytes, kept for the library's life
    uint32_t bytes = 0;      // complete bytes stored in buf
    uint64_t acc = 0;        // pending bits in its low `pending` bits
    uint32_t pending = 0;    // 0..31 between calls
    bool overflow = false;   // a store would have passed the buffer's end
};

// Input bit reader over one slice chunk. `window` holds the next unread bits
// left-aligned; `avail` of them are valid. Bytes from `off` on are not yet
// loaded. Past the chunk's end the reader delivers zero bits.
struct BitReader {
    const uint8_t* data = nullptr;  // chunk start; 8 zero bytes follow its end
    std::size_t len = 0;            // chunk length in bytes
    std::size_t off = 0;            // next byte offset to load
    uint64_t window = 0;
    uint32_t avail = 0;
};

// f_code pair of one prediction direction, each stored minus 1 (the number
// of motion_residual bits). From an MPEG-1 picture header index 1 holds the
// full_pel flag instead.
struct MotionState {
    int32_t f_code[2] = {0, 0};
};

struct TranscodeContext {
    BitWriter writer;
    BitReader reader;
    int32_t copy_suppressed = 0;
    alignas(16) int16_t block[64] = {};

    MotionState b_motion;
    MotionState f_motion;

    int32_t quantizer_scale = 0;
    int32_t v_offset = 0;

    uint8_t intra_quantiser_matrix[64] = {};
    uint8_t non_intra_quantiser_matrix[64] = {};

    int32_t coded_width = 0;
    int32_t coded_height = 0;
    int32_t picture_coding_type = 0;
    int32_t picture_structure = 0;
    int32_t frame_pred_frame_dct = 0;
    int32_t concealment_motion_vectors = 0;
    int32_t q_scale_type = 0;
    int32_t intra_vlc_format = 0;
    const uint8_t* scan = nullptr;

    PictureRecord* current_picture = nullptr;
    PictureRecord* forward_reference = nullptr;
    PictureRecord* backward_reference = nullptr;
    int32_t last_coded_width = 0;
    int32_t last_coded_height = 0;
    int32_t second_field = 0;
    int32_t mpeg1 = 0;
};

// Resets every field to zero or null except the writer's buffer, then points
// `scan` at the zigzag table.
void reset_context(TranscodeContext& context);

}  // namespace quorvex

#endif  // QUORVEX_FRAMING_CONTEXT_H
