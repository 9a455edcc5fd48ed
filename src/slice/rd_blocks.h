// RdBlocks: the reduction policy of the rate-distortion mode for the slice
// rewriter. Every block's codes are read whole, its levels chosen by the
// level chooser under the picture's lambda (block/rd_levels.h) and written
// again; intra DC codes are copied.
//
// A non-intra block the chooser finds better left out leaves the
// macroblock's coded_block_pattern. The rate-distortion slice rewriter
// (slice/rd_slice_rewriter.h) chooses first and writes the macroblock's
// syntax after, so a macroblock may lose every block; under SliceRewriter,
// which copies macroblock syntax, the pattern's code is taken back for the
// smaller one and a macroblock keeps at least one block (the one that costs
// least to keep).
//
// A macroblock's blocks may be requantised to a coarser scale (requantise
// for non-intra ones, requantise_intra for intra ones), for the rewriter to
// weigh against the choice at the scale read.
//
// Mismatch control of intra blocks: the DC reconstructs to intra_dc_mult ×
// its value, even for every DC precision but 11 bits, so the parity the
// chooser starts from is 0 there; with 11-bit precision the DC's own parity
// is not followed (its reconstruction would need the DC predictors), which
// can misjudge coefficient 63's correction by one.
#ifndef QUORVEX_SLICE_RD_BLOCKS_H
#define QUORVEX_SLICE_RD_BLOCKS_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "bits/bit_reader.h"
#include "bits/bit_writer.h"
#include "block/block_coding.h"
#include "block/rd_block_io.h"
#include "block/rd_levels.h"
#include "slice/fixed_rules.h"
#include "slice/picture_params.h"
#include "syntax/coef_tables.h"
#include "syntax/mb_encode_tables.h"

namespace quorvex {

// Takes back the last n bits put (n = 1..32), as if they had not been: from
// the accumulator, and from the last word stored when it holds them. Nothing
// happens on an overflowed writer, whose output is not used.
inline void unput_bits(BitWriter& w, uint32_t n) {
    if (w.overflow) return;
    if (n > w.pending) {
        uint32_t big_endian = 0;
        std::memcpy(&big_endian, w.buf + w.bytes - 4, 4);
        w.bytes -= 4;
        const uint64_t low = w.acc & ((uint64_t{1} << w.pending) - 1);
        w.acc = (uint64_t{__builtin_bswap32(big_endian)} << w.pending) | low;
        w.pending += 32;
    }
    w.acc >>= n;
    w.pending -= n;
}

namespace detail {

// floor(n / d) for n below 2^27 and d of 1..255 as a multiply and a shift:
// with M = ceil(2^35 / d) = (2^35 + e) / d, e < d, n M / 2^35 exceeds n / d
// by n e / (d 2^35) < 1 / d, which never reaches the next integer. d = 0
// gives 0 (its n is 0 where it is used).
inline constexpr int kSmallDivideShift = 35;

struct SmallReciprocals {
    std::array<uint64_t, 256> m{};
};

constexpr SmallReciprocals small_reciprocals() {
    SmallReciprocals r{};
    for (uint64_t d = 1; d < 256; ++d) r.m[d] = ((uint64_t{1} << kSmallDivideShift) + d - 1) / d;
    return r;
}

inline constexpr SmallReciprocals kSmallReciprocals = small_reciprocals();

constexpr uint32_t divide_small(uint32_t n, uint64_t reciprocal) {
    return static_cast<uint32_t>((n * reciprocal) >> kSmallDivideShift);
}

}  // namespace detail

class RdBlocks {
public:
    explicit RdBlocks(const PictureParams& picture) {
        in_scan_order(picture.intra_quantiser_matrix, picture.scan, intra_weight_);
        in_scan_order(picture.non_intra_quantiser_matrix, picture.scan, non_intra_weight_);
        lambda_ = static_cast<int64_t>(picture.rd_lambda * kRdLambdaOne + 0.5);
        intra_write_b15_ = picture.mpeg1 == 0 && (picture.intra_vlc_format != 0 || picture.rd_intra_vlc_format != 0);
    }

