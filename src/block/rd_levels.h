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
// the last coefficient kept, with the parity of the reconstructed sum along
// its best way (which decides the mismatch correction of coefficient 63, the
// last in either scan); the transition to the next coefficient kept pays for
// the zeros between them, the candidate's distortion and the code of its
// run. Each coefficient has at most kRdCandidates non-zero candidates: its
// magnitude and the next smaller ones. Without mismatch control (MPEG-1) the
// choice is the least cost over all choices of the candidates; with it, at
// most what the correction can move at coefficient 63 above it (a state
// keeps one parity, not the best way of each), on real blocks a few
// millionths of the cost. No memory is allocated; the work grows with the
// square of the number of coefficients read, less what pruning removes.
#ifndef QUORVEX_BLOCK_RD_LEVELS_H
#define QUORVEX_BLOCK_RD_LEVELS_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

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

// What the programme's pruning needs of a block: its level at position 63
// (the last in either scan), the most mismatch control can move the cost
// there, and the margin by which a later state or a smaller candidate may
// lose before it is dropped (the widest gap in code lengths and that bound).
//
// Mismatch control moves the last coefficient by one, which changes its
// squared error by at most 2 |v - r| + 1 for a value v and a target r that is
// itself the input's value there moved by at most one.
struct RdPruning {
    bool has63 = false;
    int n = 0;  // levels before position 63
    int level63 = 0;
    int m63 = 0;  // its magnitude, within the escape's range
    int32_t wq63 = 0;
    int32_t raw_ref63 = 0;  // its reconstruction, before mismatch control
    int64_t mismatch_bound = 0;
    int64_t margin = 0;
};

template <bool Mpeg1, bool Intra>
constexpr RdPruning rd_pruning(const RdBlockSetup& s, const RdCoefficients& in) {
    constexpr int k = Intra ? 0 : 1;
    constexpr int max_level = Mpeg1 ? kMpeg1MaxLevel : kMpeg2MaxLevel;
    RdPruning p;
    p.has63 = in.count > 0 && in.pos[in.count - 1] == 63;
    p.n = in.count - (p.has63 ? 1 : 0);
    p.level63 = p.has63 ? in.level[p.n] : 0;
    const bool negative = p.level63 < 0;
    const int read = negative ? -p.level63 : p.level63;
    p.m63 = std::min(read, max_level);
    p.wq63 = p.has63 ? int32_t{s.weight[63]} * s.quantiser_scale : 0;
    p.raw_ref63 = p.has63 ? rd_recon(read, negative, p.wq63, k, Mpeg1) : 0;
    if constexpr (!Mpeg1) {
        const int64_t far = std::max<int64_t>(p.raw_ref63 < 0 ? -p.raw_ref63 : p.raw_ref63, 0);
        p.mismatch_bound = kRdLambdaOne * (2 * (far + 1) + 1);  // v = 0
        for (int c = 0; c < std::min(p.m63, kRdCandidates); ++c) {
            const int32_t v = rd_recon(p.m63 - c, negative, p.wq63, k, Mpeg1);
            const int64_t d = (v > p.raw_ref63 ? v - p.raw_ref63 : p.raw_ref63 - v) + 1;
            p.mismatch_bound = std::max(p.mismatch_bound, kRdLambdaOne * (2 * d + 1));
        }
    }
    p.margin = s.lambda * ((Mpeg1 ? 28 : 24) - 2) + p.mismatch_bound;
    return p;
}

