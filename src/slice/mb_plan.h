// The macroblock syntax to write once the level chooser has decided which
// blocks of a macroblock stay coded: its new macroblock_type, pattern and
// quantiser, or that it is written without blocks, or skipped.
//
// - An intra macroblock keeps all its blocks and stays intra.
// - A non-intra macroblock with blocks left keeps its prediction and writes
//   the blocks left in its coded_block_pattern.
// - One left without blocks is skipped where the caller says a skip decodes
//   to the same prediction; else it becomes "not coded" with its prediction
//   (P and B types without a pattern). A P macroblock without motion
//   compensation has no such type: it becomes forward-predicted with a zero
//   vector, which predicts the same pixels and leaves the same vector
//   predictors (both are reset to zero).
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
            plan.flags = kMbForward;
            plan.zero_motion = true;
        }
    }
    if ((plan.flags & kMbQuant) != 0) plan.decoder_code = f.quantiser_code;
    if (const MbTypeEncodeTable* table = mb_type_encode_table(f.picture_coding_type)) plan.type_code = (*table)[plan.flags];
    if (plan.pattern != 0) plan.pattern_code = kCbp420Encode[plan.pattern];
    return plan;
}

}  // namespace quorvex

#endif  // QUORVEX_SLICE_MB_PLAN_H
