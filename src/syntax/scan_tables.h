// Constant tables of ISO/IEC 13818-2: scan orders and the default intra matrix.
#ifndef QUORVEX_SYNTAX_SCAN_TABLES_H
#define QUORVEX_SYNTAX_SCAN_TABLES_H

#include <array>
#include <cstdint>

namespace quorvex {

// Scan position 0..63 to raster index (row * 8 + column), alternate_scan 0.
inline constexpr std::array<uint8_t, 64> kZigzagScan = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Scan position to raster index, alternate_scan 1.
inline constexpr std::array<uint8_t, 64> kAlternateScan = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

// Default intra_quantiser_matrix in zigzag scan order: entry i belongs at
// raster index kZigzagScan[i].
inline constexpr std::array<uint8_t, 64> kDefaultIntraMatrix = {
    8,  16, 16, 19, 16, 19, 22, 22, 22, 22, 22, 22, 26, 24, 26, 27,
    27, 27, 26, 26, 26, 26, 27, 27, 27, 29, 29, 29, 34, 34, 34, 29,
    29, 29, 27, 27, 29, 29, 32, 32, 34, 34, 37, 38, 37, 35, 35, 34,
    35, 38, 38, 40, 40, 40, 48, 48, 46, 46, 56, 56, 58, 69, 69, 83};

}  // namespace quorvex

#endif  // QUORVEX_SYNTAX_SCAN_TABLES_H
