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

#include "block/coef_tables.h"

namespace quorvex {

// lambda of one bit per unit of squared coefficient error.
inline constexpr int64_t kRdLambdaOne = 16;

// Non-zero candidate magnitudes per coefficient: the magnitude read and the
// next smaller ones (the zero candidate comes on top).
inline constexpr int kRdCandidates = 3;

struct RdBlockSpec {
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

// Chooses the levels of one block read as `in`; out[i] receives the new level
// of in.level[i] (0: dropped). For a non-intra block `out` gets the best
// choice that keeps at least one level, and `empty` says whether leaving the
// block out is no worse; a non-intra block read without any level comes back
// empty.
inline RdResult choose_coded_levels(const RdBlockSpec& s, const RdCoefficients& in, int16_t* out) {
    using namespace detail;
    const bool mpeg1 = s.mpeg1;
    const int first = s.intra ? 1 : 0;
    const int k = s.intra ? 0 : 1;
    const int max_level = mpeg1 ? kMpeg1MaxLevel : kMpeg2MaxLevel;
    const RdBitTable& table = s.intra ? (s.intra_vlc_b15 && !mpeg1 ? kRdBitsB15 : (mpeg1 ? kRdBitsB14Mpeg1 : kRdBitsB14))
                                      : (mpeg1 ? kRdBitsB14Mpeg1 : kRdBitsB14);
    const RdBitTable& first_table = s.intra ? table : (mpeg1 ? kRdBitsB14FirstMpeg1 : kRdBitsB14First);
    const int64_t lambda = s.lambda;

    // The coefficients read: nodes 0..n-1 below position 63, then 63 apart,
    // as mismatch control decides its final value only at the end.
    struct Node {
        int pos;
        int count;                           // candidates
        int16_t level[kRdCandidates];        // signed
        int32_t recon[kRdCandidates];
        int64_t cost[kRdCandidates];         // 16 × distortion
        uint8_t parity[kRdCandidates];
    };
    Node nodes[64];
    int64_t drop_prefix[65];  // 16 × distortion of dropping nodes 0..t-1
    int n = 0;
    int ref_parity = s.intra ? (s.intra_dc & 1) : 0;
    int32_t ref63 = 0;
    drop_prefix[0] = 0;
    int64_t ref_energy = 0;

    auto fill = [&](Node& node, int pos, int level) {
        const bool negative = level < 0;
        const int m = std::min(negative ? -level : level, max_level);
        const int32_t wq = int32_t{s.weight[pos]} * s.quantiser_scale;
        const int32_t ref = rd_recon(negative ? -level : level, negative, wq, k, mpeg1);
        node.pos = pos;
        node.count = std::min(m, kRdCandidates);
        for (int c = 0; c < node.count; ++c) {
            const int cm = m - c;
            node.level[c] = static_cast<int16_t>(negative ? -cm : cm);
            node.recon[c] = rd_recon(cm, negative, wq, k, mpeg1);
            node.cost[c] = kRdLambdaOne * square(node.recon[c] - ref);
            node.parity[c] = mpeg1 ? 0 : static_cast<uint8_t>(node.recon[c] & 1);
        }
        return ref;
    };

    const bool has63 = in.count > 0 && in.pos[in.count - 1] == 63;
    const int below63 = in.count - (has63 ? 1 : 0);
    for (; n < below63; ++n) {
        const int32_t ref = fill(nodes[n], in.pos[n], in.level[n]);
        ref_parity ^= ref & 1;
        drop_prefix[n + 1] = drop_prefix[n] + kRdLambdaOne * square(ref);
        ref_energy += square(ref);
    }
    Node last{};
    if (has63) {
        ref63 = fill(last, 63, in.level[n]);
        ref_parity ^= ref63 & 1;
    }
    if (!mpeg1 && ref_parity == 0) ref63 = rd_toggle(ref63);
    ref_energy += square(ref63);

    std::fill(out, out + in.count, int16_t{0});
    RdResult result;
    result.empty_cost = s.intra ? kRdInfinity : kRdLambdaOne * ref_energy;
    if (!s.intra && n == 0 && !has63) {
        result.cost = result.empty_cost;
        result.distortion = ref_energy;
        result.empty = true;
        return result;
    }

    // 16 × distortion at position 63 with value v before mismatch control and
    // the reconstructed sum's parity p (v included).
    auto cost63 = [&](int32_t v, int p) {
        const int32_t final_value = (!mpeg1 && p == 0) ? rd_toggle(v) : v;
        return kRdLambdaOne * square(final_value - ref63);
    };

    // The states a later level can follow: the start or a node kept last,
    // with the parity of the reconstructed sum so far. A state's value is its
    // best cost less the cost of dropping every node after it, so that one
    // subtraction-free sum gives the cost of reaching any later node.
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
    active[0] = State{0, -1, static_cast<uint8_t>(s.intra && !mpeg1 ? (s.intra_dc & 1) : 0)};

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
    int64_t mismatch_bound = 0;
    if (!mpeg1) {
        auto swing = [&](int32_t v) {
            const int64_t a = cost63(v, 0), b = cost63(v, 1);
            return a > b ? a - b : b - a;
        };
        mismatch_bound = swing(0);
        for (int c = 0; c < last.count; ++c) mismatch_bound = std::max(mismatch_bound, swing(last.recon[c]));
    }
    const int64_t margin = lambda * ((mpeg1 ? 28 : 24) - 2) + mismatch_bound;

    for (int t = 0; t < n; ++t) {
        Node& node = nodes[t];
        while (node.count > 1 && node.cost[node.count - 1] - node.cost[0] > margin) --node.count;
        int64_t best_here[2] = {kRdInfinity, kRdInfinity};
        for (int a = 0; a < n_active; ++a) {
            const State& st = active[a];
            const int run = node.pos - (st.node < 0 ? first : nodes[st.node].pos + 1);
            const RdBitTable& bt = st.node < 0 ? first_table : table;
            const int64_t base = st.value + drop_prefix[t];
            for (int c = 0; c < node.count; ++c) {
                const int m = node.level[c] < 0 ? -node.level[c] : node.level[c];
                const int64_t total = base + node.cost[c] + lambda * rd_bits(bt, mpeg1, run, m);
                const int np = st.parity ^ node.parity[c];
                if (total < best_here[np]) {
                    best_here[np] = total;
                    back[t][np] = Back{st.node, st.parity, static_cast<uint8_t>(c)};
                }
            }
        }
        // States made obsolete by node t's, then node t's own.
        int kept = 0;
        for (int a = 0; a < n_active; ++a) {
            const State& st = active[a];
            const int64_t same = best_here[st.parity] - drop_prefix[t + 1];
            const int64_t other = best_here[st.parity ^ 1] - drop_prefix[t + 1] + mismatch_bound;
            if (st.value < same && st.value < other) active[kept++] = st;
        }
        n_active = kept;
        for (int p = 0; p < 2; ++p) {
            if (best_here[p] < kRdInfinity) {
                active[n_active++] = State{best_here[p] - drop_prefix[t + 1], static_cast<int8_t>(t), static_cast<uint8_t>(p)};
            }
        }
        // The start of a non-intra block cannot end it, so it dominates nothing.
        int64_t least = kRdInfinity;
        for (int a = 0; a < n_active; ++a) {
            if (active[a].node >= 0 || s.intra) least = std::min(least, active[a].value);
        }
        kept = 0;
        for (int a = 0; a < n_active; ++a) {
            if (active[a].value <= least + margin) active[kept++] = active[a];
        }
        n_active = kept;
    }

    // End of block after a state, with or without a level at position 63.
    int64_t best = kRdInfinity;
    Back best_end;
    int best_cand63 = -1;
    for (int a = 0; a < n_active; ++a) {
        const State& st = active[a];
        const int64_t base = st.value + drop_prefix[n] + lambda * table.end_of_block;
        const int run = 63 - (st.node < 0 ? first : nodes[st.node].pos + 1);
        const RdBitTable& bt = st.node < 0 ? first_table : table;
        if (st.node >= 0 || s.intra) {
            const int64_t total = base + cost63(0, st.parity);
            if (total < best) {
                best = total;
                best_end = Back{st.node, st.parity, 0};
                best_cand63 = -1;
            }
        }
        for (int c = 0; c < last.count; ++c) {
            const int m = last.level[c] < 0 ? -last.level[c] : last.level[c];
            const int np = st.parity ^ last.parity[c];
            const int64_t total = base + lambda * rd_bits(bt, mpeg1, run, m) + cost63(last.recon[c], np);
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
    if (best_cand63 >= 0) {
        out[n] = last.level[best_cand63];
        ++coded;
    }
    auto run_bits = [&](int j, int to_pos, int m) {
        const int run = to_pos - (j < 0 ? first : nodes[j].pos + 1);
        return rd_bits(j < 0 ? first_table : table, mpeg1, run, m);
    };
    int j = best_end.from;
    int p = best_end.parity;
    if (best_cand63 >= 0) bits += run_bits(j, 63, std::abs(int{out[n]}));
    while (j >= 0) {
        const Back b = back[j][p];
        const int16_t level = nodes[j].level[b.cand];
        out[j] = level;
        ++coded;
        bits += run_bits(b.from, nodes[j].pos, std::abs(int{level}));
        j = b.from;
        p = b.parity;
    }
    result.cost = best;
    result.bits = bits;
    result.coded = coded;
    result.distortion = (best - lambda * bits) / kRdLambdaOne;
    result.empty = !s.intra && result.empty_cost <= best;
    return result;
}

// choose_coded_levels on 64 levels in scan order, in and out (an intra
// block's position 0, its DC, is copied and never chosen).
inline RdResult choose_levels(const RdBlockSpec& s, const int16_t* in, int16_t* out) {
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