    // The policy interface of SliceRewriter for intra macroblocks: AC codes
    // read from Table B-15 with B15, written with the table the picture's
    // coding extension names as written.
    template <bool Mpeg1, bool B15>
    void intra_blocks(BitReader& r, BitWriter& w, int q) {
        RdBlockSetup setup = intra_setup<Mpeg1, B15>(q);
        setup.intra_vlc_b15 = intra_write_b15_;
        const PairCodeTable& codes = intra_write_b15_ ? kB15PairCodes : kB14PairCodes;
        const CoefTable& table = B15 ? kB15Table : kB14Table;
        for (int b = 0; b < 6; ++b) {
            refill(r);
            if (b < 4) {
                copy_dc<true>(r, w);
            } else {
                copy_dc<false>(r, w);
            }
            read_block_levels<Mpeg1>(r, table, table, true, B15 ? 4 : 2, blocks_[0]);
            choose_coded_levels(setup, blocks_[0].coefficients(), chosen_[0]);
            write_block_levels<Mpeg1>(w, codes, true, blocks_[0], chosen_[0]);
        }
    }

    // The blocks of a non-intra macroblock that the pattern names, read and
    // their levels chosen; returns the pattern of the blocks worth keeping
    // (0 when the chooser empties them all). write_coded() writes them.
    template <bool Mpeg1>
    uint32_t choose_coded(BitReader& r, int q, uint32_t pattern) {
        RdBlockSetup setup;
        setup.mpeg1 = Mpeg1;
        setup.quantiser_scale = q;
        setup.weight = non_intra_weight_;
        setup.lambda = lambda_;
        count_ = std::popcount(pattern);
        setup_ = setup;
        unchosen_ = 0;
        total_ = 0;
        uint32_t kept_pattern = 0;
        uint32_t bit = 0x20;
        for (int b = 0; b < count_; ++b, bit >>= 1) {
            while ((pattern & bit) == 0) bit >>= 1;
            bits_[b] = bit;
            ReadBlock& block = blocks_[b];
            read_block_levels<Mpeg1>(r, kB14FirstTable, kB14Table, false, 2, block);
            if (block.count == 0) {
                // A damaged block without a level: written as +1 at position
                // 0, as the fixed rules write an empty block.
                block.pos[0] = 0;
                block.level[0] = 1;
                block.count = 1;
            }
            // A block that is left out for sure has its levels chosen only
            // if cheapest() needs them.
            int64_t empty_cost = 0;
            if (left_out_for_sure(setup, block.coefficients(), empty_cost)) {
                total_ += empty_cost;
                unchosen_ |= 1u << b;
                continue;
            }
            const RdResult result = choose_coded_levels(setup, block.coefficients(), chosen_[b]);
            total_ += std::min(result.cost, result.empty_cost);
            if (!result.empty) kept_pattern |= bit;
            extra_[b] = result.cost - result.empty_cost;
        }
        return kept_pattern;
    }

    // The blocks of the last choose_coded() requantised to the scale q2 (above
    // q): each level moved to the one whose reconstruction at q2 is nearest
    // its reconstruction at q (zero included), then the levels chosen at q2
    // from those. Taken in place of the choice at q, and true, when that
    // costs less with extra_bits (the quantiser changes) added. The cost
    // counts the requantisation's error and the chooser's on top of it, an
    // estimate (their sum, not the error of the two together), and leaves
    // MPEG-1's oddification and mismatch control to the chooser.
    template <bool Mpeg1>
    bool requantise(int q, int q2, int extra_bits, uint32_t& kept) {
        RdBlockSetup setup;
        setup.mpeg1 = Mpeg1;
        setup.quantiser_scale = q2;
        setup.weight = non_intra_weight_;
        setup.lambda = lambda_;
        // Levels of magnitude 1 have no nearer level at twice the scale than
        // 0 and 1 (each as far off as leaving them out): blocks of those
        // alone never gain, so the chooser is not run for them.
        bool large = false;
        for (int b = 0; b < count_ && !large; ++b) {
            for (int k = 0; k < blocks_[b].count; ++k) large = large || std::abs(blocks_[b].level[k]) > 1;
        }
        if (!large) return false;
        // The levels at q2 first, each block with a lower bound on its cost,
        // so that a try that cannot win is given up before any choice.
        int64_t moved[6];
        int64_t energy[6];
        int64_t bound[6];
        int64_t total = lambda_ * extra_bits;
        int64_t bounds = 0;
        for (int b = 0; b < count_; ++b) {
            requantise_levels(blocks_[b], q, q2, alt_blocks_[b], moved[b], energy[b]);
            bound[b] = kRdLambdaOne * energy[b];
            if (alt_blocks_[b].count != 0) {
                bound[b] = std::min(bound[b], kRdLambdaOne * moved[b] + coded_cost_bound(setup, alt_blocks_[b].coefficients()));
            }
            bounds += bound[b];
        }
        if (total + bounds >= total_) return false;
        uint32_t kept2 = 0;
        for (int b = 0; b < count_; ++b) {
            const ReadBlock& out = alt_blocks_[b];
            bounds -= bound[b];
            int64_t cost = kRdLambdaOne * energy[b];  // left out
            if (out.count != 0) {
                const RdResult result = choose_coded_levels(setup, out.coefficients(), alt_chosen_[b]);
                const int64_t coded = result.cost + kRdLambdaOne * moved[b];
                if (!result.empty && coded < cost) {
                    cost = coded;
                    kept2 |= bits_[b];
                }
            }
            total += cost;
            if (total + bounds >= total_) return false;
        }
        for (int b = 0; b < count_; ++b) {
            blocks_[b] = alt_blocks_[b];
            std::memcpy(chosen_[b], alt_chosen_[b], sizeof chosen_[b]);
        }
        kept = kept2;
        return true;
    }

