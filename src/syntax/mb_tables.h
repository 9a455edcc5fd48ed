// Macroblock-level code tables of ISO/IEC 13818-2 (Tables B-1 to B-4, B-9 to
// B-11, and the non-linear quantiser scale of Table 7-6), as code-word lists
// and the lookup tables built from them.
#ifndef QUORVEX_SYNTAX_MB_TABLES_H
#define QUORVEX_SYNTAX_MB_TABLES_H

#include <array>
#include <cstdint>

#include "bits/vlc.h"

namespace quorvex {

// macroblock_modes flag bits.
inline constexpr uint8_t kMbIntra = 1 << 0;
inline constexpr uint8_t kMbPattern = 1 << 1;
inline constexpr uint8_t kMbBackward = 1 << 2;
inline constexpr uint8_t kMbForward = 1 << 3;
inline constexpr uint8_t kMbQuant = 1 << 4;

// Table B-1, macroblock_address_increment; value = increment - 1.
inline constexpr int16_t kMbaEscape = -1;
inline constexpr int16_t kMbaStuffing = -2;
inline constexpr int16_t kMbaNoCode = -3;  // ends the slice, consumes nothing

inline constexpr std::array<vlc::Code, 35> kMbaCodes = {{
    {"1", 0}, {"011", 1}, {"010", 2}, {"0011", 3}, {"0010", 4}, {"0001 1", 5}, {"0001 0", 6},
    {"0000 111", 7}, {"0000 110", 8}, {"0000 1011", 9}, {"0000 1010", 10}, {"0000 1001", 11},
    {"0000 1000", 12}, {"0000 0111", 13}, {"0000 0110", 14}, {"0000 0101 11", 15},
    {"0000 0101 10", 16}, {"0000 0101 01", 17}, {"0000 0101 00", 18}, {"0000 0100 11", 19},
    {"0000 0100 10", 20}, {"0000 0100 011", 21}, {"0000 0100 010", 22}, {"0000 0100 001", 23},
    {"0000 0100 000", 24}, {"0000 0011 111", 25}, {"0000 0011 110", 26}, {"0000 0011 101", 27},
    {"0000 0011 100", 28}, {"0000 0011 011", 29}, {"0000 0011 010", 30}, {"0000 0011 001", 31},
    {"0000 0011 000", 32}, {"0000 0001 000", kMbaEscape}, {"0000 0001 111", kMbaStuffing},
}};
inline constexpr auto kMbaTable = vlc::build_direct<11>(kMbaCodes, {kMbaNoCode, 0, 0});

// Table B-2, macroblock_type in I pictures. The invalid 00 reads as 01.
inline constexpr std::array<vlc::Code, 2> kMbTypeICodes = {{
    {"1", kMbIntra}, {"01", kMbIntra | kMbQuant},
}};
inline constexpr auto kMbTypeITable = vlc::build_direct<2>(kMbTypeICodes, {kMbIntra | kMbQuant, 0, 2});

// Table B-3, macroblock_type in P pictures. The invalid 000000 reads as 000001.
inline constexpr std::array<vlc::Code, 7> kMbTypePCodes = {{
    {"1", kMbForward | kMbPattern},
    {"01", kMbPattern},
    {"001", kMbForward},
    {"0001 1", kMbIntra},
    {"0001 0", kMbQuant | kMbForward | kMbPattern},
    {"0000 1", kMbQuant | kMbPattern},
    {"0000 01", kMbQuant | kMbIntra},
}};
inline constexpr auto kMbTypePTable = vlc::build_direct<6>(kMbTypePCodes, {kMbQuant | kMbIntra, 0, 6});

// Table B-4, macroblock_type in B pictures. The invalid 000000 consumes
// nothing and gives no flags.
inline constexpr std::array<vlc::Code, 11> kMbTypeBCodes = {{
    {"10", kMbForward | kMbBackward},
    {"11", kMbForward | kMbBackward | kMbPattern},
    {"010", kMbBackward},
    {"011", kMbBackward | kMbPattern},
    {"0010", kMbForward},
    {"0011", kMbForward | kMbPattern},
    {"0001 1", kMbIntra},
    {"0001 0", kMbQuant | kMbForward | kMbBackward | kMbPattern},
    {"0000 11", kMbQuant | kMbForward | kMbPattern},
    {"0000 10", kMbQuant | kMbBackward | kMbPattern},
    {"0000 01", kMbQuant | kMbIntra},
}};
inline constexpr auto kMbTypeBTable = vlc::build_direct<6>(kMbTypeBCodes, {0, 0, 0});

// The modes of a P or B macroblock in one lookup of the window's leading 9
// bits: macroblock_type, then the motion_type and dct_type that follow it in
// the picture's layout. motion_type holds the 2-bit code read (0: none read
// and none implied), or kImpliedFrameMotion where frame_pred_frame_dct
// implies frame motion.
struct ModesEntry {
    uint8_t flags;
    uint8_t motion_type;
    uint8_t len;  // bits of all three elements
};

inline constexpr uint8_t kImpliedFrameMotion = 2;  // the code of frame motion

enum class ModesLayout : uint8_t {
    kFramePredFrameDct,  // frame picture, frame_pred_frame_dct 1: no motion_type, no dct_type
    kFrame,              // frame picture, frame_pred_frame_dct 0: motion_type, dct_type
    kField,              // field picture: motion_type, no dct_type
};

inline constexpr unsigned kModesBits = 9;

// B: true for B pictures, whose every non-intra macroblock (the invalid type
// without flags included) has a motion type and whose frame_pred_frame_dct
// layout implies frame motion even for intra macroblocks; in P pictures only
// forward prediction has one.
template <std::size_t N>
constexpr std::array<ModesEntry, (std::size_t{1} << kModesBits)> build_modes(
    const std::array<vlc::Entry, N>& type_table, bool b, ModesLayout layout) {
    std::array<ModesEntry, (std::size_t{1} << kModesBits)> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const vlc::Entry& e = type_table[i >> (kModesBits - 6)];
        const auto flags = static_cast<uint8_t>(e.value);
        unsigned len = e.len;
        uint8_t motion_type = 0;
        const bool motion = b ? (flags & kMbIntra) == 0 : (flags & kMbForward) != 0;
        if (layout == ModesLayout::kFramePredFrameDct) {
            if (motion || b) motion_type = kImpliedFrameMotion;
        } else if (motion) {
            motion_type = static_cast<uint8_t>((i >> (kModesBits - len - 2)) & 3);
            len += 2;
        }
        if (layout == ModesLayout::kFrame && (flags & (kMbIntra | kMbPattern)) != 0) ++len;  // dct_type
        table[i] = ModesEntry{flags, motion_type, static_cast<uint8_t>(len)};
    }
    return table;
}

