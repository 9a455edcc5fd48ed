// The slice rewriter of the rate-distortion mode for I, P and B pictures: it
// reads each macroblock whole, has its blocks' levels chosen (RdBlocks), and
// then writes the macroblock's syntax anew, so that a non-intra macroblock
// may lose every block:
//
//   address increment    written, counting the macroblocks skipped since the
//                        last one written (escapes included; stuffing goes)
//   macroblock_type      the plan's (slice/mb_plan.h)
//   motion type          copied; "frame" or "field" for the zero vector
//                        that stands for no motion compensation
//   dct_type             copied where the macroblock still carries blocks
//                        or is intra
//   quantiser_scale_code only where the decoder's scale is not the one the
//                        blocks were chosen under: a dropped macroblock's
//                        change moves to the next one with blocks
//   motion vectors       copied bit for bit, concealment vectors and their
//                        marker included
//   coded_block_pattern  of the blocks kept
//
// A macroblock left without blocks is skipped where skip_decodes_same()
// says a skip predicts the same, else written "not coded" with its
// prediction; which needs to know, before writing a macroblock, whether it
// ends the slice, so each macroblock is written after the next address
// increment is read. The decoder's prediction state the rules depend on is
// followed through the slice (PredictionState).
//
// A B macroblock's blocks may also be requantised to twice the scale
// (RdBlocks::requantise) where that costs less under the picture's lambda,
// the quantiser changes it needs counted. B pictures only: what a coarser
// scale loses there no picture inherits, while in P pictures the loss
// drifts on and the per-macroblock cost does not see it (measured: the gain
// is in B pictures, P pictures lost).
//
// The slice header is copied; what follows the last macroblock (stuffing,
// or what a damaged slice holds) goes out with the chunk's tail.
#ifndef QUORVEX_SLICE_RD_SLICE_REWRITER_H
#define QUORVEX_SLICE_RD_SLICE_REWRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bits/bit_reader.h"
#include "bits/bit_writer.h"
#include "slice/mb_plan.h"
#include "slice/motion_vectors.h"
#include "slice/picture_params.h"
#include "slice/rd_blocks.h"
#include "slice/slice_rewriter.h"
#include "syntax/mb_encode_tables.h"
#include "syntax/mb_tables.h"

namespace quorvex {

namespace {

namespace slice_detail {

// What the skip rules need of a macroblock's motion vectors.
struct VectorCodes {
    uint32_t own_parity = 0;  // the field select naming the field picture's own parity
    bool codes_zero = true;
    bool own_parity_only = true;
    void motion_code(int magnitude) { codes_zero = codes_zero && magnitude == 0; }
    void field_select(uint32_t bit) { own_parity_only = own_parity_only && bit == own_parity; }
};

// Which skips the rewriter writes. Skipping a macroblock without motion
// compensation in a P picture is what the standard defines a skip to be;
// every other skip rests on the rules of skip_decodes_same(). Tests turn
// those off to compare the output against one where such macroblocks are
// written "not coded", which decodes the same by construction.
enum class RdSkips : uint8_t { kAll, kWithoutMotionOnly };

// Bits of one quantiser change: quantiser_scale_code and the longer type.
inline constexpr int kQuantChangeBits = 9;

// Intra macroblocks: the largest scale read at which coarser ones are tried,
// and the bits a coarser scale must save beyond its changes
// (RdSliceRewriter::write_intra).
inline constexpr int32_t kIntraRequantMaxScale = 4;
inline constexpr int kIntraRequantMargin = 48;

// Counts of what the rewriter made of the non-intra macroblocks that lost
// every block, for tests and benchmarks.
struct RdSliceCounts {
    uint32_t skipped = 0;
    uint32_t not_coded = 0;
    uint32_t kept_one = 0;  // kept a block: nothing without one was exact
};

class RdSliceRewriter {
public:
    RdSliceRewriter(const PictureParams& p, const uint8_t* chunk, std::size_t len, RdSkips skips = RdSkips::kAll)
        : p_(p),
          skips_(skips),
          frame_(p.picture_structure == kStructureFrame),
          chunk_(chunk),
          len_(len),
          type_(p.picture_coding_type),
          motion_bits_(!p.mpeg1 && !(frame_ && p.frame_pred_frame_dct != 0)),
          dct_type_(frame_ && p.frame_pred_frame_dct == 0 && !p.mpeg1),
          forward_(VectorSizes::of(p.f_motion)),
          backward_(VectorSizes::of(p.b_motion)),
          blocks_(p) {}

