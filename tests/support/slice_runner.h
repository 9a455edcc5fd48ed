// Test helpers: one slice chunk built from a bit string and run through the
// slice layer under chosen picture header values.
#ifndef QUORVEX_TESTS_SUPPORT_SLICE_RUNNER_H
#define QUORVEX_TESTS_SUPPORT_SLICE_RUNNER_H

#include <cstdint>
#include <string>

namespace quorvex::test {

// The next start code's prefix, as bits.
inline constexpr const char* kPrefix = "00000000 00000000 00000001";

// The header values a slice is parsed with (zigzag scan, both matrices flat
// at `weight`).
struct Picture {
    int coding_type = 1;
    int structure = 3;
    int fpfd = 1;  // frame_pred_frame_dct
    int concealment = 0;
    int q_scale_type = 0;
    int intra_vlc = 0;
    int width = 16;
    int height = 32;
    bool mpeg1 = false;
    int32_t f_motion[2] = {0, 0};
    int32_t b_motion[2] = {0, 0};
    int weight = 16;
    // The rate-distortion mode, with the lambda of the picture's blocks, and
    // whether it writes intra blocks with Table B-15.
    bool rd = false;
    double lambda = 0;
    bool rd_intra_vlc = false;
};

struct SliceResult {
    bool rewritten = false;
    uint64_t consumed = 0;
    std::string chunk;  // the chunk's bits
    std::string out;    // the writer's bytes, as bits
    int32_t quantizer_scale = 0;
    int32_t v_offset = 0;
};

// Runs rewrite_slice on a chunk holding `slice_bits` (completed with zero
// bits to a byte) and, unless cut, the next start code's prefix. The bytes
// behind the chunk are not zero: rewrite_slice must clear them itself.
SliceResult run_slice(const Picture& p, const std::string& slice_bits, int slice_code = 1, bool cut = false);

// The writer's bytes for a rewritten bit string that ends in the start-code
// prefix: whole bytes, the last one completed so that it is the string's
// last 8 bits (00 00 01 stays byte-aligned).
std::string completed(const std::string& s);

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_SUPPORT_SLICE_RUNNER_H