// Indexed by picture (0 P, 1 B) and layout.
inline constexpr std::array<std::array<std::array<ModesEntry, (std::size_t{1} << kModesBits)>, 3>, 2> kModesTables =
    {{
        {{build_modes(kMbTypePTable, false, ModesLayout::kFramePredFrameDct),
          build_modes(kMbTypePTable, false, ModesLayout::kFrame),
          build_modes(kMbTypePTable, false, ModesLayout::kField)}},
        {{build_modes(kMbTypeBTable, true, ModesLayout::kFramePredFrameDct),
          build_modes(kMbTypeBTable, true, ModesLayout::kFrame),
          build_modes(kMbTypeBTable, true, ModesLayout::kField)}},
    }};

// Table B-9, coded_block_pattern (bit 5 first luminance block .. bit 0 Cr).
// The invalid 0000 0000 0 consumes nothing and gives pattern 0.
inline constexpr std::array<vlc::Code, 64> kCbpCodes = {{
    {"111", 60}, {"1101", 4}, {"1100", 8}, {"1011", 16}, {"1010", 32},
    {"1001 1", 12}, {"1001 0", 48}, {"1000 1", 20}, {"1000 0", 40}, {"0111 1", 28},
    {"0111 0", 44}, {"0110 1", 52}, {"0110 0", 56}, {"0101 1", 1}, {"0101 0", 61},
    {"0100 1", 2}, {"0100 0", 62}, {"0011 11", 24}, {"0011 10", 36}, {"0011 01", 3},
    {"0011 00", 63}, {"0010 111", 5}, {"0010 110", 9}, {"0010 101", 17}, {"0010 100", 33},
    {"0010 011", 6}, {"0010 010", 10}, {"0010 001", 18}, {"0010 000", 34},
    {"0001 1111", 7}, {"0001 1110", 11}, {"0001 1101", 19}, {"0001 1100", 35},
    {"0001 1011", 13}, {"0001 1010", 49}, {"0001 1001", 21}, {"0001 1000", 41},
    {"0001 0111", 14}, {"0001 0110", 50}, {"0001 0101", 22}, {"0001 0100", 42},
    {"0001 0011", 15}, {"0001 0010", 51}, {"0001 0001", 23}, {"0001 0000", 43},
    {"0000 1111", 25}, {"0000 1110", 37}, {"0000 1101", 26}, {"0000 1100", 38},
    {"0000 1011", 29}, {"0000 1010", 45}, {"0000 1001", 53}, {"0000 1000", 57},
    {"0000 0111", 30}, {"0000 0110", 46}, {"0000 0101", 54}, {"0000 0100", 58},
    {"0000 0011 1", 31}, {"0000 0011 0", 47}, {"0000 0010 1", 55}, {"0000 0010 0", 59},
    {"0000 0001 1", 27}, {"0000 0001 0", 39}, {"0000 0000 1", 0},
}};
inline constexpr auto kCbpTable = vlc::build_direct<9>(kCbpCodes, {0, 0, 0});

// Table B-10, motion_code without its sign bit; value = |motion_code|. The
// invalid patterns below 0000 0011 00 read as 10-bit non-zero codes.
inline constexpr std::array<vlc::Code, 17> kMotionCodeCodes = {{
    {"1", 0}, {"01", 1}, {"001", 2}, {"0001", 3}, {"0000 11", 4}, {"0000 101", 5},
    {"0000 100", 6}, {"0000 011", 7}, {"0000 0101 1", 8}, {"0000 0101 0", 9},
    {"0000 0100 1", 10}, {"0000 0100 01", 11}, {"0000 0100 00", 12}, {"0000 0011 11", 13},
    {"0000 0011 10", 14}, {"0000 0011 01", 15}, {"0000 0011 00", 16},
}};
inline constexpr auto kMotionCodeTable = vlc::build_direct<10>(kMotionCodeCodes, {1, 0, 10});

// Table B-11, dmvector.
inline constexpr std::array<vlc::Code, 3> kDmvectorCodes = {{
    {"0", 0}, {"10", 1}, {"11", -1},
}};
inline constexpr auto kDmvectorTable = vlc::build_direct<2>(kDmvectorCodes, {0, 0, 0});

// Table 7-6, quantiser_scale for q_scale_type 1, indexed by quantiser_scale_code.
inline constexpr std::array<int32_t, 32> kNonLinearQuantiserScale = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20, 22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

}  // namespace quorvex

#endif  // QUORVEX_SYNTAX_MB_TABLES_H
