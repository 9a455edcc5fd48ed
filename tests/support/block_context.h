// Test helpers: the scan, matrices and scale a block is read under, and the
// two-pass readers taking them.
#ifndef QUORVEX_TESTS_SUPPORT_BLOCK_CONTEXT_H
#define QUORVEX_TESTS_SUPPORT_BLOCK_CONTEXT_H

#include <cstdint>

#include "block/block_coding.h"
#include "syntax/scan_tables.h"

namespace quorvex::test {

// The scan, matrices (raster order) and quantiser scale a block is read under.
struct BlockContext {
    const uint8_t* scan = kZigzagScan.data();
    uint8_t intra_quantiser_matrix[64] = {};
    uint8_t non_intra_quantiser_matrix[64] = {};
    int32_t quantizer_scale = 0;
};

// read_intra_levels into raster order under c's scan, matrix and scale.
template <bool Mpeg1>
void read_intra_ac(BitReader& r, const CoefTable& table, uint32_t end_of_block_len, const BlockContext& c,
                   int16_t* block) {
    read_intra_levels<Mpeg1>(r, table, end_of_block_len, c.scan, c.intra_quantiser_matrix, c.quantizer_scale, block);
}

// read_non_intra_levels into raster order under c's scan, matrix and scale.
template <bool Mpeg1>
void read_non_intra(BitReader& r, const BlockContext& c, int16_t* block) {
    read_non_intra_levels<Mpeg1>(r, c.scan, c.non_intra_quantiser_matrix, c.quantizer_scale, block);
}

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_SUPPORT_BLOCK_CONTEXT_H
