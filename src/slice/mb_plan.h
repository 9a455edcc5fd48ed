// The macroblock syntax to write once the level chooser has decided which
// blocks of a macroblock stay coded: its new macroblock_type, pattern and
// quantiser, or that it is written without blocks, or skipped.
//
// - An intra macroblock keeps all its blocks and stays intra.
// - A non-intra macroblock with blocks left keeps its prediction and writes
//   the blocks left in its coded_block_pattern.
// - One left without blocks is skipped where a skip decodes to the same
//   prediction (skip_decodes_same, below); else it becomes "not coded" with
//   its prediction (P and B types without a pattern). A P macroblock without
//   motion compensation has no such type: it becomes forward-predicted with
//   a zero vector, which predicts the same pixels and leaves the same vector
//   predictors (zero), but only where the forward predictors are known to be
//   zero, so that the vector is coded by motion_code 0s. Elsewhere it keeps
//   one block, the fallback the caller names.
// - quantiser_scale_code is written only where the decoder's scale is not
//   already the one the blocks were chosen under: a macroblock that stops
//   carrying its quantiser (no blocks left, or the scale already in force)
//   passes the change on to the next macroblock with blocks. D pictures
//   have no quantiser.
//
// The caller writes what the plan says in the standard's order; dct_type
// belongs to frame pictures without frame_pred_frame_dct and only to
// macroblocks written intra or with a pattern.
#ifndef QUORVEX_SLICE_MB_PLAN_H
#define QUORVEX_SLICE_MB_PLAN_H

#include <cstdint>

#include "syntax/mb_encode_tables.h"
#include "syntax/mb_tables.h"