    // The six blocks of an intra macroblock read whole (AC codes from Table
    // B-15 with ReadB15, else B-14), their DC codes kept as bits to copy (the
    // DC does not depend on the quantiser scale), and their levels chosen at
    // the scale q for the codes of the table they are written with (B-15
    // with WriteB15); write_intra() writes them. Unlike intra_blocks(),
    // nothing is written before the macroblock's header, which may take a
    // coarser scale (requantise_intra).
    template <bool Mpeg1, bool ReadB15, bool WriteB15>
    void choose_intra(BitReader& r, int q) {
        const RdBlockSetup setup = intra_setup<Mpeg1, WriteB15>(q);
        const CoefTable& table = ReadB15 ? kB15Table : kB14Table;
        intra_cost_ = 0;
        intra_pick_ = -1;
        bool large = false;
        for (int b = 0; b < 6; ++b) {
            refill(r);
            const uint32_t n = dc_bits(r, b < 4);
            dc_code_[b] = peek(r, n);
            dc_len_[b] = static_cast<uint8_t>(n);
            drop(r, n);
            ReadBlock& block = blocks_[b];
            read_block_levels<Mpeg1>(r, table, table, true, ReadB15 ? 4 : 2, block);
            intra_cost_ += choose_coded_levels(setup, block.coefficients(), chosen_[b]).cost;
            for (int k = 0; k < block.count; ++k) large |= block.level[k] > 1 || block.level[k] < -1;
        }
        intra_large_ = large;
    }

    // The blocks of the last choose_intra() requantised to the scale q2:
    // each AC level moved to the one whose reconstruction at q2 (intra:
    // level x weight x scale / 16, MPEG-1 oddified) is nearest its
    // reconstruction at q, zero included, then the levels chosen at q2 from
    // those. Taken, and true, when that costs less, extra_bits added, than
    // the best choice so far (at q, or at an earlier q2); the cost counts
    // the error of the levels chosen against their reconstruction at q
    // (mismatch control left out). B15: the blocks are written with Table
    // B-15.
    template <bool Mpeg1, bool B15>
    bool requantise_intra(int q, int q2, int extra_bits) {
        // Levels of magnitude 1 have no smaller level at q2 than 0, which the
        // choice at q can take as well: blocks of those alone never gain.
        int64_t total = lambda_ * extra_bits;
        if (total >= intra_cost_ || !intra_large_) return false;
        const int trial = intra_pick_ == 0 ? 1 : 0;
        // The nearest levels first: their error is the least any choice at
        // q2 can have, so with the end of block codes it bounds the cost
        // before the chooser runs.
        int64_t least = 0;
        for (int b = 0; b < 6; ++b) {
            const ReadBlock& in = blocks_[b];
            ReadBlock& out = intra_alt_[trial][b];
            out.count = 0;
            int64_t dropped = 0;  // squared error of the levels moved to 0
            for (int k = 0; k < in.count; ++k) {
                const int w = intra_weight_[in.pos[k]];
                const bool negative = in.level[k] < 0;
                const int a = negative ? -in.level[k] : in.level[k];
                const int32_t rec = detail::rd_recon(a, false, w * q, 0, Mpeg1);
                const int32_t step = w * q2;
                // The level at q2 just below rec, then the nearest of it and
                // the next one up (0 when rec lies below the first).
                const int below = step == 0 ? 0 : static_cast<int>((int64_t{rec} * 16) / step);
                int best_a = 0;
                int64_t best = detail::square(rec);
                for (int c = std::max(below, 1); c <= below + 1; ++c) {
                    const int64_t e = detail::square(rec - detail::rd_recon(c, false, step, 0, Mpeg1));
                    if (e < best) {
                        best = e;
                        best_a = c;
                    }
                }
                least += best;
                if (best_a != 0) {
                    ref_[b][out.count] = rec;
                    out.pos[out.count] = in.pos[k];
                    out.level[out.count++] = static_cast<int16_t>(negative ? -best_a : best_a);
                } else {
                    dropped += best;
                }
            }
            dropped_[b] = dropped;
        }
        const uint32_t end_of_block = (B15 ? kB15PairCodes : kB14PairCodes).end_of_block.len;
        if (total + kRdLambdaOne * least + lambda_ * 6 * end_of_block >= intra_cost_) return false;
        const RdBlockSetup setup = intra_setup<Mpeg1, B15>(q2);
        for (int b = 0; b < 6; ++b) {
            const ReadBlock& out = intra_alt_[trial][b];
            // The chosen levels' error against the reconstruction at q, not
            // the sum of the two steps' errors (the chooser's lowering often
            // undoes the rounding up of the first).
            int16_t* chosen = intra_alt_chosen_[trial][b];
            const RdResult result = choose_coded_levels(setup, out.coefficients(), chosen);
            int64_t error = dropped_[b];
            for (int k = 0; k < out.count; ++k) {
                const int c = chosen[k] < 0 ? -chosen[k] : chosen[k];
                error += detail::square(ref_[b][k] -
                                        detail::rd_recon(c, false, intra_weight_[out.pos[k]] * q2, 0, Mpeg1));
            }
            total += kRdLambdaOne * error + lambda_ * result.bits;
            if (total >= intra_cost_) return false;
        }
        intra_cost_ = total;
        intra_pick_ = trial;
        return true;
    }

