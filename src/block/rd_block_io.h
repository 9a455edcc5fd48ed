// Whole-block reading and writing for the rate-distortion mode: every
// coefficient code of a block read into the sparse form the level chooser
// takes (scan positions and levels, nothing thinned), and the chosen levels
// written again with the standard codes.
#ifndef QUORVEX_BLOCK_RD_BLOCK_IO_H
#define QUORVEX_BLOCK_RD_BLOCK_IO_H

#include <cstdint>

#include "block/block_coding.h"
#include "syntax/coef_tables.h"
#include "block/rd_levels.h"

namespace quorvex {

// The coefficients of one block as read: up to 64 levels at increasing scan
// positions.
struct ReadBlock {
    uint8_t pos[64];
    int16_t level[64];
    int count = 0;
    RdCoefficients coefficients() const { return {pos, level, count}; }
};

namespace detail {

// Stores level at scan position i where the codes did not arrive in order
// (a damaged block): it replaces a level already there, or is inserted in
// order; a level 0 removes the position.
[[gnu::cold]] inline void place_out_of_order(ReadBlock& b, int i, int level) {
    int at = 0;
    while (at < b.count && b.pos[at] < i) ++at;
    if (at < b.count && b.pos[at] == i) {
        if (level != 0) {
            b.level[at] = static_cast<int16_t>(level);
            return;
        }
        for (int k = at; k + 1 < b.count; ++k) {
            b.pos[k] = b.pos[k + 1];
            b.level[k] = b.level[k + 1];
        }
        --b.count;
        return;
    }
    if (level == 0) return;
    for (int k = b.count; k > at; --k) {
        b.pos[k] = b.pos[k - 1];
        b.level[k] = b.level[k - 1];
    }
    b.pos[at] = static_cast<uint8_t>(i);
    b.level[at] = static_cast<int16_t>(level);
    ++b.count;
}

inline void place(ReadBlock& b, int i, int level) {
    if ((b.count == 0 || b.pos[b.count - 1] < i) && level != 0) [[likely]] {
        b.pos[b.count] = static_cast<uint8_t>(i);
        b.level[b.count++] = static_cast<int16_t>(level);
        return;
    }
    place_out_of_order(b, i, level);
}

// The one-lookup decode table of a standard code table, if it has one.
constexpr const FastCoefTable* fast_table_of(const CoefTable& t) {
    if (&t == &kB14Table) return &kB14Fast;
    if (&t == &kB14FirstTable) return &kB14FirstFast;
    if (&t == &kB15Table) return &kB15Fast;
    return nullptr;
}

// The complete output words of a standard pair-code table, if it has them.
template <bool Mpeg1>
constexpr const PackedPairCodes* packed_codes_of(const PairCodeTable& t) {
    if (&t == &kB15PairCodes) return &kB15Packed;
    if (&t == &kB14PairCodes) return Mpeg1 ? &kB14PackedMpeg1 : &kB14Packed;
    return nullptr;
}

}  // namespace detail

// Reads the AC codes of a block through its end of block, as the fixed
// rules' readers do (read_intra_levels, read_non_intra_levels: a code whose
// run overruns the block is read as an escape where one could begin, else it
// ends the block; an escape landing at or before an earlier position replaces
// its level), but keeping every level. Intra: first is Table B-14 or B-15
// and rest the same, positions from 1 (an escape landing on the DC is
// ignored); non-intra: kB14FirstTable then kB14Table, positions from 0.
template <bool Mpeg1>
[[gnu::always_inline]] inline void read_block_levels(BitReader& r, const CoefTable& first, const CoefTable& rest,
                                                   bool intra, uint32_t end_of_block_len, ReadBlock& b) {
    using detail::place;
    b.count = 0;
    const CoefTable* table = &first;
    const FastCoefTable* fast = detail::fast_table_of(first);
    const FastCoefTable* fast_rest = detail::fast_table_of(rest);
    int i = intra ? 0 : -1;
    refill(r);
    for (;;) {
        // A table code that fits the one-lookup table and stays within the
        // block; anything else (escape, end of block, a long code, a run
        // past the block) goes the general way.
        if (fast != nullptr) {
            const FastCoefEntry f = fast->entries[r.window >> (64 - kFastCoefBits)];
            fast = fast_rest;
            if (i + f.run_inc <= 63) [[likely]] {  // run_inc is kFastNoCode without a code
                table = &rest;
                i += f.run_inc;
                drop(r, f.len);
                place(b, i, f.level);
                refill(r);
                continue;
            }
        }
        const CoefEntry e = coef_lookup(*table, r.window);
        table = &rest;
        i += e.run_inc;
        if (i <= 63) [[likely]] {
            drop(r, e.len);
            const bool negative = peek(r, 1) != 0;
            drop(r, 1);
            place(b, i, negative ? -int{e.level} : int{e.level});
            refill(r);
            continue;
        }
        if (e.flags & kFlagEscapeRange) {
            i += static_cast<int>((r.window >> 52) & 63) - 64;
            if (i >= 64) break;
            drop(r, 12);
            refill(r);
            const int level = read_escape_level<Mpeg1>(r);
            if (!intra || i > 0) place(b, i, level);
            refill(r);
            continue;
        }
        drop(r, (e.flags & kFlagTakes16) ? 16 : 0);
        break;
    }
    drop(r, end_of_block_len);
}

// Writes the levels of `b` chosen as `level` (0: dropped) and the end of
// block: t's codes (escapes where a pair has none), and for a non-intra block
// the short first code 1s for +-1 at position 0. A non-intra block must keep
// at least one level; an intra block's runs count from position 1.
template <bool Mpeg1>
[[gnu::always_inline]] inline void write_block_levels(BitWriter& w, const PairCodeTable& t, bool intra,
                                                    const ReadBlock& b, const int16_t* level) {
    int next = intra ? 1 : 0;  // position the next run counts from
    bool first = !intra;
    const PackedPairCodes* packed = detail::packed_codes_of<Mpeg1>(t);
    for (int k = 0; k < b.count; ++k) {
        const int v = level[k];
        if (v == 0) continue;
        const int run = b.pos[k] - next;
        if (first && run == 0 && (v == 1 || v == -1)) {
            put_bits(w, v < 0 ? 0b11 : 0b10, 2);
        } else if (packed != nullptr && run < static_cast<int>(kPackedRuns) && v >= -kPackedMaxLevel &&
                   v <= kPackedMaxLevel) {
            const uint32_t word = (*packed)[static_cast<std::size_t>((v + kPackedMaxLevel) * int{kPackedRuns} + run)];
            put_bits(w, word >> 8, word & 0xFF);
        } else {
            put_run_level<Mpeg1>(w, t, run, v);
        }
        first = false;
        next = b.pos[k] + 1;
    }
    put_bits(w, t.end_of_block.code, t.end_of_block.len);
}

}  // namespace quorvex

#endif  // QUORVEX_BLOCK_RD_BLOCK_IO_H