namespace quorvex {

struct MacroblockFacts {
    int picture_coding_type = 1;  // 1 I, 2 P, 3 B, 4 D
    uint8_t flags = 0;            // macroblock_type as read (kMb* bits)
    uint8_t kept = 0;             // non-intra: the blocks the chooser kept, within the pattern read
    int quantiser_code = 1;       // quantiser_scale_code the blocks were chosen under
    int decoder_code = 1;         // quantiser_scale_code in force before this macroblock (as written)
    // A skip here decodes to this macroblock's prediction: not the first or
    // last macroblock of the slice; P: a zero vector as a skip implies; B: the
    // previous macroblock's direction and vectors, not after an intra one.
    bool skippable = false;
    // P: the forward motion vector predictors are zero before this
    // macroblock, so a zero vector is written as motion_code 0s.
    bool zero_vector_codable = true;
    uint8_t fallback = 0;  // the pattern bit of the block to keep when nothing else is exact
};

enum class MacroblockWrite : uint8_t { kCoded, kNotCoded, kSkipped };

struct MacroblockPlan {
    MacroblockWrite write = MacroblockWrite::kCoded;
    uint8_t flags = 0;       // macroblock_type to write
    uint8_t pattern = 0;     // coded_block_pattern to write (kMbPattern set)
    bool zero_motion = false;  // write a zero forward vector in place of no motion compensation
    int decoder_code = 1;    // quantiser_scale_code in force after this macroblock
    CodeWord type_code;      // of `flags` (len 0 when skipped)
    CodeWord pattern_code;   // of `pattern` (len 0 without kMbPattern)
};

// When a non-intra macroblock left without blocks may be skipped: where the
// decoder, reading a skipped macroblock in its place, forms the same
// prediction and leaves the same motion vector predictors (PMVs) and
// prediction state for what follows. DC predictors need no care: a skipped
// macroblock resets them, as any non-intra one does.
//
// A skipped macroblock is never the first or the last of a slice.
// P pictures: a skip predicts forward with a zero vector (frame prediction in
// a frame picture, field prediction from the field of the picture's own
// parity in a field picture) and resets the PMVs, as a macroblock without
// motion compensation does. So that one may always be skipped. A forward
// macroblock may be when its vector is zero and it leaves the PMVs zero:
// every motion_code 0 with the PMVs known to be zero before it, frame motion
// in a frame picture, field motion from the own parity in a field picture.
// B pictures: a skip repeats the previous macroblock's prediction directions
// and takes its vectors from the PMVs, with frame prediction in a frame
// picture and field prediction in a field picture; the PMVs stay. A
// macroblock with every motion_code 0 has the PMVs as vectors, so it may be
// skipped when the previous macroblock is not intra, has its directions, and
// both are of the one shape whose vector the PMVs hold whole: frame motion in
// a frame picture; field motion in a field picture, and (the standard takes
// the skip's field from the previous macroblock, decoders also from the
// picture's parity) every field select of both naming the own parity.
// MPEG-1 has one kind of motion: directions and zero codes decide.
// Dual prime and 16x8 are never skipped.
// What the skip rules need of the decoder's state, as known without
// reconstructing vectors. At a slice start every PMV is zero.
struct PredictionState {
    bool predictors_zero = true;       // forward PMVs known to be zero
    bool previous_intra = false;       // the previous macroblock of the slice is intra
    uint8_t previous_prediction = 0;   // its kMbForward | kMbBackward
    bool previous_repeatable = false;  // its vectors are the PMVs whole, in the shape a B skip repeats
};

struct SkipFacts {
    int picture_coding_type = 2;  // 2 P, 3 B; other types never skip
    bool field_picture = false;
    bool mpeg1 = false;
    bool slice_end = false;   // first or last macroblock of its slice
    uint8_t flags = 0;        // macroblock_type as read
    uint8_t motion_type = 0;  // as read: 1 field, 2 frame (implied included; MPEG-1 with a vector), 3 dual prime
    bool codes_zero = true;   // every motion_code read is 0
    bool own_parity = true;   // field picture: every field select read names the picture's own parity
    PredictionState before;   // the decoder's state before the macroblock
};

// The motion of a macroblock is one a skip reproduces from the PMVs.
constexpr bool skip_shaped(const SkipFacts& f) {
    if (f.mpeg1) return true;
    if (!f.field_picture) return f.motion_type == 2;
    return f.motion_type == 1 && f.own_parity;
}

constexpr bool skip_decodes_same(const SkipFacts& f) {
    if (f.slice_end || (f.flags & kMbIntra) != 0) return false;
    const uint8_t prediction = f.flags & (kMbForward | kMbBackward);
    if (f.picture_coding_type == 2) {
        return prediction == 0 ||
               (prediction == kMbForward && f.before.predictors_zero && f.codes_zero && skip_shaped(f));
    }
    if (f.picture_coding_type == 3) {
        return prediction != 0 && !f.before.previous_intra && prediction == f.before.previous_prediction &&
               f.codes_zero && skip_shaped(f) && f.before.previous_repeatable;
    }
    return false;
}

// The state after a macroblock that is decoded (written, or read as the
// input has it) with the facts f. The PMVs are reset by an intra macroblock
// without concealment vectors and, in P pictures, by one without forward
// motion; other vectors are the PMVs plus their codes, so zero codes keep
// zero PMVs zero.
constexpr PredictionState after_decoded(const PredictionState& s, const SkipFacts& f, bool concealment) {
    PredictionState next;
    if ((f.flags & kMbIntra) != 0) {
        next.predictors_zero = !concealment || (s.predictors_zero && f.codes_zero);
        next.previous_intra = true;
        return next;
    }
    const uint8_t prediction = f.flags & (kMbForward | kMbBackward);
    const bool p_reset = f.picture_coding_type == 2 && (prediction & kMbForward) == 0;
    next.predictors_zero = p_reset || (s.predictors_zero && f.codes_zero);
    next.previous_prediction = prediction;
    next.previous_repeatable = skip_shaped(f);
    return next;
}

// The state after a skipped macroblock: in P pictures the PMVs are reset; in
// B pictures all stays (a skip repeats the previous macroblock).
constexpr PredictionState after_skipped(const PredictionState& s, int picture_coding_type) {
    PredictionState next = s;
    next.previous_intra = false;
    if (picture_coding_type == 2) {
        next.predictors_zero = true;
        next.previous_prediction = kMbForward;
        next.previous_repeatable = true;
    }
    return next;
}

constexpr MacroblockPlan plan_macroblock(const MacroblockFacts& f) {
    MacroblockPlan plan;
    plan.decoder_code = f.decoder_code;
    const bool d_picture = f.picture_coding_type == 4;
    const bool requant = !d_picture && f.quantiser_code != f.decoder_code;
    const uint8_t prediction = f.flags & (kMbForward | kMbBackward);
    const uint8_t kept = (f.flags & kMbPattern) != 0 ? f.kept : 0;

    if ((f.flags & kMbIntra) != 0) {
        plan.flags = static_cast<uint8_t>(kMbIntra | (requant ? kMbQuant : 0));
    } else if (kept != 0) {
        plan.flags = static_cast<uint8_t>(prediction | kMbPattern | (requant ? kMbQuant : 0));
        plan.pattern = kept;
    } else if (f.skippable) {
        plan.write = MacroblockWrite::kSkipped;
        return plan;
    } else {
        plan.write = MacroblockWrite::kNotCoded;
        plan.flags = prediction;
        if (f.picture_coding_type == 2 && prediction == 0) {
            if (f.zero_vector_codable) {
                plan.flags = kMbForward;
                plan.zero_motion = true;
            } else {
                plan.write = MacroblockWrite::kCoded;
                plan.flags = static_cast<uint8_t>(kMbPattern | (requant ? kMbQuant : 0));
                plan.pattern = f.fallback;
            }
        }
    }
    if ((plan.flags & kMbQuant) != 0) plan.decoder_code = f.quantiser_code;
    if (const MbTypeEncodeTable* table = mb_type_encode_table(f.picture_coding_type)) plan.type_code = (*table)[plan.flags];
    if (plan.pattern != 0) plan.pattern_code = kCbp420Encode[plan.pattern];
    return plan;
}

}  // namespace quorvex

#endif  // QUORVEX_SLICE_MB_PLAN_H