    // Writes the blocks of the last choose_intra() as chosen: at the scale
    // read, or as the last requantise_intra() that paid left them; with
    // Table B-15 when B15.
    template <bool Mpeg1, bool B15>
    void write_intra(BitWriter& w) const {
        const ReadBlock* blocks = intra_pick_ < 0 ? blocks_ : intra_alt_[intra_pick_];
        const int16_t(*chosen)[64] = intra_pick_ < 0 ? chosen_ : intra_alt_chosen_[intra_pick_];
        for (int b = 0; b < 6; ++b) {
            put_bits(w, dc_code_[b], dc_len_[b]);
            write_block_levels<Mpeg1>(w, B15 ? kB15PairCodes : kB14PairCodes, true, blocks[b], chosen[b]);
        }
    }

    // The pattern bit of the block of the last choose_coded() that costs
    // least to keep, for a macroblock that must keep one (the first of
    // equals). Not valid after a requantise() that was taken.
    uint32_t cheapest() {
        uint32_t best = 0;
        int64_t least = 0;
        for (int b = 0; b < count_; ++b) {
            if ((unchosen_ & (1u << b)) != 0) {
                const RdResult result = choose_coded_levels(setup_, blocks_[b].coefficients(), chosen_[b]);
                extra_[b] = result.cost - result.empty_cost;
            }
            if (b == 0 || extra_[b] < least) {
                best = bits_[b];
                least = extra_[b];
            }
        }
        unchosen_ = 0;
        return best;
    }

    // Writes the blocks of the last choose_coded() that `kept` names, in
    // their order; a block the chooser emptied is written as the chooser
    // left it.
    template <bool Mpeg1>
    void write_coded(BitWriter& w, uint32_t kept) {
        for (int b = 0; b < count_; ++b) {
            if ((kept & bits_[b]) != 0) write_block_levels<Mpeg1>(w, kB14PairCodes, false, blocks_[b], chosen_[b]);
        }
    }

