// PictureParams: what the slice rewriter needs to know about the picture a
// slice belongs to. The stream layer fills it from the headers; the rewriter
// only reads it, so one snapshot can serve every slice of a picture.
#ifndef QUORVEX_SLICE_PICTURE_PARAMS_H
#define QUORVEX_SLICE_PICTURE_PARAMS_H

#include <cstdint>

#include "syntax/scan_tables.h"

namespace quorvex {

// f_code pair of one prediction direction, each stored minus 1 (the number
// of motion_residual bits). From an MPEG-1 picture header index 1 holds the
// full_pel flag instead.
struct MotionState {
    int32_t f_code[2] = {0, 0};
};

struct PictureParams {
    MotionState b_motion;
    MotionState f_motion;

    uint8_t intra_quantiser_matrix[64] = {};      // raster order
    uint8_t non_intra_quantiser_matrix[64] = {};  // raster order

    int32_t coded_width = 0;   // in samples, a multiple of 16
    int32_t coded_height = 0;  // in samples, a multiple of 16
    int32_t picture_coding_type = 0;
    int32_t picture_structure = 0;
    int32_t frame_pred_frame_dct = 0;
    int32_t concealment_motion_vectors = 0;
    int32_t q_scale_type = 0;
    int32_t intra_vlc_format = 0;
    const uint8_t* scan = kZigzagScan.data();
    int32_t mpeg1 = 0;

    // The rate-distortion mode (slice/rd_blocks.h) in place of the fixed
    // rules, with the lambda of the picture's blocks: the cost of one bit in
    // squared coefficient error. Set per picture by the engine.
    int32_t rd_mode = 0;
    double rd_lambda = 0;
    // Set: the rate-distortion mode writes the intra blocks of an MPEG-2
    // picture with Table B-15 (intra_vlc_format 1), whatever they were read
    // with. The engine sets it per picture, and the picture coding
    // extension's flag to match.
    int32_t rd_intra_vlc_format = 0;
};

}  // namespace quorvex

#endif  // QUORVEX_SLICE_PICTURE_PARAMS_H