template <bool Mpeg1, bool Intra>
inline RdResult choose_levels_of(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out) {
    constexpr int first = Intra ? 1 : 0;
    constexpr int k = Intra ? 0 : 1;
    constexpr int max_level = Mpeg1 ? kMpeg1MaxLevel : kMpeg2MaxLevel;
    const RdBitTable& table = Mpeg1 ? kRdBitsB14Mpeg1 : (Intra && s.intra_vlc_b15 ? kRdBitsB15 : kRdBitsB14);
    const RdBitTable& first_table = Intra ? table : (Mpeg1 ? kRdBitsB14FirstMpeg1 : kRdBitsB14First);
    const int64_t lambda = s.lambda;

    // Pruning. Code lengths never fall as the run grows (for every level,
    // in every table; see the tests), so a state whose value is no better
    // than that of a later state is dropped: every continuation of it is
    // open to the later state with a run as short or shorter. A later state
    // is dropped when it is worse than the best that can end the block by
    // more than the widest gap in code lengths (and what mismatch control
    // can move at position 63): the earlier state's longer run cannot cost
    // more than that. The same margin drops a candidate smaller than the
    // magnitude read whose distortion alone costs that much more than the
    // magnitude read.
    //
    // The states do not follow the parity of the reconstructed sum, which
    // decides the mismatch correction of coefficient 63: each keeps the
    // parity of its best way, and the end of block costs each state's
    // correction as that parity gives it. A way whose other parity would
    // have ended cheaper can be lost, by at most mismatch_bound (of a block
    // without a level at 63, one unit of squared error).
    const RdPruning pruning = rd_pruning<Mpeg1, Intra>(s, in);
    const bool has63 = pruning.has63;
    const int n = pruning.n;
    const int level63 = pruning.level63;
    const int m63 = pruning.m63;
    const int32_t wq63 = pruning.wq63;
    const int32_t raw_ref63 = pruning.raw_ref63;
    const int64_t margin = pruning.margin;

    // The candidates of position 63: the magnitude read and the next
    // smaller ones, as far as the margin allows. Their distortion is counted
    // at the end, after mismatch control: they carry only MPEG-1's
    // long-escape cost.
    struct Candidates {
        int count = 0;
        int16_t level[kRdCandidates];
        int32_t recon[kRdCandidates];
        int64_t cost[kRdCandidates] = {};
        uint8_t parity[kRdCandidates] = {};
        const uint8_t* row[kRdCandidates];  // code lengths by run
        uint8_t start_bits[kRdCandidates];  // of the code from the start
    };
    Candidates last;
    int32_t ref63 = 0;
    if (has63) {
        const bool negative = level63 < 0;
        ref63 = raw_ref63;
        int64_t dist0 = 0;
        for (int c = 0; c < kRdCandidates; ++c) {
            const int cm = m63 - c;
            if (cm <= 0) break;
            const int32_t v = rd_recon(cm, negative, wq63, k, Mpeg1);
            const int64_t dist = kRdLambdaOne * square(v - ref63);
            if (c == 0) dist0 = dist;
            if (dist - dist0 > margin) break;
            const std::size_t index = static_cast<std::size_t>(std::min(cm, kRdEscapeLevel));
            last.level[c] = static_cast<int16_t>(negative ? -cm : cm);
            last.recon[c] = v;
            last.cost[c] = Mpeg1 && cm > kMpeg1ShortEscapeMax ? lambda * kMpeg1LongEscapeExtra : 0;
            last.parity[c] = Mpeg1 ? 0 : static_cast<uint8_t>(v & 1);
            last.row[c] = table.bits[index].data();
            last.start_bits[c] = first_table.bits[index][static_cast<std::size_t>(63 - first)];
            ++last.count;
        }
    }

    // The states a later level can follow: the start or a node kept last.
    // A state's value is its best cost less the cost of dropping every node
    // after it, so that one sum gives the cost of reaching any later node;
    // the values rise from the first state to the last (a state no better
    // than a later one is dropped). Each state keeps the position its run to
    // the next level counts from, its node + 1 (0 the start) and the parity
    // of the reconstructed sum along its way.
    //
    // The transitions are taken in the order of the states with a strict
    // comparison, so of equal costs the earliest state and candidate wins.
    int64_t values[65];
    uint8_t from_pos[65];
    uint8_t nodes[65];
    uint8_t parities[65];
    // The way into node t: the node + 1 it comes from, and the candidate
    // from bit 8.
    uint32_t back[64];
    int n_active = 1;
    values[0] = 0;
    from_pos[0] = static_cast<uint8_t>(first);
    nodes[0] = 0;
    parities[0] = Intra && !Mpeg1 ? static_cast<uint8_t>(s.intra_dc & 1) : 0;
    int64_t dropped = 0;  // 16 × distortion of dropping nodes 0..t-1
    int ref_parity = Intra && !Mpeg1 ? (s.intra_dc & 1) : 0;
    // Transition keys: cost << kKeyBits | state << 2 | candidate, so that
    // the least key is the least cost and, of equal costs, the earliest (the
    // shift of a negative cost keeps the order). Costs stay far below 2^50
    // in magnitude (lambda below 2^36, fewer than 2^11 bits and 2^41 of
    // distortion per block).
    constexpr int kKeyBits = 9;
    static_assert(kRdCandidates <= 4 && (65 << 2) <= (1 << kKeyBits));

    for (int t = 0; t < n; ++t) {
        // The candidates: the magnitude read and up to kRdCandidates - 1
        // smaller ones, as far as the margin allows.
        const int pos = in.pos[t];
        const int level = in.level[t];
        const bool negative = level < 0;
        const int read = negative ? -level : level;
        const int m = std::min(read, max_level);
        const int32_t wq = int32_t{s.weight[pos]} * s.quantiser_scale;
        const int32_t ref = rd_recon(read, negative, wq, k, Mpeg1);
        ref_parity ^= ref & 1;
        // parity is filled for the candidates counted, the only ones read.
        int64_t cost[kRdCandidates] = {};
        uint8_t parity[kRdCandidates];
        const uint8_t* row[kRdCandidates] = {};
        int count = 0;
        int64_t dist0 = 0;
        if (read == 1) {
            // The most common level: its only candidate is itself, as read.
            cost[0] = !Intra && pos == 0 ? -lambda : 0;
            parity[0] = Mpeg1 ? 0 : static_cast<uint8_t>(ref & 1);
            row[0] = table.bits[1].data();
            count = 1;
        }
        for (int c = 0; c < kRdCandidates && read != 1; ++c) {
            const int cm = m - c;
            if (cm <= 0) break;
            const int32_t v = c == 0 && m == read ? ref : rd_recon(cm, negative, wq, k, Mpeg1);
            const int64_t dist = kRdLambdaOne * square(v - ref);
            if (c == 0) dist0 = dist;
            if (dist - dist0 > margin) break;
            cost[c] = dist;
            if (Mpeg1 && cm > kMpeg1ShortEscapeMax) cost[c] += lambda * kMpeg1LongEscapeExtra;
            // The first code of a non-intra block writes +-1 at position 0
            // in 2 bits, one less than the table's.
            if (!Intra && pos == 0 && cm == 1) cost[c] -= lambda;
            parity[c] = Mpeg1 ? 0 : static_cast<uint8_t>(v & 1);
            row[c] = table.bits[static_cast<std::size_t>(std::min(cm, kRdEscapeLevel))].data();
            ++count;
            if (cm == 1) break;
        }

        // The best way into node t, as the least key (a minimum rather than
        // a condition, which the compiler would turn into an unpredictable
        // branch).
        // The keys leave out what every transition pays alike: the nodes
        // dropped before t and, of a single candidate, its cost.
        int64_t key = std::numeric_limits<int64_t>::max();
        auto transitions = [&]<int C>(std::integral_constant<int, C>) {
            for (int a = 0; a < n_active; ++a) {
                const int64_t base = values[a];
                const int run = pos - from_pos[a];
                for (int c = 0; c < C; ++c) {
                    const int64_t total = base + (C == 1 ? 0 : cost[c]) + lambda * row[c][run];
                    key = std::min(key, total << kKeyBits | (a << 2 | c));
                }
            }
        };
        if (count == 1) {
            transitions(std::integral_constant<int, 1>{});
        } else if (count == 2) {
            transitions(std::integral_constant<int, 2>{});
        } else {
            transitions(std::integral_constant<int, 3>{});
        }
        const int way = static_cast<int>(key >> 2) & ((1 << (kKeyBits - 2)) - 1);
        const int candidate = static_cast<int>(key & 3);
        back[t] = nodes[way] | static_cast<uint32_t>(candidate) << 8;
        const uint8_t node_parity = parities[way] ^ parity[candidate];
        const int64_t ref_cost = kRdLambdaOne * square(ref);
        dropped += ref_cost;
        const int64_t value = (key >> kKeyBits) + (count == 1 ? cost[0] : 0) - ref_cost;

        // States made obsolete by node t's (the last ones, whose values are
        // the highest), then node t's own unless it is worse by more than the
        // margin than the first that can end the block. The start of a
        // non-intra block cannot end it.
        while (n_active > 0 && values[n_active - 1] >= value) --n_active;
        const int ends = !Intra && n_active > 0 && nodes[0] == 0 ? 1 : 0;
        if (n_active > ends && value > values[ends] + margin) continue;
        values[n_active] = value;
        from_pos[n_active] = static_cast<uint8_t>(pos + 1);
        nodes[n_active] = static_cast<uint8_t>(t + 1);
        parities[n_active] = node_parity;
        ++n_active;
    }

    if (has63) ref_parity ^= ref63 & 1;
    if (!Mpeg1 && ref_parity == 0) ref63 = rd_toggle(ref63);
    const int64_t ref_energy = dropped / kRdLambdaOne + square(ref63);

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
    // End of block after a state, with or without a level at position 63.
    const int64_t end_bits = lambda * table.end_of_block;
    int64_t best = kRdInfinity;
    int best_from = -1;
    int best_cand63 = -1;
    int bits63 = 0;
    for (int a = 0; a < n_active; ++a) {
        const int64_t base = values[a] + dropped + end_bits;
        const int node = nodes[a] - 1;
        const int state_parity = parities[a];
        if (Intra || node >= 0) {
            const int64_t total = base + cost63(0, state_parity);
            if (total < best) {
                best = total;
                best_from = node;
                best_cand63 = -1;
            }
        }
        const int run = 63 - from_pos[a];
        for (int c = 0; c < last.count; ++c) {
            const int bits = node < 0 ? last.start_bits[c] : last.row[c][run];
            const int np = state_parity ^ last.parity[c];
            const int64_t total = base + last.cost[c] + lambda * bits + cost63(last.recon[c], np);
            if (total < best) {
                best = total;
                best_from = node;
                best_cand63 = c;
                bits63 = bits;
            }
        }
    }

    // Walk back, counting the bits of the codes on the way (their runs are
    // known only now).
    auto long_escape = [](int m) { return Mpeg1 && m > kMpeg1ShortEscapeMax ? kMpeg1LongEscapeExtra : 0; };
    int bits = table.end_of_block;
    int coded = 0;
    int j = best_from;
    if (best_cand63 >= 0) {
        out[n] = last.level[best_cand63];
        bits += bits63 + long_escape(out[n] < 0 ? -out[n] : out[n]);
        ++coded;
    }
    while (j >= 0) {
        const uint32_t b = back[j];
        const int level = in.level[j];
        const int cm = std::min(level < 0 ? -level : level, max_level) - static_cast<int>(b >> 8);
        out[j] = static_cast<int16_t>(level < 0 ? -cm : cm);
        const int from = static_cast<int>(b & 0xFF) - 1;
        const int next = from < 0 ? first : in.pos[from] + 1;
        bits += table.bits[static_cast<std::size_t>(std::min(cm, kRdEscapeLevel))]
                          [static_cast<std::size_t>(in.pos[j] - next)] +
                long_escape(cm) - (!Intra && in.pos[j] == 0 && cm == 1 ? 1 : 0);
        ++coded;
        j = from;
    }
    result.cost = best;
    result.bits = bits;
    result.coded = coded;
    result.distortion = (best - lambda * bits) / kRdLambdaOne;
    result.empty = !Intra && result.empty_cost <= best;
    return result;
}

}  // namespace detail

