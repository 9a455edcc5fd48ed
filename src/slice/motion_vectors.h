// Motion vector pass-through: every motion vector element is copied as read;
// what matters is where each element ends. No vector is reconstructed.
#ifndef QUORVEX_SLICE_MOTION_VECTORS_H
#define QUORVEX_SLICE_MOTION_VECTORS_H

#include <algorithm>
#include <cstdint>

#include "framing/context.h"
#include "slice/bit_reader.h"
#include "slice/mb_tables.h"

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

// One motion_code, its sign and its motion_residual. Needs 19 valid bits.
[[gnu::always_inline]] inline void pass_motion_code(BitReader& r, BitWriter& w, uint32_t r_size) {
    const vlc::Entry& e = kMotionCodeTable[peek(r, 10)];
    if (e.value == 0) {
        take(r, w, 1);
        return;
    }
    take(r, w, e.len + 1u + r_size);  // code, sign, residual
}

[[gnu::always_inline]] inline void pass_dmvector(BitReader& r, BitWriter& w) { take(r, w, kDmvectorTable[peek(r, 2)].len); }

[[gnu::always_inline]] inline void pass_field_select(BitReader& r, BitWriter& w) { take(r, w, 1); }

// The vector elements of one prediction direction of one macroblock. Inlined
// into the macroblock layer, whose reader and writer stay in registers. A
// refill leaves 56 valid bits or more, enough for the elements of one vector
// (a field select, two motion codes and two dmvectors: at most 42 bits), so
// there is one refill per vector.
[[gnu::always_inline]] inline void pass_motion_vectors(BitReader& r, BitWriter& w, const MotionState& motion,
                                                       PredictionKind kind) {
    const uint32_t h = residual_bits(motion.f_code[0]);
    const uint32_t v = residual_bits(motion.f_code[1]);
    switch (kind) {
        case PredictionKind::kFrame:
            refill(r);
            pass_motion_code(r, w, h);
            pass_motion_code(r, w, v);
            break;
        case PredictionKind::kFrameField:
            for (int field = 0; field < 2; ++field) {
                refill(r);
                pass_field_select(r, w);
                pass_motion_code(r, w, h);
                pass_motion_code(r, w, v);
            }
            break;
        case PredictionKind::kFrameDualPrime:
        case PredictionKind::kFieldDualPrime:
            refill(r);
            pass_motion_code(r, w, h);
            pass_dmvector(r, w);
            pass_motion_code(r, w, v);
            pass_dmvector(r, w);
            break;
        case PredictionKind::kField:
        case PredictionKind::k16x8:
            for (int part = 0; part < (kind == PredictionKind::k16x8 ? 2 : 1); ++part) {
                refill(r);
                pass_field_select(r, w);
                pass_motion_code(r, w, h);
                pass_motion_code(r, w, v);
            }
            break;
        case PredictionKind::kMpeg1:
            refill(r);
            pass_motion_code(r, w, h);
            pass_motion_code(r, w, h);  // both components use the forward/backward f_code
            break;
    }
}

// Concealment motion vectors of an intra macroblock, with their marker bit
// (at most 40 bits: one refill).
[[gnu::always_inline]] inline void pass_concealment_vectors(BitReader& r, BitWriter& w, const MotionState& motion,
                                                            bool field_picture) {
    refill(r);
    if (field_picture) pass_field_select(r, w);
    pass_motion_code(r, w, residual_bits(motion.f_code[0]));
    pass_motion_code(r, w, residual_bits(motion.f_code[1]));
    take(r, w, 1);  // marker_bit
}

}  // namespace quorvex

#endif  // QUORVEX_SLICE_MOTION_VECTORS_H
