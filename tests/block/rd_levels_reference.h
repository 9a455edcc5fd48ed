// The rate-distortion level chooser's exact programme, for the tests: the
// state is the last coefficient kept and the parity of the reconstructed sum
// (which decides the mismatch correction of coefficient 63), so that the
// choice is the least cost over every choice of the candidates. The
// library's chooser (block/rd_levels.h) follows one parity per state, and the
// tests bound how far it may land from this one.
#ifndef QUORVEX_TESTS_BLOCK_RD_LEVELS_REFERENCE_H
#define QUORVEX_TESTS_BLOCK_RD_LEVELS_REFERENCE_H

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "block/rd_levels.h"

namespace quorvex::test {

template <bool Mpeg1, bool Intra>
inline RdResult exact_programme(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out) {
    constexpr int first = Intra ? 1 : 0;
    constexpr int k = Intra ? 0 : 1;
    constexpr int max_level = Mpeg1 ? detail::kMpeg1MaxLevel : detail::kMpeg2MaxLevel;
    const detail::RdBitTable& table = Mpeg1 ? detail::kRdBitsB14Mpeg1 : (Intra && s.intra_vlc_b15 ? detail::kRdBitsB15 : detail::kRdBitsB14);
    const detail::RdBitTable& first_table = Intra ? table : (Mpeg1 ? detail::kRdBitsB14FirstMpeg1 : detail::kRdBitsB14First);
    const int64_t lambda = s.lambda;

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
    const detail::RdPruning pruning = detail::rd_pruning<Mpeg1, Intra>(s, in);
    const bool has63 = pruning.has63;
    const int n = pruning.n;
    const int level63 = pruning.level63;
    const int64_t mismatch_bound = pruning.mismatch_bound;
    const int64_t margin = pruning.margin;

    // The candidates of one coefficient: the magnitude read and the next
    // smaller ones, kRdCandidates slots in all; the slots past `count` cost
    // detail::kRdInfinity, so that the transitions visit every slot without a
    // branch and never pick those.
    struct Candidates {
        int count;
        int16_t level[kRdCandidates];
        int32_t recon[kRdCandidates];
        int64_t cost[kRdCandidates];  // 16 × distortion, and MPEG-1's long escape
        uint8_t parity[kRdCandidates] = {};
        const uint8_t* row[kRdCandidates];  // code lengths by run
        uint8_t start_bits[kRdCandidates];  // of the code from the start
    };
    // Position 63's distortion is counted at the end, after mismatch
    // control: its candidates carry only MPEG-1's long-escape cost.
    auto fill = [&](Candidates& cand, int pos, int level, bool is63) {
        const bool negative = level < 0;
        const int read = negative ? -level : level;
        const int m = std::min(read, max_level);
        const int32_t wq = int32_t{s.weight[pos]} * s.quantiser_scale;
        const int32_t ref = detail::rd_recon(read, negative, wq, k, Mpeg1);
        int64_t dist0 = 0;
        bool open = true;
        int count = 0;
        for (int c = 0; c < kRdCandidates; ++c) {
            const int cm = std::max(m - c, 0);
            const int32_t v = detail::rd_recon(cm, negative, wq, k, Mpeg1);
            const int64_t dist = kRdLambdaOne * detail::square(v - ref);
            if (c == 0) dist0 = dist;
            open = open && cm > 0 && dist - dist0 <= margin;
            int64_t cost = is63 ? 0 : dist;
            if (Mpeg1 && cm > detail::kMpeg1ShortEscapeMax) cost += lambda * detail::kMpeg1LongEscapeExtra;
            const std::size_t index = static_cast<std::size_t>(std::min(cm, detail::kRdEscapeLevel));
            cand.level[c] = static_cast<int16_t>(negative ? -cm : cm);
            cand.recon[c] = v;
            cand.cost[c] = open ? cost : detail::kRdInfinity;
            cand.parity[c] = Mpeg1 ? 0 : static_cast<uint8_t>(v & 1);
            cand.row[c] = table.bits[index].data();
            cand.start_bits[c] = first_table.bits[index][static_cast<std::size_t>(pos - first)];
            count += open ? 1 : 0;
        }
        cand.count = count;
        return ref;
    };

    // The states a later level can follow: the start or a node kept last,
    // with the parity of the reconstructed sum so far. A state's value is its
    // best cost less the cost of dropping every node after it, so that one
    // sum gives the cost of reaching any later node.
    //
    // The states are kept in order of their node (the start first), and the
    // transitions are taken in that order with a strict comparison, so of
    // equal costs the earliest state and candidate wins.
    //
    // A state is its value and a word: its node + 1 (0 the start) in bits
    // 0..6, its parity in bit 7 (the two its tag), and from bit 8 the
    // position its run to the next level counts from.
    constexpr uint32_t kTag = 0xFF;
    constexpr uint32_t kOdd = 0x80;
    auto parity_of = [](uint32_t word) { return static_cast<int>((word >> 7) & 1); };
    // The way into node t with parity p: the tag of the state it comes from,
    // and the candidate from bit 8.
    uint32_t back[64][2];
    int64_t values[2 * 64 + 1];
    uint32_t words[2 * 64 + 1];
    int n_active = 1;
    values[0] = 0;
    words[0] = static_cast<uint32_t>(first) << 8 | (Intra && !Mpeg1 && (s.intra_dc & 1) != 0 ? kOdd : 0);
    int64_t dropped = 0;  // 16 × distortion of dropping nodes 0..t-1
    int ref_parity = Intra && !Mpeg1 ? (s.intra_dc & 1) : 0;
    int64_t ref_energy = 0;

    for (int t = 0; t < n; ++t) {
        // The candidates: the magnitude read and up to kRdCandidates - 1
        // smaller ones, as far as the margin allows.
        const int pos = in.pos[t];
        const int level = in.level[t];
        const bool negative = level < 0;
        const int read = negative ? -level : level;
        const int m = std::min(read, max_level);
        const int32_t wq = int32_t{s.weight[pos]} * s.quantiser_scale;
        const int32_t ref = detail::rd_recon(read, negative, wq, k, Mpeg1);
        ref_parity ^= ref & 1;
        ref_energy += detail::square(ref);
        int64_t cost[kRdCandidates] = {};
        uint8_t parity[kRdCandidates] = {};
        const uint8_t* row[kRdCandidates] = {};
        int count = 0;
        int64_t dist0 = 0;
        for (int c = 0; c < kRdCandidates; ++c) {
            const int cm = m - c;
            if (cm <= 0) break;
            const int32_t v = c == 0 && m == read ? ref : detail::rd_recon(cm, negative, wq, k, Mpeg1);
            const int64_t dist = kRdLambdaOne * detail::square(v - ref);
            if (c == 0) dist0 = dist;
            if (dist - dist0 > margin) break;
            cost[c] = dist;
            if (Mpeg1 && cm > detail::kMpeg1ShortEscapeMax) cost[c] += lambda * detail::kMpeg1LongEscapeExtra;
            // The first code of a non-intra block writes +-1 at position 0
            // in 2 bits, one less than the table's.
            if (!Intra && pos == 0 && cm == 1) cost[c] -= lambda;
            parity[c] = Mpeg1 ? 0 : static_cast<uint8_t>(v & 1);
            row[c] = table.bits[static_cast<std::size_t>(std::min(cm, detail::kRdEscapeLevel))].data();
            ++count;
            if (cm == 1) break;
        }

        // The best way into node t for each parity, chosen without
        // branches (which of two costs is less is not predictable).
        int64_t best0 = detail::kRdInfinity, best1 = detail::kRdInfinity;
        uint32_t from0 = 0, from1 = 0;
        auto transitions = [&]<int C>(std::integral_constant<int, C>) {
            for (int a = 0; a < n_active; ++a) {
                const uint32_t word = words[a];
                const int64_t base = values[a] + dropped;
                const int run = pos - static_cast<int>(word >> 8);
                for (int c = 0; c < C; ++c) {
                    const int64_t total = base + cost[c] + lambda * row[c][run];
                    const bool odd = (parity_of(word) ^ parity[c]) != 0;
                    const uint32_t here = (word & kTag) | static_cast<uint32_t>(c) << 8;
                    // Masks rather than conditions, which the compiler
                    // would turn into unpredictable branches.
                    const int64_t take0 = -static_cast<int64_t>(!odd & (total < best0));
                    const int64_t take1 = -static_cast<int64_t>(odd & (total < best1));
                    best0 ^= (best0 ^ total) & take0;
                    from0 ^= (from0 ^ here) & static_cast<uint32_t>(take0);
                    best1 ^= (best1 ^ total) & take1;
                    from1 ^= (from1 ^ here) & static_cast<uint32_t>(take1);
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
        back[t][0] = from0;
        back[t][1] = from1;
        const int64_t best[2] = {best0, best1};
        dropped += kRdLambdaOne * detail::square(ref);

        // States made obsolete by node t's, then node t's own; then any state
        // worse than the best by more than the margin. The start of a
        // non-intra block cannot end it, so it sets no best.
        const int64_t value[2] = {best[0] - dropped, best[1] - dropped};
        const int64_t bound[2] = {std::min(value[0], value[1] + mismatch_bound),
                                  std::min(value[1], value[0] + mismatch_bound)};
        int64_t least = detail::kRdInfinity;
        int64_t most = -detail::kRdInfinity;
        int kept = 0;
        for (int a = 0; a < n_active; ++a) {
            const int64_t v = values[a];
            const uint32_t word = words[a];
            const bool keep = v < ((word & kOdd) != 0 ? bound[1] : bound[0]);
            values[kept] = v;
            words[kept] = word;
            kept += keep ? 1 : 0;
            least = keep && (Intra || (word & 0x7F) != 0) ? std::min(least, v) : least;
            most = keep ? std::max(most, v) : most;
        }
        n_active = kept;
        for (int p = 0; p < 2; ++p) {
            const bool reached = best[p] < detail::kRdInfinity;
            values[n_active] = value[p];
            words[n_active] = static_cast<uint32_t>(pos + 1) << 8 | static_cast<uint32_t>(t + 1) | (p != 0 ? kOdd : 0);
            n_active += reached ? 1 : 0;
            least = reached ? std::min(least, value[p]) : least;
            most = reached ? std::max(most, value[p]) : most;
        }
        if (most > least + margin) [[unlikely]] {
            kept = 0;
            for (int a = 0; a < n_active; ++a) {
                if (values[a] > least + margin) continue;
                values[kept] = values[a];
                words[kept++] = words[a];
            }
            n_active = kept;
        }
    }

    Candidates last;
    last.count = 0;
    int32_t ref63 = 0;
    if (has63) {
        ref63 = fill(last, 63, level63, true);
        ref_parity ^= ref63 & 1;
    }
    if (!Mpeg1 && ref_parity == 0) ref63 = detail::rd_toggle(ref63);
    ref_energy += detail::square(ref63);

    std::fill(out, out + in.count, int16_t{0});
    RdResult result;
    result.empty_cost = Intra ? detail::kRdInfinity : kRdLambdaOne * ref_energy;
    if (!Intra && n == 0 && !has63) {
        result.cost = result.empty_cost;
        result.distortion = ref_energy;
        result.empty = true;
        return result;
    }

    // 16 × distortion at position 63 with value v before mismatch control and
    // the reconstructed sum's parity p (v included).
    auto cost63 = [&](int32_t v, int p) {
        const int32_t final_value = (!Mpeg1 && p == 0) ? detail::rd_toggle(v) : v;
        return kRdLambdaOne * detail::square(final_value - ref63);
    };
    // End of block after a state, with or without a level at position 63.
    const int64_t end_bits = lambda * table.end_of_block;
    int64_t best = detail::kRdInfinity;
    int best_from = -1;
    int best_parity = 0;
    int best_cand63 = -1;
    int bits63 = 0;
    for (int a = 0; a < n_active; ++a) {
        const int64_t base = values[a] + dropped + end_bits;
        const int node = static_cast<int>(words[a] & 0x7F) - 1;
        const int state_parity = parity_of(words[a]);
        if (Intra || node >= 0) {
            const int64_t total = base + cost63(0, state_parity);
            if (total < best) {
                best = total;
                best_from = node;
                best_parity = state_parity;
                best_cand63 = -1;
            }
        }
        const int run = 63 - static_cast<int>(words[a] >> 8);
        for (int c = 0; c < last.count; ++c) {
            const int bits = node < 0 ? last.start_bits[c] : last.row[c][run];
            const int np = state_parity ^ last.parity[c];
            const int64_t total = base + last.cost[c] + lambda * bits + cost63(last.recon[c], np);
            if (total < best) {
                best = total;
                best_from = node;
                best_parity = state_parity;
                best_cand63 = c;
                bits63 = bits;
            }
        }
    }

    // Walk back, counting the bits of the codes on the way (their runs are
    // known only now).
    auto long_escape = [](int m) { return Mpeg1 && m > detail::kMpeg1ShortEscapeMax ? detail::kMpeg1LongEscapeExtra : 0; };
    int bits = table.end_of_block;
    int coded = 0;
    int j = best_from;
    int p = best_parity;
    if (best_cand63 >= 0) {
        out[n] = last.level[best_cand63];
        bits += bits63 + long_escape(out[n] < 0 ? -out[n] : out[n]);
        ++coded;
    }
    while (j >= 0) {
        const uint32_t b = back[j][p];
        const int level = in.level[j];
        const int cm = std::min(level < 0 ? -level : level, max_level) - static_cast<int>(b >> 8);
        out[j] = static_cast<int16_t>(level < 0 ? -cm : cm);
        const int from = static_cast<int>(b & 0x7F) - 1;
        const int next = from < 0 ? first : in.pos[from] + 1;
        bits += table.bits[static_cast<std::size_t>(std::min(cm, detail::kRdEscapeLevel))]
                          [static_cast<std::size_t>(in.pos[j] - next)] +
                long_escape(cm) - (!Intra && in.pos[j] == 0 && cm == 1 ? 1 : 0);
        ++coded;
        j = from;
        p = static_cast<int>((b >> 7) & 1);
    }
    result.cost = best;
    result.bits = bits;
    result.coded = coded;
    result.distortion = (best - lambda * bits) / kRdLambdaOne;
    result.empty = !Intra && result.empty_cost <= best;
    return result;
}

// The exact programme for any kind of block.
inline RdResult choose_exact(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out) {
    if (s.mpeg1) {
        return s.intra ? exact_programme<true, true>(s, in, out) : exact_programme<true, false>(s, in, out);
    }
    return s.intra ? exact_programme<false, true>(s, in, out) : exact_programme<false, false>(s, in, out);
}

// choose_exact on 64 levels in scan order, in and out, as choose_levels().
inline RdResult choose_levels_exact(const RdBlockSetup& s, const int16_t* in, int16_t* out) {
    uint8_t pos[64];
    int16_t level[64];
    int16_t chosen[64];
    RdCoefficients c{pos, level, 0};
    for (int i = s.intra ? 1 : 0; i < 64; ++i) {
        if (in[i] == 0) continue;
        pos[c.count] = static_cast<uint8_t>(i);
        level[c.count++] = in[i];
    }
    const RdResult r = choose_exact(s, c, chosen);
    std::fill(out, out + 64, int16_t{0});
    if (s.intra) out[0] = in[0];
    for (int i = 0; i < c.count; ++i) out[pos[i]] = chosen[i];
    return r;
}

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_BLOCK_RD_LEVELS_REFERENCE_H