namespace detail {

// The shortest code at each run over every level, the first code of a
// non-intra block (+-1 at run 0 in 2 bits) included. It never falls as the
// run grows, since no level's code length does.
struct RdShortestCodes {
    std::array<uint8_t, 64> bits{};
};

constexpr RdShortestCodes shortest_codes(const RdBitTable& t) {
    RdShortestCodes r{};
    for (std::size_t run = 0; run < 64; ++run) {
        uint8_t least = t.bits[1][run];
        for (std::size_t level = 2; level <= kRdEscapeLevel; ++level) least = std::min(least, t.bits[level][run]);
        r.bits[run] = least;
    }
    return r;
}

inline constexpr RdShortestCodes kRdShortestNonIntra = shortest_codes(kRdBitsB14First);
inline constexpr RdShortestCodes kRdShortestNonIntraMpeg1 = shortest_codes(kRdBitsB14FirstMpeg1);

// Whether keeping every level as read is the unique least-cost choice,
// shown without running it; if so, `out` and `result` are what it gives.
//
// Keeping the levels read costs no distortion. Any other choice of the
// programme's candidates changes a non-empty set of levels, each on its own
// account: a dropped level costs its whole reconstruction and saves at most
// its own code's bits (the next code's run grows, and its length does not
// fall); a level lowered to one of the two next smaller magnitudes costs at
// least the squared step to the next one (reconstruction never falls as the
// magnitude grows) and saves at most the difference of its codes at its run
// as read (a longer run only lengthens the lower code). So when every level
// loses by either change, every other choice costs more. A level at
// position 63 (whose mismatch correction can offset a step) or beyond the
// escape's range sends the block to the programme.
template <bool Mpeg1, bool Intra>
inline bool keep_as_read(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out, RdResult& result) {
    constexpr int first = Intra ? 1 : 0;
    constexpr int k = Intra ? 0 : 1;
    constexpr int max_level = Mpeg1 ? kMpeg1MaxLevel : kMpeg2MaxLevel;
    const RdBitTable& table = Mpeg1 ? kRdBitsB14Mpeg1 : (Intra && s.intra_vlc_b15 ? kRdBitsB15 : kRdBitsB14);
    if constexpr (!Intra) {
        if (in.count == 0) return false;
    }
    if (in.count > 0 && in.pos[in.count - 1] == 63) return false;
    const int64_t lambda = s.lambda;
    int next = first;
    int bits = table.end_of_block;
    int parity = Intra && !Mpeg1 ? (s.intra_dc & 1) : 0;
    int64_t energy = 0;
    for (int i = 0; i < in.count; ++i) {
        const int pos = in.pos[i];
        const int level = in.level[i];
        const bool negative = level < 0;
        const int m = negative ? -level : level;
        if (m > max_level) return false;
        const int32_t wq = int32_t{s.weight[pos]} * s.quantiser_scale;
        const int32_t v = rd_recon(m, negative, wq, k, Mpeg1);
        const int run = pos - next;
        const int code = rd_bits(table, Mpeg1, run, m) - (!Intra && pos == 0 && m == 1 ? 1 : 0);
        if (kRdLambdaOne * square(v) <= lambda * code) return false;
        if (m >= 2) {
            const int32_t smaller = rd_recon(m - 1, negative, wq, k, Mpeg1);
            int lower = code;
            for (int c = 1; c < kRdCandidates && m - c >= 1; ++c) {
                lower = std::min(lower, rd_bits(table, Mpeg1, run, m - c) - (!Intra && pos == 0 && m - c == 1 ? 1 : 0));
            }
            if (kRdLambdaOne * square(v - smaller) <= lambda * (code - lower)) return false;
        }
        bits += code;
        parity ^= v & 1;
        energy += square(v);
        next = pos + 1;
    }
    // Coefficient 63 is not coded: mismatch control may make it +-1.
    if (!Mpeg1 && parity == 0) energy += 1;
    for (int i = 0; i < in.count; ++i) out[i] = in.level[i];
    result = RdResult{};
    result.cost = lambda * bits;
    result.empty_cost = Intra ? kRdInfinity : kRdLambdaOne * energy;
    result.bits = bits;
    result.coded = in.count;
    result.empty = !Intra && result.empty_cost <= result.cost;
    return true;
}

template <bool Mpeg1, bool Intra>
inline RdResult choose_levels_fast(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out) {
    RdResult result;
    if (keep_as_read<Mpeg1, Intra>(s, in, out, result)) return result;
    return choose_levels_of<Mpeg1, Intra>(s, in, out);
}

}  // namespace detail