    // Rewrites the macroblocks; false when the slice holds a macroblock_type
    // its picture cannot code (a damaged slice, emitted verbatim). tail_from
    // is the bit position from which the chunk goes out as it is.
    bool run(int slice_code, BitReader& r, BitWriter& w, uint64_t& tail_from);

    int32_t quantizer_scale() const { return scale_of(code_); }
    int32_t v_offset() const { return v_offset_; }
    SliceQuantisers quantisers() const { return q_; }
    const RdSliceCounts& counts() const { return counts_; }

private:
    // One macroblock as read.
    struct Read {
        uint8_t flags = 0;
        uint8_t motion_type = kNoMotion;
        uint32_t motion_code = 0;  // the 2-bit motion type as read (when motion_bits_)
        uint32_t dct_type = 0;
        uint64_t vectors_from = 0;  // the vector elements' bits in the chunk
        uint64_t vectors_to = 0;
        uint32_t pattern = 0;
        VectorCodes codes;
    };

    // The first quantiser_scale_code whose scale is at least twice code's
    // (code itself where there is none).
    uint32_t coarser_code(uint32_t code) const { return coarser_code(code, 2, 1); }

    // The first quantiser_scale_code whose scale is at least num / den times
    // code's (code itself where there is none).
    uint32_t coarser_code(uint32_t code, int32_t num, int32_t den) const {
        const int32_t target = num * scale_of(code);
        for (uint32_t c = code + 1; c < 32; ++c) {
            if (scale_of(c) * den >= target) return c;
        }
        return code;
    }

    int32_t scale_of(uint32_t code) const {
        return p_.q_scale_type ? kNonLinearQuantiserScale[code] : static_cast<int32_t>(2 * code);
    }

    // Advances past one macroblock; false when the slice ends at a row end.
    bool advance(int& x) {
        x += 16;
        if (x != p_.coded_width) return true;
        if (!p_.mpeg1) return false;
        v_offset_ += 16;
        if (v_offset_ >= p_.coded_height) return false;
        x = 0;
        return true;
    }

    // Advances past `count` skipped macroblocks; false where an MPEG-2 slice
    // would end on one (a damaged slice).
    bool skip(int& x, int count) {
        for (int skipped = 0; skipped < count; ++skipped) {
            if (!advance(x)) return false;
        }
        return true;
    }

    bool read_macroblock(BitReader& r, Read& mb);
    template <bool Mpeg1, bool ReadB15, bool WriteB15>
    int32_t write_intra(BitReader& r, BitWriter& w, const Read& mb, MacroblockFacts& facts, uint32_t increment);
    void write_header(BitWriter& w, const Read& mb, const MacroblockPlan& plan, uint32_t increment);