    // The policy interface of SliceRewriter, whose pattern code is already
    // written: the pattern is taken back for the smaller one, and the
    // macroblock keeps at least one block.
    template <bool Mpeg1>
    void coded_blocks(BitReader& r, BitWriter& w, int q, uint32_t pattern) {
        uint32_t kept = choose_coded<Mpeg1>(r, q, pattern);
        if (pattern == 0) return;
        if (kept == 0) kept = cheapest();
        if (kept != pattern) {
            unput_bits(w, kCbp420Encode[pattern].len);
            const CodeWord& c = kCbp420Encode[kept];
            put_bits(w, c.bits, c.len);
        }
        write_coded<Mpeg1>(w, kept);
    }

private:
    // A block's levels moved to the scale q2 (above q): each to the level
    // whose reconstruction at q2 is nearest its reconstruction at q, zero
    // included; `moved` the squared error of that, `energy` the squared
    // reconstruction at q.
    void requantise_levels(const ReadBlock& in, int q, int q2, ReadBlock& out, int64_t& moved, int64_t& energy) const {
        out.count = 0;
        moved = 0;
        energy = 0;
        // 32 rec / (w q2) as floor(floor(32 rec / w) / q2), each by its
        // reciprocal; a scale past the table's divides.
        const bool by_reciprocal = q2 >= 1 && q2 <= 255;
        const uint64_t q2_reciprocal = by_reciprocal ? detail::kSmallReciprocals.m[static_cast<std::size_t>(q2)] : 0;
        for (int k = 0; k < in.count; ++k) {
            const int w = non_intra_weight_[in.pos[k]];
            const int a = std::abs(in.level[k]);
            // Everything fits 32 bits: rec below 2^22, 32 rec below 2^27.
            const uint32_t rec = static_cast<uint32_t>((2 * a + 1) * w * q) / 32;
            const uint32_t step = static_cast<uint32_t>(std::max(1, w * q2));  // reconstruction of a2: ((2 a2 + 1) step) / 32
            // The two levels around rec, the lower one (or 0) first; of equal
            // errors the lower wins, and 0 wins over both.
            const uint64_t w_reciprocal = detail::kSmallReciprocals.m[static_cast<std::size_t>(w)];
            const uint32_t quotient = by_reciprocal
                                          ? detail::divide_small(detail::divide_small(rec * 32, w_reciprocal), q2_reciprocal)
                                          : rec * 32 / step;
            const uint32_t low = quotient == 0 ? 0 : (quotient - 1) / 2;
            const uint32_t high = low + 1;
            const int64_t r_low = low == 0 ? 0 : ((2 * low + 1) * step) / 32;
            const int64_t r_high = ((2 * high + 1) * step) / 32;
            const int64_t e_low = (int64_t{rec} - r_low) * (int64_t{rec} - r_low);
            const int64_t e_high = (int64_t{rec} - r_high) * (int64_t{rec} - r_high);
            int64_t best = e_high < e_low ? e_high : e_low;
            uint32_t best_a = e_high < e_low ? high : low;
            const int64_t r0 = int64_t{rec} * rec;
            best_a = r0 < best ? 0 : best_a;
            best = std::min(best, r0);
            energy += r0;
            moved += best;
            out.pos[out.count] = in.pos[k];
            out.level[out.count] = static_cast<int16_t>(in.level[k] < 0 ? -static_cast<int>(best_a) : static_cast<int>(best_a));
            out.count += best_a != 0 ? 1 : 0;
        }
    }

    template <bool Mpeg1, bool B15>
    RdBlockSetup intra_setup(int q) const {
        RdBlockSetup setup;
        setup.intra = true;
        setup.mpeg1 = Mpeg1;
        setup.intra_vlc_b15 = B15;
        setup.quantiser_scale = q;
        setup.weight = intra_weight_;
        setup.lambda = lambda_;
        return setup;
    }

    uint8_t intra_weight_[64];
    uint8_t non_intra_weight_[64];
    int64_t lambda_ = 0;
    bool intra_write_b15_ = false;  // intra blocks written with Table B-15
    // The blocks of one macroblock, all chosen before any is written.
    ReadBlock blocks_[6];
    int16_t chosen_[6][64];
    uint32_t bits_[6];  // each block's bit in the pattern
    int64_t extra_[6];  // each block's cost coded less its cost left out
    int count_ = 0;
    RdBlockSetup setup_;  // of the last choose_coded()
    uint32_t unchosen_ = 0;  // blocks of it left out for sure, by index, levels not chosen yet
    int64_t total_ = 0;  // cost of the last choose_coded(): each block coded or left out
    ReadBlock alt_blocks_[6];
    int16_t alt_chosen_[6][64];
    // Of the last choose_intra(): the DC codes, the cost of the best choice
    // so far, and where it is (-1: blocks_ and chosen_, else one of two
    // requantised sets, the other free for the next trial).
    int32_t ref_[6][64];  // reconstructions at the scale read of the requantised levels
    int64_t dropped_[6];  // squared error of the levels requantised to 0
    uint32_t dc_code_[6];
    uint8_t dc_len_[6];
    int64_t intra_cost_ = 0;
    int intra_pick_ = -1;
    bool intra_large_ = false;  // a level of magnitude above 1
    ReadBlock intra_alt_[2][6];
    int16_t intra_alt_chosen_[2][6][64];
};

}  // namespace quorvex

#endif  // QUORVEX_SLICE_RD_BLOCKS_H
