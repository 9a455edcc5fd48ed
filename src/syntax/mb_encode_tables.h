// Encode side of the macroblock-level code tables: the code word of each
// macroblock_address_increment, macroblock_type (I, P, B and MPEG-1 D
// pictures) and 4:2:0 coded_block_pattern, built at compile time from the
// same code-word lists the decoder's tables are built from, for a writer that
// re-emits macroblock syntax instead of copying it.
#ifndef QUORVEX_SYNTAX_MB_ENCODE_TABLES_H
#define QUORVEX_SYNTAX_MB_ENCODE_TABLES_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "bits/vlc.h"
#include "syntax/mb_tables.h"

namespace quorvex {

// One code word, right-aligned in `bits`; len 0 where the value has no code.
struct CodeWord {
    uint16_t bits = 0;
    uint8_t len = 0;
};

namespace detail {

constexpr CodeWord code_word_of(const vlc::Code& c) {
    return CodeWord{static_cast<uint16_t>(vlc::code_word(c.bits)), static_cast<uint8_t>(vlc::code_length(c.bits))};
}

// The list's code for each value 0..Size-1; values with more than one code
// are an error at compile time.
template <std::size_t Size, std::size_t N>
constexpr std::array<CodeWord, Size> build_encode(const std::array<vlc::Code, N>& codes) {
    std::array<CodeWord, Size> table{};
    for (const vlc::Code& c : codes) {
        if (c.value < 0) continue;  // escape and stuffing are not values
        const auto v = static_cast<std::size_t>(c.value);
        if (v >= Size) throw "encode table: value out of range";
        if (table[v].len != 0) throw "encode table: value with two codes";
        table[v] = code_word_of(c);
    }
    return table;
}

constexpr CodeWord find_code(const auto& codes, int16_t value) {
    for (const vlc::Code& c : codes) {
        if (c.value == value) return code_word_of(c);
    }
    throw "encode table: no such code";
}

}  // namespace detail

// Table B-1, indexed by increment - 1 (0..32). An increment above 33 is
// written as one macroblock_escape (adding 33) per 33 before the code of the
// remainder.
inline constexpr auto kMbaEncode = detail::build_encode<33>(kMbaCodes);
inline constexpr CodeWord kMbaEscapeCode = detail::find_code(kMbaCodes, kMbaEscape);

inline constexpr unsigned kMbaEscapeStep = 33;

// Bits of the address increment `increment` (1 or more), escapes included.
constexpr unsigned mba_increment_bits(unsigned increment) {
    const unsigned escapes = (increment - 1) / kMbaEscapeStep;
    return escapes * kMbaEscapeCode.len + kMbaEncode[(increment - 1) % kMbaEscapeStep].len;
}

// Calls put(bits, len) for each code word of the address increment
// `increment` (1 or more), escapes first.
template <typename Put>
constexpr void encode_mba_increment(unsigned increment, Put put) {
    for (; increment > kMbaEscapeStep; increment -= kMbaEscapeStep) put(kMbaEscapeCode.bits, kMbaEscapeCode.len);
    const CodeWord& c = kMbaEncode[increment - 1];
    put(c.bits, c.len);
}

// macroblock_type of MPEG-1 D pictures (ISO/IEC 11172-2 Table B.2d): every
// macroblock is intra.
inline constexpr std::array<vlc::Code, 1> kMbTypeDCodes = {{
    {"1", kMbIntra},
}};

// Tables B-2 to B-4 and the D table, indexed by the macroblock_modes flags
// (kMbIntra | kMbPattern | kMbBackward | kMbForward | kMbQuant); len 0 for a
// combination the picture type cannot code.
inline constexpr std::size_t kMbTypeFlagCombinations = 32;
using MbTypeEncodeTable = std::array<CodeWord, kMbTypeFlagCombinations>;

inline constexpr MbTypeEncodeTable kMbTypeIEncode = detail::build_encode<kMbTypeFlagCombinations>(kMbTypeICodes);
inline constexpr MbTypeEncodeTable kMbTypePEncode = detail::build_encode<kMbTypeFlagCombinations>(kMbTypePCodes);
inline constexpr MbTypeEncodeTable kMbTypeBEncode = detail::build_encode<kMbTypeFlagCombinations>(kMbTypeBCodes);
inline constexpr MbTypeEncodeTable kMbTypeDEncode = detail::build_encode<kMbTypeFlagCombinations>(kMbTypeDCodes);

// The table of picture_coding_type 1 (I) to 4 (D); nullptr for any other type.
constexpr const MbTypeEncodeTable* mb_type_encode_table(int picture_coding_type) {
    switch (picture_coding_type) {
        case 1: return &kMbTypeIEncode;
        case 2: return &kMbTypePEncode;
        case 3: return &kMbTypeBEncode;
        case 4: return &kMbTypeDEncode;
        default: return nullptr;
    }
}

// Table B-9 for 4:2:0, indexed by the pattern (bit 5 first luminance block ..
// bit 0 Cr). Pattern 0 has a code in the list, but the standard forbids it
// with 4:2:0 (and MPEG-1 has none): a macroblock without coded blocks is
// written with a type that has no pattern, or skipped. Its entry has len 0.
inline constexpr auto kCbp420Encode = [] {
    auto table = detail::build_encode<64>(kCbpCodes);
    table[0] = CodeWord{};
    return table;
}();

}  // namespace quorvex

#endif  // QUORVEX_SYNTAX_MB_ENCODE_TABLES_H
