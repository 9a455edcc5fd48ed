// Test helpers: the five kinds of coefficient block, the library's block
// readers, writers and one-pass requantizers called for a kind, the two-pass
// reference (the whole block read into an array under the thinning rules,
// later levels replacing earlier ones, then written), and coefficient codes
// written as bit strings.
#ifndef QUORVEX_TESTS_SUPPORT_BLOCK_KINDS_H
#define QUORVEX_TESTS_SUPPORT_BLOCK_KINDS_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "block/block_coding.h"
#include "support/block_context.h"
#include "syntax/scan_tables.h"
#include "support/bit_strings.h"

namespace quorvex::test {

enum class Kind { kIntraB14, kIntraB15, kNonIntra, kMpeg1Intra, kMpeg1NonIntra };

inline constexpr Kind kKinds[] = {Kind::kIntraB14, Kind::kIntraB15, Kind::kNonIntra, Kind::kMpeg1Intra,
                                  Kind::kMpeg1NonIntra};

inline bool is_intra(Kind k) { return k == Kind::kIntraB14 || k == Kind::kIntraB15 || k == Kind::kMpeg1Intra; }
inline bool is_mpeg1(Kind k) { return k == Kind::kMpeg1Intra || k == Kind::kMpeg1NonIntra; }

inline const char* name_of(Kind k) {
    constexpr const char* kNames[] = {"intra B-14", "intra B-15", "non-intra", "MPEG-1 intra", "MPEG-1 non-intra"};
    return kNames[static_cast<int>(k)];
}

// What sets a kind apart, as constants the library's templates take.
template <bool Intra, bool Mpeg1, bool B15>
struct KindTraits {
    static constexpr bool intra = Intra;
    static constexpr bool mpeg1 = Mpeg1;
    static constexpr bool b15 = B15;  // intra_vlc_format 1: Table B-15
};

// Calls f with the KindTraits of `kind`: the one place a kind picks its code.
template <typename F>
void with_kind(Kind kind, F&& f) {
    switch (kind) {
        case Kind::kIntraB14: f(KindTraits<true, false, false>{}); return;
        case Kind::kIntraB15: f(KindTraits<true, false, true>{}); return;
        case Kind::kMpeg1Intra: f(KindTraits<true, true, false>{}); return;
        case Kind::kNonIntra: f(KindTraits<false, false, false>{}); return;
        case Kind::kMpeg1NonIntra: f(KindTraits<false, true, false>{}); return;
    }
}

// Reads one block's coefficient codes (the AC codes of an intra block) into
// block[] in raster order under c's scan, matrices and quantiser scale,
// keeping what the thinning rules keep.
inline void read_block(Kind kind, BitReader& r, const BlockContext& c, int16_t* block) {
    with_kind(kind, [&](auto k) {
        using K = decltype(k);
        if constexpr (K::intra) {
            read_intra_ac<K::mpeg1>(r, K::b15 ? kB15Table : kB14Table, K::b15 ? 4 : 2, c, block);
        } else {
            read_non_intra<K::mpeg1>(r, c, block);
        }
    });
}

// Writes block[] (raster order) in `scan` order with its end of block.
inline void write_block(Kind kind, BitWriter& w, const uint8_t* scan, const int16_t* block) {
    with_kind(kind, [&](auto k) {
        using K = decltype(k);
        if constexpr (K::intra) {
            write_intra_ac<K::mpeg1>(w, K::b15 ? kB15PairCodes : kB14PairCodes, scan, block);
        } else {
            write_non_intra<K::mpeg1>(w, scan, block);
        }
    });
}

// The one-pass requantizer of the kind, weight[] in scan order. SkipRuns:
// the intra loop that skips runs of dropped codes, whatever the scale.
template <bool SkipRuns = false>
void requantize_block(Kind kind, BitReader& r, BitWriter& w, const uint8_t* weight, int q) {
    with_kind(kind, [&](auto k) {
        using K = decltype(k);
        if constexpr (K::intra) {
            requantize_intra_ac<K::mpeg1, SkipRuns>(r, w, K::b15 ? kB15Fast : kB14Fast, K::b15 ? kB15Table : kB14Table,
                                                   K::b15 ? kB15PairCodes : kB14PairCodes, weight, q);
        } else {
            requantize_non_intra<K::mpeg1>(r, w, weight, q);
        }
    });
}

// The two-pass reference: read_block, then write_block.
inline void two_pass_block(Kind kind, BitReader& r, BitWriter& w, const BlockContext& c) {
    int16_t block[64] = {};
    read_block(kind, r, c, block);
    write_block(kind, w, c.scan, block);
}

// A block's codes rewritten by the two-pass reference, and the bits read.
struct BlockResult {
    std::string out;
    uint64_t consumed = 0;
};

inline BlockResult two_pass(Kind kind, const std::string& in, const BlockContext& c) {
    BitInput input(in);
    BitOutput output;
    two_pass_block(kind, input.reader, output.writer, c);
    return {output.text(), input.consumed()};
}

// Zigzag scan, both matrices flat at `weight`, quantiser scale q.
inline BlockContext context_with(int weight, int q) {
    BlockContext c;
    c.scan = kZigzagScan.data();
    std::memset(c.intra_quantiser_matrix, weight, 64);
    std::memset(c.non_intra_quantiser_matrix, weight, 64);
    c.quantizer_scale = q;
    return c;
}

// ---------------------------------------------------------------------------
// Coefficient codes as bit strings.

// The table code of (run, level) with its sign bit; empty when the table
// has no code for the pair.
template <std::size_t N>
std::string table_code(const std::array<vlc::Code, N>& list, int run, int level) {
    const int m = level < 0 ? -level : level;
    for (const auto& c : list) {
        if (c.value == run && c.extra == m) return code_bits(c) + (level < 0 ? "1" : "0");
    }
    return "";
}

// ISO/IEC 13818-2 escape: 000001, 6-bit run, 12-bit two's complement level.
inline std::string escape(int run, int level) {
    return "000001" + field(static_cast<uint32_t>(run), 6) + field(static_cast<uint32_t>(level) & 0xFFF, 12);
}

// ISO/IEC 11172-2 escape: 8 bits for -127..127, else 0x00 or 0x80 and 8 bits
// (levels -255..255).
inline std::string mpeg1_escape(int run, int level) {
    std::string b = "000001" + field(static_cast<uint32_t>(run), 6);
    if (level >= -127 && level <= 127) return b + field(static_cast<uint32_t>(level) & 0xFF, 8);
    if (level > 0) return b + "00000000" + field(static_cast<uint32_t>(level), 8);
    return b + "10000000" + field(static_cast<uint32_t>(level + 256), 8);
}

// The shortest code of a pair: the table's code or the escape.
template <std::size_t N>
std::string shortest(const std::array<vlc::Code, N>& list, int run, int level, bool mpeg1 = false) {
    const std::string code = table_code(list, run, level);
    if (!code.empty()) return code;
    return mpeg1 ? mpeg1_escape(run, level) : escape(run, level);
}

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_SUPPORT_BLOCK_KINDS_H
