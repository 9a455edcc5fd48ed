// Rate-distortion choice of one block's levels: given the levels read, choose
// new ones (each of the same sign and at most the magnitude read, zero
// allowed) that minimise
//
//     16 × distortion + lambda × bits
//
// where distortion is the squared difference between the coefficients the
// new levels reconstruct to and those the levels read reconstruct to, under
// the standard's inverse quantisation (saturation to -2048..2047, MPEG-2
// mismatch control on the last coefficient, MPEG-1 oddification), and bits
// are those of the run/level codes (escapes and end of block included).
//
// The choice is a dynamic programme over the coefficients read: the state is
// the last coefficient kept and the parity of the reconstructed sum (which
// decides the mismatch correction of coefficient 63, the last in either
// scan); the transition to the next coefficient kept pays for the zeros
// between them, the candidate's distortion and the code of its run. Each
// coefficient has at most kRdCandidates non-zero candidates: its magnitude
// and the next smaller ones. No memory is allocated; the work grows with the
// square of the number of coefficients read, less what pruning removes.
#ifndef QUORVEX_BLOCK_RD_LEVELS_H
#define QUORVEX_BLOCK_RD_LEVELS_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "syntax/coef_tables.h"

namespace quorvex {

// lambda of one bit per unit of squared coefficient error.
inline constexpr int64_t kRdLambdaOne = 16;

// Non-zero candidate magnitudes per coefficient: the magnitude read and the
// next smaller ones (the zero candidate comes on top).
inline constexpr int kRdCandidates = 3;

struct RdBlockSetup {
    bool intra = false;
    bool mpeg1 = false;
    bool intra_vlc_b15 = false;          // intra AC codes from Table B-15 (MPEG-2 intra_vlc_format 1)
    int quantiser_scale = 2;             // as the slice layer keeps it: 2 × code, or Table 7-6
    const uint8_t* weight = nullptr;     // the block's quantiser matrix in scan order
    int intra_dc = 0;                    // intra: the reconstructed DC coefficient (for mismatch control)
    int64_t lambda = 0;                  // cost of one bit, kRdLambdaOne per unit of squared error
};

struct RdResult {
    int64_t cost = 0;        // of the levels written to `out`
    int64_t empty_cost = 0;  // non-intra: of leaving the block out of the pattern (no bits at all)
    int64_t distortion = 0;  // of `out`, squared coefficient error
    int bits = 0;            // codes of `out` from the first AC position through end of block
    int coded = 0;           // non-zero levels in `out` (intra: AC only)
    bool empty = false;      // non-intra: leaving the block out costs no more than coding `out`
};

namespace detail {

// Bits of each (run, level) code with its sign, [level][run]; level index
// kRdEscapeLevel stands for every level past the table's. With them the end
// of block's bits.
inline constexpr int kRdEscapeLevel = 41;

struct RdBitTable {
    std::array<std::array<uint8_t, 64>, kRdEscapeLevel + 1> bits{};
    uint8_t end_of_block = 0;
};

// escape_bits: of an escape whose level fits its short form (MPEG-2 24,
// MPEG-1 20). first: the first code of a non-intra block, where +-1 at run 0
// is written 1s.
constexpr RdBitTable build_rd_bits(const PairCodeTable& t, unsigned escape_bits, bool first) {
    RdBitTable r{};
    for (int level = 1; level <= kRdEscapeLevel; ++level) {
        for (int run = 0; run < 64; ++run) {
            unsigned bits = escape_bits;
            if (level <= 40 && run <= 31) {
                const PairCode& pc = t.pairs[static_cast<std::size_t>(run)][static_cast<std::size_t>(level)];
                if (pc.len != 0) bits = pc.len + 1u;
            }
            r.bits[static_cast<std::size_t>(level)][static_cast<std::size_t>(run)] = static_cast<uint8_t>(bits);
        }
    }
    if (first) r.bits[1][0] = 2;
    r.end_of_block = t.end_of_block.len;
    return r;
}

inline constexpr RdBitTable kRdBitsB14 = build_rd_bits(kB14PairCodes, 24, false);
inline constexpr RdBitTable kRdBitsB14First = build_rd_bits(kB14PairCodes, 24, true);
inline constexpr RdBitTable kRdBitsB15 = build_rd_bits(kB15PairCodes, 24, false);
inline constexpr RdBitTable kRdBitsB14Mpeg1 = build_rd_bits(kB14PairCodes, 20, false);
inline constexpr RdBitTable kRdBitsB14FirstMpeg1 = build_rd_bits(kB14PairCodes, 20, true);

// An MPEG-1 escape level beyond 127 takes the 16-bit form: 8 more bits.
inline constexpr int kMpeg1ShortEscapeMax = 127;
inline constexpr int kMpeg1LongEscapeExtra = 8;

// Largest level magnitude an escape can write.
inline constexpr int kMpeg2MaxLevel = 2047;
inline constexpr int kMpeg1MaxLevel = 255;

constexpr int rd_bits(const RdBitTable& t, bool mpeg1, int run, int m) {
    const int index = std::min(m, kRdEscapeLevel);
    int bits = t.bits[static_cast<std::size_t>(index)][static_cast<std::size_t>(run)];
    if (mpeg1 && m > kMpeg1ShortEscapeMax) bits += kMpeg1LongEscapeExtra;
    return bits;
}

// The coefficient a level reconstructs to, after saturation: k is 0 for
// intra and 1 for non-intra blocks, wq the weight times the quantiser scale.
constexpr int32_t rd_recon(int m, bool negative, int32_t wq, int k, bool mpeg1) {
    if (m == 0) return 0;
    int32_t magnitude = ((2 * m + k) * wq) >> 5;
    if (mpeg1 && magnitude != 0 && (magnitude & 1) == 0) --magnitude;  // oddification
    const int32_t v = negative ? -magnitude : magnitude;
    return std::clamp<int32_t>(v, -2048, 2047);
}

// MPEG-2 mismatch control: with an even sum the last coefficient moves by one.
constexpr int32_t rd_toggle(int32_t v) { return (v & 1) != 0 ? v - 1 : v + 1; }

constexpr int64_t square(int64_t v) { return v * v; }

inline constexpr int64_t kRdInfinity = std::numeric_limits<int64_t>::max() / 4;

}  // namespace detail

// The levels of one block as the codes give them: `count` non-zero levels at
// strictly increasing scan positions (an intra block's from 1 on).
struct RdCoefficients {
    const uint8_t* pos = nullptr;
    const int16_t* level = nullptr;
    int count = 0;
};

namespace detail {

template <bool Mpeg1, bool Intra>
inline RdResult choose_levels_of(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out) {
    constexpr int first = Intra ? 1 : 0;
    constexpr int k = Intra ? 0 : 1;
    constexpr int max_level = Mpeg1 ? kMpeg1MaxLevel : kMpeg2MaxLevel;
    const RdBitTable& table = Mpeg1 ? kRdBitsB14Mpeg1 : (Intra && s.intra_vlc_b15 ? kRdBitsB15 : kRdBitsB14);
    const RdBitTable& first_table = Intra ? table : (Mpeg1 ? kRdBitsB14FirstMpeg1 : kRdBitsB14First);
    const int64_t lambda = s.lambda;

    // The coefficients read: nodes 0..n-1 below position 63, then 63 apart,
    // as mismatch control decides its final value only at the end. Each
    // candidate carries its code lengths by run (the row of its level) and
    // the length of its code from the start (a run fixed by its position).
    struct Node {
        int pos;
        int count;  // candidates
        int16_t level[kRdCandidates];
        int32_t recon[kRdCandidates];
        int64_t cost[kRdCandidates];  // 16 × distortion, and MPEG-1's long escape
        uint8_t parity[kRdCandidates];
        const uint8_t* row[kRdCandidates];
        uint8_t start_bits[kRdCandidates];
    };
    Node nodes[64];
    int64_t drop_prefix[65];  // 16 × distortion of dropping nodes 0..t-1
    drop_prefix[0] = 0;

    // Pruning. Code lengths never fall as the run grows (for every level,
    // in every table; see the tests), so a state whose value is no better
    // than that of a later state can never lead to the best choice: every
    // continuation of it is open to the later state with a run as short or
    // shorter. Where the parities differ, mismatch control can still move the
    // cost at position 63 by up to mismatch_bound. The other way round a
    // later state is only dropped when it is worse by more than the widest
    // gap in code lengths (and mismatch_bound): the earlier state's longer
    // run cannot cost more than that. The same margin drops a candidate
    // smaller than the magnitude read whose distortion alone costs that much
    // more than the magnitude read.
    //
    // Mismatch control moves the last coefficient by one, which changes its
    // squared error by at most 2 |v - r| + 1 for a value v and a target r
    // that is itself the input's value there moved by at most one.
    const bool has63 = in.count > 0 && in.pos[in.count - 1] == 63;
    const int n = in.count - (has63 ? 1 : 0);
    const int level63 = has63 ? in.level[n] : 0;
    const int m63 = std::min(level63 < 0 ? -level63 : level63, max_level);
    const int32_t wq63 = has63 ? int32_t{s.weight[63]} * s.quantiser_scale : 0;
    const int32_t raw_ref63 = has63 ? rd_recon(level63 < 0 ? -level63 : level63, level63 < 0, wq63, k, Mpeg1) : 0;
    int64_t mismatch_bound = 0;
    if constexpr (!Mpeg1) {
        const int64_t far = std::max<int64_t>(raw_ref63 < 0 ? -raw_ref63 : raw_ref63, 0);
        mismatch_bound = kRdLambdaOne * (2 * (far + 1) + 1);  // v = 0
        for (int c = 0; c < std::min(m63, kRdCandidates); ++c) {
            const int32_t v = rd_recon(m63 - c, level63 < 0, wq63, k, Mpeg1);
            const int64_t d = (v > raw_ref63 ? v - raw_ref63 : raw_ref63 - v) + 1;
            mismatch_bound = std::max(mismatch_bound, kRdLambdaOne * (2 * d + 1));
        }
    }
    const int64_t margin = lambda * ((Mpeg1 ? 28 : 24) - 2) + mismatch_bound;

    int ref_parity = Intra && !Mpeg1 ? (s.intra_dc & 1) : 0;
    int64_t ref_energy = 0;
    // Position 63's distortion is counted at the end, after mismatch
    // control: its candidates carry only MPEG-1's long-escape cost.
    auto fill = [&](Node& node, int pos, int level, bool is63) {
        const bool negative = level < 0;
        const int read = negative ? -level : level;
        const int m = std::min(read, max_level);
        const int32_t wq = int32_t{s.weight[pos]} * s.quantiser_scale;
        const int32_t ref = rd_recon(read, negative, wq, k, Mpeg1);
        node.pos = pos;
        const int most = std::min(m, kRdCandidates);
        int64_t dist0 = 0;
        int c = 0;
        for (; c < most; ++c) {
            const int cm = m - c;
            const int32_t v = rd_recon(cm, negative, wq, k, Mpeg1);
            const int64_t dist = kRdLambdaOne * square(v - ref);
            if (c == 0) dist0 = dist;
            if (dist - dist0 > margin) break;
            int64_t cost = is63 ? 0 : dist;
            if (Mpeg1 && cm > kMpeg1ShortEscapeMax) cost += lambda * kMpeg1LongEscapeExtra;
            node.level[c] = static_cast<int16_t>(negative ? -cm : cm);
            node.recon[c] = v;
            node.cost[c] = cost;
            node.parity[c] = Mpeg1 ? 0 : static_cast<uint8_t>(v & 1);
            node.row[c] = table.bits[static_cast<std::size_t>(std::min(cm, kRdEscapeLevel))].data();
            node.start_bits[c] = first_table.bits[static_cast<std::size_t>(std::min(cm, kRdEscapeLevel))]
                                                 [static_cast<std::size_t>(pos - first)];
        }
        node.count = c;
        return ref;
    };

    for (int t = 0; t < n; ++t) {
        const int32_t ref = fill(nodes[t], in.pos[t], in.level[t], false);
        ref_parity ^= ref & 1;
        drop_prefix[t + 1] = drop_prefix[t] + kRdLambdaOne * square(ref);
        ref_energy += square(ref);
    }
    Node last{};
    int32_t ref63 = 0;
    if (has63) {
        ref63 = fill(last, 63, level63, true);
        ref_parity ^= ref63 & 1;
    }
    if (!Mpeg1 && ref_parity == 0) ref63 = rd_toggle(ref63);
    ref_energy += square(ref63);

    std::fill(out, out + in.count, int16_t{0});
    RdResult result;
    result.empty_cost = Intra ? kRdInfinity : kRdLambdaOne * ref_energy;
    if (!Intra && n == 0 && !has63) {
        result.cost = result.empty_cost;
        result.distortion = ref_energy;
        result.empty = true;
        return result;
    }

    // 16 × distortion at position 63 with value v before mismatch control and
    // the reconstructed sum's parity p (v included).
    auto cost63 = [&](int32_t v, int p) {
        const int32_t final_value = (!Mpeg1 && p == 0) ? rd_toggle(v) : v;
        return kRdLambdaOne * square(final_value - ref63);
    };

    // The states a later level can follow: the start or a node kept last,
    // with the parity of the reconstructed sum so far. A state's value is its
    // best cost less the cost of dropping every node after it, so that one
    // sum gives the cost of reaching any later node.
    struct Back {
        int8_t from = -1;  // previous node, -1 the start
        uint8_t parity = 0;
        uint8_t cand = 0;
    };
    struct State {
        int64_t value;
        int8_t node;  // -1 the start
        uint8_t parity;
    };
    Back back[64][2];
    State active[2 * 64 + 1];
    int n_active = 1;
    active[0] = State{0, -1, static_cast<uint8_t>(Intra && !Mpeg1 ? (s.intra_dc & 1) : 0)};

    for (int t = 0; t < n; ++t) {
        const Node& node = nodes[t];
        int64_t best_here[2] = {kRdInfinity, kRdInfinity};
        for (int a = 0; a < n_active; ++a) {
            const State& st = active[a];
            const int64_t base = st.value + drop_prefix[t];
            const int run = node.pos - (st.node < 0 ? first : nodes[st.node].pos + 1);
            for (int c = 0; c < node.count; ++c) {
                const int bits = st.node < 0 ? node.start_bits[c] : node.row[c][run];
                const int64_t total = base + node.cost[c] + lambda * bits;
                const int np = st.parity ^ node.parity[c];
                if (total < best_here[np]) {
                    best_here[np] = total;
                    back[t][np] = Back{st.node, st.parity, static_cast<uint8_t>(c)};
                }
            }
        }
        // States made obsolete by node t's, then node t's own; then any state
        // worse than the best by more than the margin. The start of a
        // non-intra block cannot end it, so it sets no best.
        const int64_t value[2] = {best_here[0] - drop_prefix[t + 1], best_here[1] - drop_prefix[t + 1]};
        int64_t least = kRdInfinity;
        int64_t most = -kRdInfinity;
        int kept = 0;
        for (int a = 0; a < n_active; ++a) {
            const State& st = active[a];
            if (st.value >= value[st.parity] || st.value >= value[st.parity ^ 1] + mismatch_bound) continue;
            active[kept++] = st;
            if (Intra || st.node >= 0) least = std::min(least, st.value);
            most = std::max(most, st.value);
        }
        n_active = kept;
        for (int p = 0; p < 2; ++p) {
            if (best_here[p] >= kRdInfinity) continue;
            active[n_active++] = State{value[p], static_cast<int8_t>(t), static_cast<uint8_t>(p)};
            least = std::min(least, value[p]);
            most = std::max(most, value[p]);
        }
        if (most > least + margin) {
            kept = 0;
            for (int a = 0; a < n_active; ++a) {
                if (active[a].value <= least + margin) active[kept++] = active[a];
            }
            n_active = kept;
        }
    }

    // End of block after a state, with or without a level at position 63.
    const int64_t end_bits = lambda * table.end_of_block;
    int64_t best = kRdInfinity;
    Back best_end;
    int best_cand63 = -1;
    for (int a = 0; a < n_active; ++a) {
        const State& st = active[a];
        const int64_t base = st.value + drop_prefix[n] + end_bits;
        if (Intra || st.node >= 0) {
            const int64_t total = base + cost63(0, st.parity);
            if (total < best) {
                best = total;
                best_end = Back{st.node, st.parity, 0};
                best_cand63 = -1;
            }
        }
        const int run = 63 - (st.node < 0 ? first : nodes[st.node].pos + 1);
        for (int c = 0; c < last.count; ++c) {
            const int bits = st.node < 0 ? last.start_bits[c] : last.row[c][run];
            const int np = st.parity ^ last.parity[c];
            const int64_t total = base + last.cost[c] + lambda * bits + cost63(last.recon[c], np);
            if (total < best) {
                best = total;
                best_end = Back{st.node, st.parity, static_cast<uint8_t>(c)};
                best_cand63 = c;
            }
        }
    }

    // Walk back, counting the bits of the codes on the way.
    int bits = table.end_of_block;
    int coded = 0;
    auto code_bits = [&](const Node& to, int c, int from) {
        const int m = to.level[c] < 0 ? -to.level[c] : to.level[c];
        const int extra = Mpeg1 && m > kMpeg1ShortEscapeMax ? kMpeg1LongEscapeExtra : 0;
        return extra + (from < 0 ? to.start_bits[c] : to.row[c][to.pos - nodes[from].pos - 1]);
    };
    int j = best_end.from;
    int p = best_end.parity;
    if (best_cand63 >= 0) {
        out[n] = last.level[best_cand63];
        bits += code_bits(last, best_cand63, j);
        ++coded;
    }
    while (j >= 0) {
        const Back b = back[j][p];
        out[j] = nodes[j].level[b.cand];
        bits += code_bits(nodes[j], b.cand, b.from);
        ++coded;
        j = b.from;
        p = b.parity;
    }
    result.cost = best;
    result.bits = bits;
    result.coded = coded;
    result.distortion = (best - lambda * bits) / kRdLambdaOne;
    result.empty = !Intra && result.empty_cost <= best;
    return result;
}

}  // namespace detail

// Chooses the levels of one block read as `in`; out[i] receives the new level
// of in.level[i] (0: dropped). For a non-intra block `out` gets the best
// choice that keeps at least one level, and `empty` says whether leaving the
// block out is no worse; a non-intra block read without any level comes back
// empty.
inline RdResult choose_coded_levels(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out) {
    if (s.mpeg1) {
        return s.intra ? detail::choose_levels_of<true, true>(s, in, out) : detail::choose_levels_of<true, false>(s, in, out);
    }
    return s.intra ? detail::choose_levels_of<false, true>(s, in, out) : detail::choose_levels_of<false, false>(s, in, out);
}

// choose_coded_levels on 64 levels in scan order, in and out (an intra
// block's position 0, its DC, is copied and never chosen).
inline RdResult choose_levels(const RdBlockSetup& s, const int16_t* in, int16_t* out) {
    uint8_t pos[64];
    int16_t level[64];
    int16_t chosen[64];
    RdCoefficients c{pos, level, 0};
    for (int i = s.intra ? 1 : 0; i < 64; ++i) {
        if (in[i] == 0) continue;
        pos[c.count] = static_cast<uint8_t>(i);
        level[c.count++] = in[i];
    }
    const RdResult r = choose_coded_levels(s, c, chosen);
    std::fill(out, out + 64, int16_t{0});
    if (s.intra) out[0] = in[0];
    for (int i = 0; i < c.count; ++i) out[pos[i]] = chosen[i];
    return r;
}

}  // namespace quorvex

#endif  // QUORVEX_BLOCK_RD_LEVELS_H
