// RdBlocks: the reduction policy of the rate-distortion mode for the slice
// rewriter. Every block's codes are read whole, its levels chosen by the
// level chooser under the picture's lambda (block/rd_levels.h) and written
// again; intra DC codes are copied.
//
// The macroblock syntax is still copied by the rewriter, so a coded block
// stays coded: a non-intra block keeps the best choice with at least one
// level, not the empty one the chooser may prefer. Leaving such blocks out
// of coded_block_pattern (block/rd_levels.h's `empty`, slice/mb_plan.h)
// needs a rewriter that writes macroblock syntax anew.
//
// Mismatch control of intra blocks: the DC reconstructs to intra_dc_mult ×
// its value, even for every DC precision but 11 bits, so the parity the
// chooser starts from is 0 there; with 11-bit precision the DC's own parity
// is not followed (its reconstruction would need the DC predictors), which
// can misjudge coefficient 63's correction by one.
#ifndef QUORVEX_SLICE_RD_BLOCKS_H
#define QUORVEX_SLICE_RD_BLOCKS_H

#include <bit>
#include <cstdint>

#include "bits/bit_reader.h"
#include "bits/bit_writer.h"
#include "block/block_coding.h"
#include "block/rd_block_io.h"
#include "block/rd_levels.h"
#include "slice/fixed_rules.h"
#include "slice/picture_params.h"
#include "syntax/coef_tables.h"

namespace quorvex {

class RdBlocks {
public:
    explicit RdBlocks(const PictureParams& picture) {
        in_scan_order(picture.intra_quantiser_matrix, picture.scan, intra_weight_);
        in_scan_order(picture.non_intra_quantiser_matrix, picture.scan, non_intra_weight_);
        lambda_ = static_cast<int64_t>(picture.rd_lambda * kRdLambdaOne + 0.5);
    }

    template <bool Mpeg1, bool B15>
    void intra_blocks(BitReader& r, BitWriter& w, int q) {
        RdBlockSpec spec;
        spec.intra = true;
        spec.mpeg1 = Mpeg1;
        spec.intra_vlc_b15 = B15;
        spec.quantiser_scale = q;
        spec.weight = intra_weight_;
        spec.lambda = lambda_;
        const CoefTable& table = B15 ? kB15Table : kB14Table;
        for (int b = 0; b < 6; ++b) {
            refill(r);
            if (b < 4) {
                copy_dc<true>(r, w);
            } else {
                copy_dc<false>(r, w);
            }
            read_block_levels<Mpeg1>(r, table, table, true, B15 ? 4 : 2, block_);
            choose_coded_levels(spec, block_.coefficients(), chosen_);
            write_block_levels<Mpeg1>(w, B15 ? kB15PairCodes : kB14PairCodes, true, block_, chosen_);
        }
    }

    template <bool Mpeg1>
    void coded_blocks(BitReader& r, BitWriter& w, int q, uint32_t pattern) {
        RdBlockSpec spec;
        spec.mpeg1 = Mpeg1;
        spec.quantiser_scale = q;
        spec.weight = non_intra_weight_;
        spec.lambda = lambda_;
        for (int n = std::popcount(pattern); n > 0; --n) {
            read_block_levels<Mpeg1>(r, kB14FirstTable, kB14Table, false, 2, block_);
            if (block_.count == 0) {
                // A damaged block without a level: written as +1 at position
                // 0, as the fixed rules write an empty block.
                block_.pos[0] = 0;
                block_.level[0] = 1;
                block_.count = 1;
            }
            choose_coded_levels(spec, block_.coefficients(), chosen_);
            write_block_levels<Mpeg1>(w, kB14PairCodes, false, block_, chosen_);
        }
    }

private:
    uint8_t intra_weight_[64];
    uint8_t non_intra_weight_[64];
    int64_t lambda_ = 0;
    ReadBlock block_;
    int16_t chosen_[64];
};

}  // namespace quorvex

#endif  // QUORVEX_SLICE_RD_BLOCKS_H