// Bounds of a non-intra block's costs without running the programme: the
// least cost of any choice that keeps a level, and the cost of leaving the
// block out (choose_coded_levels()'s empty_cost).
//
// A choice pays at least the end of block and, for each coefficient read
// but 63, either its whole reconstruction as distortion (dropped) or the
// shortest code at its run as read (kept: its run can only grow). Leaving
// the block out pays the whole reconstruction of every coefficient.
struct RdCostBounds {
    int64_t coded = 0;
    int64_t empty_cost = 0;
    bool complete = false;  // false: given up, the bound below leaving out by more than the limit
};

// Gives up once the coded bound, so far, lies below leaving out by more than
// `limit` (the rest can only widen the gap).
inline RdCostBounds rd_cost_bounds(const RdBlockSetup& s, const RdCoefficients& in, int64_t limit) {
    const bool mpeg1 = s.mpeg1;
    const detail::RdShortestCodes& shortest = mpeg1 ? detail::kRdShortestNonIntraMpeg1 : detail::kRdShortestNonIntra;
    const int64_t lambda = s.lambda;
    RdCostBounds r;
    int64_t slack = lambda * detail::kRdBitsB14.end_of_block;  // coded bound less leaving out, but for 63
    int64_t energy = 0;
    int parity = 0;
    int32_t last = 0;
    int next = 0;
    for (int i = 0; i < in.count; ++i) {
        const int pos = in.pos[i];
        const int level = in.level[i];
        const bool negative = level < 0;
        const int32_t wq = int32_t{s.weight[pos]} * s.quantiser_scale;
        const int32_t v = detail::rd_recon(negative ? -level : level, negative, wq, 1, mpeg1);
        parity ^= v & 1;
        if (pos == 63) {
            last = v;
            break;
        }
        const int64_t dropped = kRdLambdaOne * detail::square(v);
        const int64_t kept = lambda * shortest.bits[static_cast<std::size_t>(pos - next)];
        slack -= std::max<int64_t>(dropped - kept, 0);
        if (slack < -limit) return r;
        energy += detail::square(v);
        next = pos + 1;
    }
    if (!mpeg1 && parity == 0) last = detail::rd_toggle(last);
    r.coded = slack + kRdLambdaOne * energy;
    r.empty_cost = kRdLambdaOne * (energy + detail::square(last));
    r.complete = true;
    return r;
}

