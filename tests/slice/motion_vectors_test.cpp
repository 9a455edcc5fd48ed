// Motion vector elements: where each prediction kind's elements end, on
// hand-built bit strings. The slice layer tests check that they go out as read.
#include <gtest/gtest.h>

#include "slice/motion_vectors.h"
#include "support/bit_strings.h"

namespace quorvex::test {
namespace {

struct VectorCase {
    const char* name;
    PredictionKind kind;
    int32_t f_code_h;  // stored minus 1, as the header parsers leave it
    int32_t f_code_v;
    const char* bits;  // exactly the elements of one direction
};

// Notation in the bit strings: fs field select, then motion_code, sign and
// residual of h, then of v; dmv after each component for dual prime.
constexpr VectorCase kVectorCases[] = {
    {"frame, both zero", PredictionKind::kFrame, 0, 0, "1 1"},
    {"frame, zero code with r_size 8 has no sign or residual", PredictionKind::kFrame, 8, 8, "1 1"},
    {"frame, f_code 1: sign only", PredictionKind::kFrame, 0, 0, "01 1  001 0"},
    {"frame, 0000 11 + sign + 8-bit residual", PredictionKind::kFrame, 8, 0, "0000 11 0 1010 1010  1"},
    {"frame, |code| 16 then residual", PredictionKind::kFrame, 3, 3, "0000 0011 00 1 101  0000 0011 01 0 011"},
    {"frame, invalid 0000 0000 00 read as a 10-bit code", PredictionKind::kFrame, 2, 0,
     "0000 0000 00 1 11  0000 0010 11 0"},
    {"frame, long codes with r_size 8", PredictionKind::kFrame, 8, 8,
     "0000 0100 01 1 1111 1111  0000 0101 1 0 0000 0001"},
    {"frame-field", PredictionKind::kFrameField, 1, 1, "0 01 1 0  1   1 1  0001 0 1"},
    {"frame-field, residuals", PredictionKind::kFrameField, 4, 2, "1 001 0 1010  01 1 11  0 1  0000 11 1 00"},
    {"frame dual prime", PredictionKind::kFrameDualPrime, 0, 0, "1 0  1 11"},
    {"frame dual prime, residuals", PredictionKind::kFrameDualPrime, 2, 2, "01 0 11 10  0001 1 00 0"},
    {"field", PredictionKind::kField, 0, 0, "1  1  1"},
    {"field, residuals", PredictionKind::kField, 5, 1, "0  0000 101 1 10101  01 0 1"},
    {"16x8", PredictionKind::k16x8, 0, 0, "0 1 1  1 1 1"},
    {"16x8, residuals", PredictionKind::k16x8, 1, 2, "1 01 0 1  1   0 001 1 0  0000 100 0 01"},
    {"field dual prime", PredictionKind::kFieldDualPrime, 1, 1, "01 1 0 11  1 0"},
    // MPEG-1: f_code[1] holds full_pel_forward_vector; both components use f_code[0].
    {"MPEG-1, full_pel set", PredictionKind::kMpeg1, 2, 1, "01 0 11  01 1 01"},
    {"MPEG-1, zero vector", PredictionKind::kMpeg1, 6, 0, "1 1"},
    // f_code outside 1..9: r_size clamped to 0..8.
    {"f_code 13 reads 8 residual bits", PredictionKind::kFrame, 12, 12, "01 0 1111 0000  01 1 0000 1111"},
    {"f_code 0 reads no residual", PredictionKind::kFrame, -1, -1, "01 0  001 1"},
    {"f_code 15 (stored 14) in a frame-field", PredictionKind::kFrameField, 14, 0,
     "1 01 0 0101 0101  1   0 01 1 1010 1010  01 0"},
};

TEST(MotionVectors, EachPredictionKindTakesExactlyItsElements) {
    // Whatever follows must stay unread.
    const std::string after = bits("1110 0101 0011 1100 1010");
    for (const auto& tc : kVectorCases) {
        SCOPED_TRACE(tc.name);
        const std::string vec = bits(tc.bits);
        BitInput in(vec + after);
        MotionState motion;
        motion.f_code[0] = tc.f_code_h;
        motion.f_code[1] = tc.f_code_v;
        skip_motion_vectors(in.reader, motion, tc.kind);
        EXPECT_EQ(in.consumed(), vec.size());
    }
}

struct ConcealmentCase {
    const char* name;
    bool field_picture;
    int32_t f_code_h;
    int32_t f_code_v;
    const char* bits;
};

constexpr ConcealmentCase kConcealmentCases[] = {
    {"frame picture, zero vector", false, 0, 0, "1 1 1"},
    {"frame picture, marker 0 copied as read", false, 0, 0, "1 1 0"},
    {"frame picture, residuals", false, 3, 1, "001 1 010  01 0 1  1"},
    {"field picture: fs, h, v, marker", true, 0, 0, "0 1 1 1"},
    {"field picture, residuals", true, 2, 8, "1 0001 0 11  0000 11 1 0101 0101  1"},
};

TEST(MotionVectors, ConcealmentVectorsEndWithTheirMarker) {
    const std::string after = bits("0101 1100 0011 1010");
    for (const auto& tc : kConcealmentCases) {
        SCOPED_TRACE(tc.name);
        const std::string vec = bits(tc.bits);
        BitInput in(vec + after);
        MotionState motion;
        motion.f_code[0] = tc.f_code_h;
        motion.f_code[1] = tc.f_code_v;
        skip_concealment_vectors(in.reader, motion, tc.field_picture);
        EXPECT_EQ(in.consumed(), vec.size());
    }
}

}  // namespace
}  // namespace quorvex::test
