// Motion vector elements: every element is copied through unchanged, so the
// slice layer only needs to know where each one ends. These functions read
// past the elements and leave the copying to the caller. No vector is
// reconstructed; an observer may be shown each motion_code's magnitude and
// each field select as they pass (the fixed rules' observer sees nothing).
#ifndef QUORVEX_SLICE_MOTION_VECTORS_H
#define QUORVEX_SLICE_MOTION_VECTORS_H

#include <algorithm>
#include <cstdint>

#include "bits/bit_reader.h"
#include "slice/picture_params.h"
#include "syntax/mb_tables.h"

namespace quorvex {

enum class PredictionKind : uint8_t {
    kFrame,
    kFrameField,
    kFrameDualPrime,
    kField,
    k16x8,
    kFieldDualPrime,
    kMpeg1,
};

// r_size from a stored f_code; values outside 1..9 are clamped so that a
// residual never exceeds 8 bits.
inline uint32_t residual_bits(int32_t f_code_minus_1) {
    return static_cast<uint32_t>(std::clamp(f_code_minus_1, 0, 8));
}

// The longest coded_block_pattern, which may follow the last vector without
// a refill.
inline constexpr uint32_t kCbpMaxBits = 9;

// The lengths of one direction's motion_code elements, fixed for a picture:
// a non-zero code is followed by its sign and r_size residual bits.
struct VectorSizes {
    uint32_t h_tail;  // 1 + r_size of the horizontal component
    uint32_t v_tail;  // 1 + r_size of the vertical component
    // The window's valid bits before a vector: the longest vector of any
    // kind (dual prime: two codes of 10 bits with their tails and two
    // 2-bit dmvectors; MPEG-1: two codes with the horizontal tail) and a
    // coded_block_pattern after it. At most 51.
    uint32_t need;

    static VectorSizes of(const MotionState& motion) {
        const uint32_t h = 1 + residual_bits(motion.f_code[0]);
        const uint32_t v = 1 + residual_bits(motion.f_code[1]);
        return {h, v, std::max(24 + h + v, 20 + 2 * h) + kCbpMaxBits};
    }
};

// Shown nothing: what the fixed rules pass.
struct IgnoreVectorCodes {
    [[gnu::always_inline]] void motion_code(int /*magnitude*/) {}
    [[gnu::always_inline]] void field_select(uint32_t /*bit*/) {}
};

// One motion_code with its sign and residual. Needs 19 valid bits.
template <class Seen = IgnoreVectorCodes>
[[gnu::always_inline]] inline void skip_motion_code(BitReader& r, uint32_t tail, Seen&& seen = {}) {
    const vlc::Entry& e = kMotionCodeTable[peek(r, 10)];
    seen.motion_code(e.value);
    drop(r, e.value == 0 ? 1u : e.len + tail);
}

// A horizontal and a vertical motion_code, with the optional field select
// before them. Needs 39 valid bits.
template <class Seen = IgnoreVectorCodes>
[[gnu::always_inline]] inline void skip_vector(BitReader& r, const VectorSizes& s, uint32_t field_select,
                                               Seen&& seen = {}) {
    if (field_select != 0) seen.field_select(peek(r, 1));
    drop(r, field_select);
    skip_motion_code(r, s.h_tail, seen);
    skip_motion_code(r, s.v_tail, seen);
}

// dmvector, Table B-11.
[[gnu::always_inline]] inline void skip_dmvector(BitReader& r) { drop(r, kDmvectorTable[peek(r, 2)].len); }

// The vector elements of one prediction direction of one macroblock. Each
// vector starts with s.need valid bits, so that after the last one the
// window still holds a coded_block_pattern.
template <class Seen = IgnoreVectorCodes>
[[gnu::always_inline]] inline void skip_motion_vectors(BitReader& r, const VectorSizes& s, PredictionKind kind,
                                                       Seen&& seen = {}) {
    switch (kind) {
        case PredictionKind::kFrame:
            ensure_bits(r, s.need);
            skip_vector(r, s, 0, seen);
            break;
        case PredictionKind::kFrameField:
        case PredictionKind::k16x8:
            ensure_bits(r, s.need);
            skip_vector(r, s, 1, seen);
            ensure_bits(r, s.need);
            skip_vector(r, s, 1, seen);
            break;
        case PredictionKind::kFrameDualPrime:
        case PredictionKind::kFieldDualPrime:
            ensure_bits(r, s.need);
            skip_motion_code(r, s.h_tail, seen);
            skip_dmvector(r);
            skip_motion_code(r, s.v_tail, seen);
            skip_dmvector(r);
            break;
        case PredictionKind::kField:
            ensure_bits(r, s.need);
            skip_vector(r, s, 1, seen);
            break;
        case PredictionKind::kMpeg1:
            ensure_bits(r, s.need);
            // Both components use the direction's one f_code.
            skip_motion_code(r, s.h_tail, seen);
            skip_motion_code(r, s.h_tail, seen);
            break;
    }
}

[[gnu::always_inline]] inline void skip_motion_vectors(BitReader& r, const MotionState& motion, PredictionKind kind) {
    skip_motion_vectors(r, VectorSizes::of(motion), kind);
}

// Concealment motion vectors of an intra macroblock, with their marker bit
// (at most 40 bits).
template <class Seen = IgnoreVectorCodes>
[[gnu::always_inline]] inline void skip_concealment_vectors(BitReader& r, const VectorSizes& s, bool field_picture,
                                                            Seen&& seen = {}) {
    ensure_bits(r, 40);
    skip_vector(r, s, field_picture ? 1 : 0, seen);
    drop(r, 1);  // marker_bit
}

[[gnu::always_inline]] inline void skip_concealment_vectors(BitReader& r, const MotionState& motion,
                                                            bool field_picture) {
    skip_concealment_vectors(r, VectorSizes::of(motion), field_picture);
}

}  // namespace quorvex

#endif  // QUORVEX_SLICE_MOTION_VECTORS_H
