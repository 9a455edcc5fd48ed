// FixedRules: the reduction policy of the fixed thinning rules
// (block/thinning.h) for the slice rewriter. It keeps the keep thresholds of
// both quantiser matrices under the scale they were made for and runs the
// block loops of a macroblock with the one-pass requantizers.
#ifndef QUORVEX_SLICE_FIXED_RULES_H
#define QUORVEX_SLICE_FIXED_RULES_H

#include <bit>
#include <cstdint>
#include <type_traits>

#include "bits/bit_reader.h"
#include "bits/bit_writer.h"
#include "block/block_coding.h"
#include "block/thinning.h"
#include "slice/picture_params.h"
#include "syntax/coef_tables.h"

namespace quorvex {

// A quantiser matrix in the order of `scan`, unrolled: a load of the index,
// a load and a store per entry.
inline void in_scan_order(const uint8_t* matrix, const uint8_t* scan, uint8_t* out) {
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) out[i] = matrix[scan[i]];
}

class FixedRules {
public:
    explicit FixedRules(const PictureParams& picture) : p_(picture) {}

    // The six blocks of an intra macroblock under quantiser scale q: each DC
    // code copied, its AC codes thinned. B15: intra_vlc_format 1, Table
    // B-15; a parameter of the template so that the code tables are
    // constants rather than pointers in registers.
    template <bool Mpeg1, bool B15>
    [[gnu::always_inline]] inline void intra_blocks(BitReader& reader, BitWriter& writer, int q) {
        const FastCoefTable& fast = B15 ? kB15Fast : kB14Fast;
        const CoefTable& table = B15 ? kB15Table : kB14Table;
        const PairCodeTable& codes = B15 ? kB15PairCodes : kB14PairCodes;
        const uint8_t* keep_from = intra_thresholds(q);
        // The loop over table codes in the form the scale's thresholds
        // favour (see intra_skips_runs).
        auto six_blocks = [&](auto skip_runs) {
            BitReader r;
            copy_state(r, reader);
            BitWriter w;
            copy_state(w, writer);
            for (int b = 0; b < 6; ++b) {
                refill(r);
                if (b < 4) {
                    copy_dc<true>(r, w);
                } else {
                    copy_dc<false>(r, w);
                }
                requantize_intra_ac<Mpeg1, decltype(skip_runs)::value>(r, w, fast, table, codes, intra_.weight, q,
                                                                      keep_from, intra_least_from_);
                refill(r);
            }
            copy_state(reader, r);
            copy_state(writer, w);
        };
        if (intra_skips_runs(intra_least_from_)) {
            six_blocks(std::true_type{});
        } else {
            six_blocks(std::false_type{});
        }
    }

    // The coded blocks of a non-intra macroblock (one per bit of pattern).
    template <bool Mpeg1>
    [[gnu::always_inline]] inline void coded_blocks(BitReader& reader, BitWriter& writer, int q, uint32_t pattern) {
        const uint8_t* keep_from = non_intra_thresholds(q);
        BitReader r;
        copy_state(r, reader);
        BitWriter w;
        copy_state(w, writer);
        // Luminance and chrominance blocks take the same tables and matrix:
        // one pass per coded block, without a branch per pattern bit.
        for (int n = std::popcount(pattern); n > 0; --n) {
            requantize_non_intra<Mpeg1>(r, w, non_intra_.weight, q, keep_from);
        }
        copy_state(reader, r);
        copy_state(writer, w);
    }

private:
    // One matrix in scan order and its keep thresholds under the scale they
    // were made for (-1: none yet).
    struct Thresholds {
        int q = -1;
        uint8_t weight[64];
        uint8_t keep_from[64];
    };
    using MakeThresholds = void (*)(const uint8_t* weight, int q, uint8_t* keep_from);

    // Remakes t when a macroblock changed the scale: on first use in full,
    // with the matrix put in scan order, later only the positions a scale
    // decides. True when it remade them.
    bool refresh(Thresholds& t, int q, const uint8_t* matrix, MakeThresholds full, MakeThresholds scale_positions) {
        if (t.q == q) return false;
        if (t.q < 0) {
            in_scan_order(matrix, p_.scan, t.weight);
            full(t.weight, q, t.keep_from);
        } else {
            scale_positions(t.weight, q, t.keep_from);
        }
        t.q = q;
        return true;
    }
    const uint8_t* intra_thresholds(int q) {
        if (refresh(intra_, q, p_.intra_quantiser_matrix, intra_keep_thresholds, intra_scale_thresholds)) {
            intra_least_thresholds(intra_.keep_from, intra_least_from_);
        }
        return intra_.keep_from;
    }
    const uint8_t* non_intra_thresholds(int q) {
        refresh(non_intra_, q, p_.non_intra_quantiser_matrix, non_intra_keep_thresholds, non_intra_scale_thresholds);
        return non_intra_.keep_from;
    }

    const PictureParams& p_;
    Thresholds intra_;
    Thresholds non_intra_;
    uint8_t intra_least_from_[kLeastFromSize];
};

}  // namespace quorvex

#endif  // QUORVEX_SLICE_FIXED_RULES_H
