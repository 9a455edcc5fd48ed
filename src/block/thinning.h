// The fixed thinning rules, in one place: which coefficient of a block
// survives, the keep thresholds derived from them per quantiser scale, and
// the output bound that the rules imply for one block.
//
// Intra blocks: every coefficient past scan position kIntraLastKept (25) is
// dropped, positions 1 and 2 are kept, and in between a coefficient is kept
// only if its reconstructed magnitude (w * m * q) / 16 reaches 2 * position + 1.
// Non-intra blocks: every coefficient past position kNonIntraLastKept (10) is
// dropped, and a coefficient is kept only if ((2m + 1) * w * q) / 32 reaches
// 3 * position + 1.
#ifndef QUORVEX_BLOCK_THINNING_H
#define QUORVEX_BLOCK_THINNING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "syntax/coef_tables.h"

namespace quorvex {

// Last scan positions at which a coefficient can survive.
inline constexpr int kIntraLastKept = 25;
inline constexpr int kNonIntraLastKept = 10;

inline bool keep_intra(int i, int weight, int magnitude, int q) {
    return i <= 2 || (i <= kIntraLastKept && ((weight * magnitude * q) >> 4) >= 2 * i + 1);
}

inline bool keep_non_intra(int i, int weight, int magnitude, int q) {
    return i <= kNonIntraLastKept && (((2 * magnitude + 1) * weight * q) >> 5) >= 3 * i + 1;
}

// The keep rules as the smallest magnitude kept at each scan position, for
// one quantiser matrix (in scan order) and scale, so that a table-decoded
// code (level 1..kFastMaxLevel) takes one compare instead of two
// multiplies: at position i it is kept exactly when its magnitude reaches
// keep_from[i]. Both rules grow with the magnitude. A position that keeps no
// such level holds kNeverKept.
inline constexpr int kFastMaxLevel = kMaxTableLevel;
inline constexpr uint8_t kNeverKept = kFastMaxLevel + 1;

// keep_intra: positions 1 and 2 keep every level; up to kIntraLastKept,
// (w * m * q) / 16 >= 2i + 1 holds from m = ceil(16 (2i + 1) / (w q)) on.
// Position 0 holds the DC, which is never requantized. Positions 3 to
// kIntraLastKept are the ones the scale decides.
inline uint8_t intra_keep_from(int i, int wq) {
    return static_cast<uint8_t>(wq > 0 ? std::min<int>(kNeverKept, (16 * (2 * i + 1) + wq - 1) / wq) : kNeverKept);
}

inline void intra_scale_thresholds(const uint8_t* weight, int q, uint8_t* keep_from) {
    for (int i = 3; i <= kIntraLastKept; ++i) keep_from[i] = intra_keep_from(i, weight[i] * q);
}

inline void intra_keep_thresholds(const uint8_t* weight, int q, uint8_t* keep_from) {
    std::memset(keep_from, kNeverKept, 64);
    keep_from[1] = keep_from[2] = 1;
    intra_scale_thresholds(weight, q, keep_from);
}

// keep_non_intra: ((2m + 1) w q) / 32 >= 3i + 1 holds once 2m + 1 reaches
// k = ceil(32 (3i + 1) / (w q)), that is from m = floor(k / 2) on (m >= 1).
// The scale decides positions 0 to kNonIntraLastKept.
inline uint8_t non_intra_keep_from(int i, int wq) {
    return static_cast<uint8_t>(wq > 0 ? std::clamp((32 * (3 * i + 1) + wq - 1) / wq / 2, 1, int{kNeverKept})
                                       : kNeverKept);
}

inline void non_intra_scale_thresholds(const uint8_t* weight, int q, uint8_t* keep_from) {
    for (int i = 0; i <= kNonIntraLastKept; ++i) keep_from[i] = non_intra_keep_from(i, weight[i] * q);
}

inline void non_intra_keep_thresholds(const uint8_t* weight, int q, uint8_t* keep_from) {
    std::memset(keep_from, kNeverKept, 64);
    non_intra_scale_thresholds(weight, q, keep_from);
}

// For intra blocks, least_from[i] is the least threshold at positions i to
// 63 (64: none, which keeps nothing): codes after position i - 1 whose
// levels all lie below it are all dropped, however they are spread.
inline constexpr std::size_t kLeastFromSize = 65;

inline void intra_least_thresholds(const uint8_t* keep_from, uint8_t* least_from) {
    std::memset(least_from + kIntraLastKept + 1, kNeverKept, kLeastFromSize - (kIntraLastKept + 1));
    uint8_t least = kNeverKept;
    for (int i = kIntraLastKept; i >= 0; --i) least_from[i] = least = std::min(least, keep_from[i]);
}

// Whether the intra requantizer should try to skip runs of dropped codes
// several at a time: when a level of 1 is dropped everywhere past position 2
// (a fine scale, as in high-rate intra streams), most codes are dropped and
// the multi-code lookups pay; otherwise they cost more than they save.
inline bool intra_skips_runs(const uint8_t* least_from) { return least_from[3] >= 2; }

// Whether an escape's level of magnitude m (1 or more) is kept at a position
// whose threshold is keep_from: the threshold decides unless it is
// kNeverKept and m lies beyond the table codes' levels, where `rule` does.
template <typename Rule>
[[gnu::always_inline]] inline bool keeps_escape(uint8_t keep_from, int m, Rule rule) {
    if (m < keep_from) return false;
    return keep_from != kNeverKept || rule(m);
}

// The most bytes one block's requantizer can add, with the scratch bytes of
// put_bits_bytewise's last 8-byte store: an intra block keeps at most
// kIntraLastKept AC coefficients of at most 28 bits each (an MPEG-1 escape
// of a large level) and ends with an end of block of at most 4 bits, 88
// bytes in all. The requantizers take their one-pass
// path only while that many bytes fit in the writer's buffer, so that no
// store of theirs needs a bounds check of its own.
inline constexpr std::size_t kMaxCoefficientBits = 28;  // an MPEG-1 escape with a 16-bit level
inline constexpr std::size_t kMaxEndOfBlockBits = 4;
inline constexpr std::size_t kBlockBytesBound =
    (kIntraLastKept * kMaxCoefficientBits + kMaxEndOfBlockBits + 7) / 8 + 8;
// A non-intra block keeps at most kNonIntraLastKept + 1 coefficients and
// ends with a 2-bit end of block (after a 2-bit +1 when it kept none).
static_assert(kNonIntraLastKept + 1 <= kIntraLastKept, "the intra bound covers non-intra blocks");
static_assert(kFastMaxLevel < 255 && kNeverKept <= 255, "thresholds are stored in bytes");

}  // namespace quorvex

#endif  // QUORVEX_BLOCK_THINNING_H