// Whether leaving a non-intra block out costs no more than any choice of its
// levels that keeps one (so choose_coded_levels() would find it empty); if
// so, `empty_cost` is the one choose_coded_levels() gives.
inline bool left_out_for_sure(const RdBlockSetup& s, const RdCoefficients& in, int64_t& empty_cost) {
    const RdCostBounds b = rd_cost_bounds(s, in, 0);
    if (!b.complete || b.coded < b.empty_cost) return false;
    empty_cost = b.empty_cost;
    return true;
}

// The least cost of any choice of a non-intra block's levels that keeps one.
inline int64_t coded_cost_bound(const RdBlockSetup& s, const RdCoefficients& in) {
    return rd_cost_bounds(s, in, std::numeric_limits<int64_t>::max() / 2).coded;
}

// Chooses the levels of one block read as `in`; out[i] receives the new level
// of in.level[i] (0: dropped). For a non-intra block `out` gets the best
// choice that keeps at least one level, and `empty` says whether leaving the
// block out is no worse; a non-intra block read without any level comes back
// empty.
inline RdResult choose_coded_levels(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out) {
    if (s.mpeg1) {
        return s.intra ? detail::choose_levels_fast<true, true>(s, in, out)
                       : detail::choose_levels_fast<true, false>(s, in, out);
    }
    return s.intra ? detail::choose_levels_fast<false, true>(s, in, out)
                   : detail::choose_levels_fast<false, false>(s, in, out);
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