    const PictureParams& p_;
    const RdSkips skips_;
    const bool frame_;
    const uint8_t* const chunk_;
    const std::size_t len_;
    const int type_;
    const bool motion_bits_;  // motion types are coded, not implied
    const bool dct_type_;
    const VectorSizes forward_;
    const VectorSizes backward_;
    uint32_t code_ = 1;          // quantiser_scale_code as read
    uint32_t decoder_code_ = 1;  // quantiser_scale_code in force as written
    int32_t v_offset_ = 0;
    SliceQuantisers q_;
    RdSliceCounts counts_;
    RdBlocks blocks_;
};

inline bool RdSliceRewriter::read_macroblock(BitReader& r, Read& mb) {
    refill(r);
    if (type_ == kCodingI) {
        const vlc::Entry& e = kMbTypeITable[peek(r, 2)];
        mb.flags = static_cast<uint8_t>(e.value);
        drop(r, e.len);
    } else {
        const vlc::Entry& e = (type_ == kCodingP ? kMbTypePTable : kMbTypeBTable)[peek(r, 6)];
        mb.flags = static_cast<uint8_t>(e.value);
        if (mb.flags == 0) return false;  // B's invalid 000000
        drop(r, e.len);
    }
    const bool intra = (mb.flags & kMbIntra) != 0;
    bool predicted = (mb.flags & (kMbForward | kMbBackward)) != 0;
    if (predicted) {
        if (motion_bits_) {
            mb.motion_code = peek(r, 2);
            drop(r, 2);
            mb.motion_type = static_cast<uint8_t>(mb.motion_code);
        } else {
            mb.motion_type = kFrameMotion;
        }
    }
    if (dct_type_ && (mb.flags & (kMbIntra | kMbPattern)) != 0) {
        mb.dct_type = peek(r, 1);
        drop(r, 1);
    }
    if ((mb.flags & kMbQuant) != 0) {
        code_ = peek(r, 5);
        drop(r, 5);
    }
    mb.codes.own_parity = p_.picture_structure == kStructureBottomField ? 1 : 0;
    mb.vectors_from = bits_consumed(r);
    if (intra) {
        if (p_.concealment_motion_vectors != 0) skip_concealment_vectors(r, forward_, !frame_, mb.codes);
    } else if (predicted) {
        PredictionKind kind = PredictionKind::kMpeg1;
        bool forward_only = false;
        if (!p_.mpeg1) {
            switch (mb.motion_type) {
                case kFieldMotion:
                    kind = frame_ ? PredictionKind::kFrameField : PredictionKind::kField;
                    break;
                case kFrameMotion:
                    kind = frame_ ? PredictionKind::kFrame : PredictionKind::k16x8;
                    break;
                case kDualPrime:
                    kind = frame_ ? PredictionKind::kFrameDualPrime : PredictionKind::kFieldDualPrime;
                    forward_only = true;
                    break;
                default:  // the reserved motion type: no vectors, never skipped
                    mb.codes.codes_zero = false;
                    predicted = false;
                    break;
            }
        }
        if (predicted || p_.mpeg1) {
            // Dual prime reads forward vectors only, even with a backward flag.
            if ((mb.flags & kMbForward) != 0 || forward_only) skip_motion_vectors(r, forward_, kind, mb.codes);
            if ((mb.flags & kMbBackward) != 0 && !forward_only) skip_motion_vectors(r, backward_, kind, mb.codes);
        }
    }
    mb.vectors_to = bits_consumed(r);
    if ((mb.flags & kMbPattern) != 0) {
        ensure_bits(r, kCbpMaxBits);
        const vlc::Entry& e = kCbpTable[peek(r, 9)];
        drop(r, e.len);
        mb.pattern = static_cast<uint32_t>(e.value);
    }
    return true;
}

inline void RdSliceRewriter::write_header(BitWriter& w, const Read& mb, const MacroblockPlan& plan,
                                          uint32_t increment) {
    encode_mba_increment(increment, [&](uint32_t bits, uint32_t len) { put_bits(w, bits, len); });
    put_bits(w, plan.type_code.bits, plan.type_code.len);
    if (plan.zero_motion) {
        // No motion compensation as a forward zero vector: frame motion in a
        // frame picture, field motion from the own parity in a field one.
        if (motion_bits_) put_bits(w, frame_ ? kFrameMotion : kFieldMotion, 2);
    } else if ((plan.flags & (kMbForward | kMbBackward)) != 0 && motion_bits_) {
        put_bits(w, mb.motion_code, 2);
    }
    if (dct_type_ && (plan.flags & (kMbIntra | kMbPattern)) != 0) put_bits(w, mb.dct_type, 1);
    if ((plan.flags & kMbQuant) != 0) put_bits(w, static_cast<uint32_t>(plan.decoder_code), 5);
    if (plan.zero_motion) {
        if (!frame_ && !p_.mpeg1) put_bits(w, mb.codes.own_parity, 1);  // MPEG-1 vectors have no field select
        put_bits(w, 0b11, 2);  // horizontal and vertical motion_code 0
    } else if (mb.vectors_to > mb.vectors_from) {
        copy_bits(w, chunk_, len_, mb.vectors_from, mb.vectors_to);
    }
    if (plan.pattern != 0) put_bits(w, plan.pattern_code.bits, plan.pattern_code.len);
}

// Reads an intra macroblock's blocks, chooses their levels at the scale read
// and, in I pictures of a fine scale (up to kIntraRequantMaxScale), at
// coarser scales (x1.5, x2, x3), and writes the macroblock with the
// cheapest; returns the scale its blocks are written at.
//
// A change of scale costs a quantiser_scale_code and the longer type, here
// unless the decoder has that scale already, and as much again where the
// scale goes back; staying at the scale read saves this macroblock's change
// where the decoder has another. A margin of kIntraRequantMargin bits more
// keeps the change to where it gains clearly: the macroblocks of a finely
// quantised picture all turn coarser near one lambda, a size curve far
// steeper than the rate controller's model, which then swung the pictures
// of an intra-only stream between 50% and 97% of their size (measured).
// Coarser scales are not tried above kIntraRequantMaxScale: up to 8 the
// gain measured under 0.05 dB on DVD-rate streams, for 5 to 10% more time,
// and above it a loss (the error spreads through the GOP).
template <bool Mpeg1, bool ReadB15, bool WriteB15>
int32_t RdSliceRewriter::write_intra(BitReader& r, BitWriter& w, const Read& mb, MacroblockFacts& facts,
                                     uint32_t increment) {
    constexpr int kChangeBits = 6;  // 5 of the code, 1 of the type
    const int32_t scale = scale_of(code_);
    int32_t block_scale = scale;
    blocks_.choose_intra<Mpeg1, ReadB15, WriteB15>(r, scale);
    if (type_ == kCodingI && scale <= kIntraRequantMaxScale) {
        static constexpr int32_t kFactors[][2] = {{3, 2}, {2, 1}, {3, 1}};
        uint32_t tried = code_;
        for (const auto& factor : kFactors) {
            const uint32_t c = coarser_code(code_, factor[0], factor[1]);
            if (c == tried) continue;
            tried = c;
            const int extra = (decoder_code_ != c ? kChangeBits : 0) - (decoder_code_ != code_ ? kChangeBits : 0) +
                              kChangeBits + kIntraRequantMargin;
            if (blocks_.requantise_intra<Mpeg1, WriteB15>(scale, scale_of(c), extra)) {
                facts.quantiser_code = static_cast<int>(c);
                block_scale = scale_of(c);
            }
        }
    }
    const MacroblockPlan plan = plan_macroblock(facts);
    write_header(w, mb, plan, increment);
    decoder_code_ = static_cast<uint32_t>(plan.decoder_code);
    blocks_.write_intra<Mpeg1, WriteB15>(w);
    return block_scale;
}

inline bool RdSliceRewriter::run(int slice_code, BitReader& r, BitWriter& w, uint64_t& tail_from) {
    v_offset_ = (slice_code - 1) * 16;
    code_ = read_slice_header(r);
    decoder_code_ = code_;
    copy_bits(w, chunk_, len_, 0, bits_consumed(r));
    tail_from = bits_consumed(r);
    int increment = address_increment(r);
    if (increment == kEndOfSlice) return true;
    int x = increment * 16;
    const bool mpeg1 = p_.mpeg1 != 0;
    PredictionState state;
    bool first = true;
    uint32_t carried = 0;  // macroblocks skipped since the last one written, by the input or by us
    for (;;) {
        // The input's skipped macroblocks before this one.
        if (increment > 0) state = after_skipped(state, type_);
        Read mb;
        if (!read_macroblock(r, mb)) return false;
        const int32_t scale = scale_of(code_);
        int32_t block_scale = scale;  // the scale of the blocks as written
        SkipFacts facts;
        facts.picture_coding_type = type_;
        facts.field_picture = !frame_;
        facts.mpeg1 = mpeg1;
        facts.flags = mb.flags;
        facts.motion_type = mb.motion_type;
        facts.codes_zero = mb.codes.codes_zero;
        facts.own_parity = mb.codes.own_parity_only;
        facts.before = state;
        const uint32_t written_increment = carried + static_cast<uint32_t>(increment) + 1;
        MacroblockFacts plan_facts;
        plan_facts.picture_coding_type = type_;
        plan_facts.flags = mb.flags;
        plan_facts.quantiser_code = static_cast<int>(code_);
        plan_facts.decoder_code = static_cast<int>(decoder_code_);
        plan_facts.zero_vector_codable = state.predictors_zero;
        const bool intra = (mb.flags & kMbIntra) != 0;
        if (intra || (mb.flags & kMbPattern) != 0) {
            q_.in_sum += static_cast<uint32_t>(scale);
            ++q_.in_count;
        }
        if (intra) {
            if (mpeg1) {
                block_scale = write_intra<true, false, false>(r, w, mb, plan_facts, written_increment);
            } else if (p_.intra_vlc_format != 0) {
                block_scale = write_intra<false, true, true>(r, w, mb, plan_facts, written_increment);
            } else if (p_.rd_intra_vlc_format != 0) {
                block_scale = write_intra<false, false, true>(r, w, mb, plan_facts, written_increment);
            } else {
                block_scale = write_intra<false, false, false>(r, w, mb, plan_facts, written_increment);
            }
            carried = 0;
            q_.out_sum += static_cast<uint32_t>(block_scale);
            ++q_.out_count;
        } else if (mb.pattern != 0) {
            plan_facts.kept = static_cast<uint8_t>(mpeg1 ? blocks_.choose_coded<true>(r, scale, mb.pattern)
                                                         : blocks_.choose_coded<false>(r, scale, mb.pattern));
            if (type_ == kCodingB && plan_facts.kept != 0) {
                const uint32_t coarser = coarser_code(code_);
                if (coarser != code_) {
                    // The change costs a quantiser_scale_code and a longer
                    // type here, unless the decoder has that scale already,
                    // and about as much again where the scale goes back.
                    const int extra = (decoder_code_ != coarser ? kQuantChangeBits : 0) + kQuantChangeBits;
                    uint32_t kept = 0;
                    const int32_t coarser_scale = scale_of(coarser);
                    if (mpeg1 ? blocks_.requantise<true>(scale, coarser_scale, extra, kept)
                              : blocks_.requantise<false>(scale, coarser_scale, extra, kept)) {
                        plan_facts.kept = static_cast<uint8_t>(kept);
                        plan_facts.quantiser_code = static_cast<int>(coarser);
                        block_scale = coarser_scale;
                    }
                }
            }
        }  // else a pattern code of 0 (not valid for 4:2:0): there are no blocks to fall back on
        const uint64_t end = bits_consumed(r);
        // Whether the slice ends here: a row end (MPEG-2), no further
        // increment, or one that runs past the row (a damaged slice, whose
        // rest goes out as read).
        bool last = !advance(x);
        int next = 0;
        if (!last) {
            ensure_bits(r, 11);
            next = address_increment(r);
            last = next == kEndOfSlice || !skip(x, next);
        }
        if (!intra) {
            facts.slice_end = first || last;
            plan_facts.skippable = skip_decodes_same(facts);
            if (skips_ == RdSkips::kWithoutMotionOnly && (type_ != kCodingP || (mb.flags & kMbForward) != 0)) {
                plan_facts.skippable = false;
            }
            MacroblockPlan plan = plan_macroblock(plan_facts);
            if (plan.write == MacroblockWrite::kCoded && plan_facts.kept == 0 && mb.pattern != 0) {
                // Only a macroblock that lost every block but must keep one
                // needs the cheapest block, which may take choosing levels.
                plan_facts.fallback = static_cast<uint8_t>(blocks_.cheapest());
                plan = plan_macroblock(plan_facts);
            }
            if (plan.write != MacroblockWrite::kSkipped &&
                (plan.type_code.len == 0 || ((plan.flags & kMbPattern) != 0 && plan.pattern == 0))) {
                return false;
            }
            if ((mb.flags & kMbPattern) != 0 && plan_facts.kept == 0) {
                if (plan.write == MacroblockWrite::kSkipped) {
                    ++counts_.skipped;
                } else if (plan.write == MacroblockWrite::kNotCoded) {
                    ++counts_.not_coded;
                } else {
                    ++counts_.kept_one;
                }
            }
            if (plan.write == MacroblockWrite::kSkipped) {
                carried = written_increment;
                state = after_skipped(state, type_);
            } else {
                write_header(w, mb, plan, written_increment);
                carried = 0;
                decoder_code_ = static_cast<uint32_t>(plan.decoder_code);
                if (plan.pattern != 0) {
                    if (mpeg1) {
                        blocks_.write_coded<true>(w, plan.pattern);
                    } else {
                        blocks_.write_coded<false>(w, plan.pattern);
                    }
                    q_.out_sum += static_cast<uint32_t>(block_scale);
                    ++q_.out_count;
                }
                state = after_decoded(state, facts, false);
            }
        } else {
            state = after_decoded(state, facts, p_.concealment_motion_vectors != 0);
        }
        if (last) {
            tail_from = end;
            return true;
        }
        first = false;
        increment = next;
    }
}

}  // namespace slice_detail

// Rewrites the slice chunk of an I, P or B picture (the bytes after its value
// byte, slice_code 1..175) into scratch.writer in the rate-distortion mode,
// as rewrite_slice does.
inline bool rewrite_slice_rd(const PictureParams& picture, SliceScratch& scratch, int slice_code, uint8_t* chunk,
                             std::size_t len, slice_detail::RdSliceCounts* counts = nullptr,
                             slice_detail::RdSkips skips = slice_detail::RdSkips::kAll) {
    using namespace slice_detail;
    BitWriter& w = scratch.writer;
    if (!reset_writer(w)) return false;
    std::memset(chunk + len, 0, 8);  // zero bits past the chunk for the reader
    BitReader reader;
    start_reader(reader, chunk, len);
    RdSliceRewriter rewriter(picture, chunk, len, skips);
    uint64_t tail_from = 0;
    if (!rewriter.run(slice_code, reader, w, tail_from)) return false;
    const uint64_t consumed = bits_consumed(reader);
    scratch.consumed = consumed;
    scratch.quantizer_scale = rewriter.quantizer_scale();
    scratch.v_offset = rewriter.v_offset();
    scratch.quantisers = rewriter.quantisers();
    if (counts != nullptr) *counts = rewriter.counts();
    return finish_slice(w, chunk, len, consumed, tail_from);
}

}  // namespace

}  // namespace quorvex

#endif  // QUORVEX_SLICE_RD_SLICE_REWRITER_H
