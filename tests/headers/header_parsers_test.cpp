// Header parsers: values kept from sequence headers, extensions and picture
// headers, and the constant scan and matrix tables.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/header_parsers.h"
#include "syntax/scan_tables.h"
#include "headers/synthetic_stream.h"

namespace quorvex::test {
namespace {

// Zigzag scan of ISO/IEC 13818-2 (alternate_scan 0): the anti-diagonals of
// the block in turn, odd ones walked downwards to the left, even ones upwards
// to the right.
Matrix zigzag_by_diagonals() {
    Matrix scan{};
    int n = 0;
    // d is row plus column, giving the 15 diagonals 0 to 14.
    for (int d = 0; d < 15; ++d) {
        // Past the main diagonal the rows no longer start at 0, because the column may not exceed
        // 7. For d = 9 the rows run from 2 to 7, six cells.
        const int lo = d < 8 ? 0 : d - 7;
        const int hi = d < 8 ? d : 7;
        for (int k = 0; k <= hi - lo; ++k) {
            // On odd diagonals the row grows and the walk goes down to the left; on even ones it
            // shrinks. Diagonal 1 gives raster indices 1 and 8, diagonal 2 gives 16, 9 and 2.
            const int row = d % 2 ? lo + k : hi - k;
            scan[static_cast<std::size_t>(n++)] = static_cast<uint8_t>(row * 8 + (d - row));
        }
    }
    return scan;
}

// Alternate scan as the standard draws it: the scan position of each
// coefficient, in raster order.
constexpr Matrix kAlternatePositions = {
    0,  4,  6,  20, 22, 36, 38, 52,  //
    1,  5,  7,  21, 23, 37, 39, 53,  //
    2,  8,  19, 24, 34, 40, 50, 54,  //
    3,  9,  18, 25, 35, 41, 51, 55,  //
    10, 17, 26, 30, 42, 46, 56, 60,  //
    11, 16, 27, 31, 43, 47, 57, 61,  //
    12, 15, 28, 32, 44, 48, 58, 62,  //
    13, 14, 29, 33, 45, 49, 59, 63,
};

// Default intra_quantiser_matrix, in raster order as the standard prints it.
constexpr Matrix kDefaultIntraRaster = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,
};

// Built from the rule above and not copied from kZigzagScan, so the test of that table compares
// two independent sources.
const Matrix kZigzag = zigzag_by_diagonals();

// Built-in arrays do not compare by value with ==, std::array does. The reference parameter
// accepts only arrays of exactly 64 entries.
Matrix to_array(const uint8_t (&m)[64]) {
    Matrix out{};
    for (std::size_t i = 0; i < 64; ++i) out[i] = m[i];
    return out;
}

// A matrix sent in scan order, as it should land in raster order.
Matrix raster_from_scan_order(const Matrix& sent) {
    Matrix out{};
    // The value sent at position i belongs to the coefficient that the zigzag visits at step i:
    // the third value sent, index 2, lands at raster index 8. Matrices use the zigzag order
    // whichever scan the pictures use.
    for (std::size_t i = 0; i < 64; ++i) out[kZigzag[i]] = sent[i];
    return out;
}

Matrix filled(uint8_t v) {
    Matrix m;
    m.fill(v);
    return m;
}

// Test matrices in bitstream order, with the extreme values 0 and 255.
Matrix descending_from(uint8_t first, int step) {
    Matrix m{};
    // The cast wraps modulo 256, and a negative step makes the values rise. From 0 with step -7,
    // entry 36 is 252 and entry 37 is 259, stored as 3. For the steps used below no value occurs
    // twice in a matrix, so an entry in the wrong place is noticed.
    for (std::size_t i = 0; i < 64; ++i) m[i] = static_cast<uint8_t>(first - step * static_cast<int>(i));
    return m;
}
const Matrix kIntraSent = descending_from(255, 3);
const Matrix kNonIntraSent = descending_from(0, -7);
const Matrix kOtherIntraSent = descending_from(99, 1);
const Matrix kOtherNonIntraSent = descending_from(200, 2);

// Every field the parsers write, for whole-record comparisons.
struct ParsedFields {
    // The order of these members matters, because fields_of fills them by position.
    int32_t coded_width, coded_height;
    Matrix intra, non_intra;
    int32_t mpeg1, picture_coding_type, picture_structure, frame_pred_frame_dct, concealment_motion_vectors,
        q_scale_type, intra_vlc_format, second_field;
    // Compared as an address: two records are equal only if they point to the same table, not
    // merely to equal contents.
    const uint8_t* scan;
    int32_t f_motion[2], b_motion[2];
    // The defaulted comparison goes through every member, and the arrays element by element. A
    // member added to the struct is therefore checked without further work, once fields_of fills
    // it.
    bool operator==(const ParsedFields&) const = default;
};

ParsedFields fields_of(const HeaderState& c) {
    // Positional initialisation: many neighbours share the type int32_t, so swapping two of them
    // would still compile and mix up the fields in every test that edits an expected record.
    return {c.coded_width,
            c.coded_height,
            to_array(c.intra_quantiser_matrix),
            to_array(c.non_intra_quantiser_matrix),
            c.mpeg1,
            c.picture_coding_type,
            c.picture_structure,
            c.frame_pred_frame_dct,
            c.concealment_motion_vectors,
            c.q_scale_type,
            c.intra_vlc_format,
            c.second_field,
            c.scan,
            {c.f_motion.f_code[0], c.f_motion.f_code[1]},
            {c.b_motion.f_code[0], c.b_motion.f_code[1]}};
}

// A chunk as the parsers see it: the body, then what follows in the buffer.
Bytes padded(Bytes body) {
    // The parsers get a bare pointer without a length, so the zeros give them defined bytes to
    // read beyond a short body. 256 is enough for the longest header used here, a sequence header
    // with both matrices, which takes 8 + 64 + 64 = 136 bytes.
    body.resize(256, 0);
    return body;
}

class ParserTest : public ::testing::Test {
protected:
    // Runs once per test, not once per case. Tests that loop over a table call reset_headers
    // themselves where a case must not see the state of the one before.
    void SetUp() override { reset_headers(c); }

    int32_t sequence_header(const SequenceHeaderFields& f) {
        // The padded buffer is a temporary that lives until the end of this statement, long enough
        // for the call. A parser must copy what it keeps, since a stored pointer into the body
        // would dangle. The result is 0 for an accepted header and 1 for a refused one.
        return parse_sequence_header(c, padded(sequence_header_body(f)).data());
    }
    int32_t extension(const Bytes& body) { return parse_extension(c, padded(body).data()); }
    // Goes through the general extension parser, so the choice by extension id is exercised along
    // with the fields.
    int32_t picture_coding(const PictureCodingFields& f) { return extension(picture_coding_extension_body(f)); }
    // A picture header has no result to check; its effect shows only in the state.
    void picture_header(const PictureHeaderFields& f) { parse_picture_header(c, padded(picture_header_body(f)).data()); }

    HeaderState c;
};

TEST(ConstantTables, EqualTheStandardsDefinitions) {
    EXPECT_EQ(kZigzagScan, kZigzag);
    Matrix alternate{};
    // The drawing gives a position for each coefficient, while the table lists a coefficient for
    // each position, so the mapping is inverted here. Raster index 1 has position 4, which makes
    // entry 4 equal to 1.
    for (std::size_t raster = 0; raster < 64; ++raster) alternate[kAlternatePositions[raster]] = static_cast<uint8_t>(raster);
    EXPECT_EQ(kAlternateScan, alternate);
    Matrix default_in_scan_order{};
    // The table under test is kept in the order a bitstream would send it. Entry 2, for example,
    // is the value at raster index 8, which is 16, and entry 3 the one at raster index 16, which
    // is 19.
    for (std::size_t i = 0; i < 64; ++i) default_in_scan_order[i] = kDefaultIntraRaster[kZigzag[i]];
    EXPECT_EQ(kDefaultIntraMatrix, default_in_scan_order);
}

TEST_F(ParserTest, SizesRoundUpToWholeMacroblocks) {
    struct Case {
        int width, height, coded_width, coded_height;
    };
    // Multiples of 16 stay, others go up to the next one: 1080 becomes 1088 and 100 becomes 112.
    // 4095 is the largest value the 12-bit size fields hold. A size of 0 is accepted and stays 0.
    const Case cases[] = {
        {720, 576, 720, 576}, {1920, 1080, 1920, 1088}, {1, 1, 16, 16}, {0, 0, 0, 0},
        {100, 76, 112, 80},   {4095, 4095, 4096, 4096}, {17, 31, 32, 32},
    };
    // The state is not reset between the cases, so each header must replace the size left by the
    // one before.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height));
        ASSERT_EQ(sequence_header({.width = k.width, .height = k.height}), 0);
        EXPECT_EQ(c.coded_width, k.coded_width);
        EXPECT_EQ(c.coded_height, k.coded_height);
    }
}

TEST_F(ParserTest, SequenceHeaderWithoutMatricesSetsTheDefaults) {
    ASSERT_EQ(sequence_header({}), 0);
    const Matrix intra = to_array(c.intra_quantiser_matrix);
    // Some values are spelled out before the comparison with the full table: the first row, the
    // start of the second and the last entry. They show that the state is in raster order, since
    // in scan order entry 2 would be 16, not 19.
    EXPECT_EQ(std::vector<uint8_t>(intra.begin(), intra.begin() + 8),
              std::vector<uint8_t>({8, 16, 19, 22, 26, 27, 29, 34}));
    EXPECT_EQ(intra[8], 16);
    EXPECT_EQ(intra[63], 83);
    EXPECT_EQ(intra, kDefaultIntraRaster);
    EXPECT_EQ(to_array(c.non_intra_quantiser_matrix), filled(16));
}

// Which matrices a header or extension carries.
struct MatrixCase {
    const char* name;
    // A null pointer means that the matrix is not carried and its load flag is clear.
    const Matrix* intra;
    const Matrix* non_intra;
};
const MatrixCase kMatrixCases[] = {
    {"neither", nullptr, nullptr},
    {"intra", &kIntraSent, nullptr},
    {"non_intra", nullptr, &kNonIntraSent},
    {"both", &kIntraSent, &kNonIntraSent},
};

TEST_F(ParserTest, SequenceHeaderMatricesLoadedOrDefault) {
    for (const MatrixCase& k : kMatrixCases) {
        SCOPED_TRACE(k.name);
        reset_headers(c);
        // Earlier matrices must not survive into the new header.
        ASSERT_EQ(sequence_header({.intra = &kOtherIntraSent, .non_intra = &kOtherNonIntraSent}), 0);
        // The width differs from that of the header before, so the coded width of 48 proves that
        // this second header was taken.
        ASSERT_EQ(sequence_header({.width = 48, .intra = k.intra, .non_intra = k.non_intra}), 0);
        EXPECT_EQ(c.coded_width, 48);
        // A header that carries no matrix puts the default back; it does not leave the earlier one
        // in place. The quantiser matrix extension behaves differently, as its own test shows.
        EXPECT_EQ(to_array(c.intra_quantiser_matrix), k.intra ? raster_from_scan_order(*k.intra) : kDefaultIntraRaster);
        EXPECT_EQ(to_array(c.non_intra_quantiser_matrix), k.non_intra ? raster_from_scan_order(*k.non_intra) : filled(16));
    }
}

TEST_F(ParserTest, SequenceHeaderMatrixBitPositions) {
    // Width 16, height 32, marker set; intra flag at bit 1 of byte 7, the intra
    // values shifted by one bit, the non-intra flag at bit 0 of byte 71.
    Bytes both(256, 0);
    // The first three bytes hold two 12-bit numbers, 0x010 and 0x020, for width and height. In the
    // last byte, 0x20 is the marker bit.
    const uint8_t head[] = {0x01, 0x00, 0x20, 0x13, 0x00, 0x00, 0x20};
    std::copy(std::begin(head), std::end(head), both.begin());
    both[7] = 0x03;   // load_intra_quantiser_matrix, then the top bit of value 0
    both[8] = 0x55;   // value 0 = 1010 1010; top bit of value 1 = 1
    both[9] = 0x02;   // value 1 = 1000 0001; top bit of value 2 = 0
    both[10] = 0x0E;  // value 2 = 0000 0111
    // Each intra value takes bit 0 of one byte and the upper seven bits of the next. Value 63 thus
    // ends at bit 1 of byte 71, which leaves bit 0 for the flag and lets the non-intra values
    // start on a whole byte.
    both[71] = 0x01;  // load_non_intra_quantiser_matrix
    both[72] = 0x33;
    both[73] = 0x44;
    both[74] = 0x55;
    ASSERT_EQ(parse_sequence_header(c, both.data()), 0);
    Matrix intra{}, non_intra{};
    // The first three zigzag steps are raster indices 0, 1 and 8, so the third value sent starts
    // the second row. The remaining bytes are zero and so are the entries they fill.
    intra[0] = 0xAA, intra[1] = 0x81, intra[8] = 0x07;
    non_intra[0] = 0x33, non_intra[1] = 0x44, non_intra[8] = 0x55;
    EXPECT_EQ(to_array(c.intra_quantiser_matrix), intra);
    EXPECT_EQ(to_array(c.non_intra_quantiser_matrix), non_intra);

    // Without an intra matrix the non-intra flag is bit 0 of byte 7 and the
    // values are whole bytes from byte 8 on.
    Bytes non_intra_only(both.begin(), both.begin() + 7);
    non_intra_only.resize(256, 0);
    non_intra_only[7] = 0x01;
    non_intra_only[8] = 0x21;
    non_intra_only[9] = 0x22;
    non_intra_only[10] = 0x23;
    ASSERT_EQ(parse_sequence_header(c, non_intra_only.data()), 0);
    non_intra = Matrix{};
    // The three values differ from those used above, so a non-intra matrix left over from the
    // first header would be noticed.
    non_intra[0] = 0x21, non_intra[1] = 0x22, non_intra[8] = 0x23;
    EXPECT_EQ(to_array(c.intra_quantiser_matrix), kDefaultIntraRaster);
    EXPECT_EQ(to_array(c.non_intra_quantiser_matrix), non_intra);
}

TEST_F(ParserTest, SequenceHeaderWithMarkerClearChangesNothing) {
    // The state is first moved away from what a sequence header would set: size, intra matrix,
    // picture structure, quantiser scale type and, through the extension, the MPEG-1 flag. With
    // the usual values in place, an unwanted write could go unseen.
    ASSERT_EQ(sequence_header({.width = 720, .height = 576, .intra = &kIntraSent}), 0);
    ASSERT_EQ(extension(sequence_extension_body({})), 0);
    PictureCodingFields coding;
    coding.picture_structure = kTopField;
    coding.frame_pred_frame_dct = 0;
    coding.q_scale_type = 1;
    coding.alternate_scan = 1;
    ASSERT_EQ(picture_coding(coding), 0);
    const ParsedFields before = fields_of(c);
    // The marker comes after the size in the header, so the parser has to look at it before it
    // stores anything. This header would change the size and both matrices, as it brings a
    // non-intra one and would reset the intra one.
    EXPECT_EQ(sequence_header({.width = 352, .height = 288, .marker = false, .non_intra = &kNonIntraSent}), 1);
    EXPECT_TRUE(fields_of(c) == before);
}

TEST_F(ParserTest, SequenceHeaderSetsMpeg1PictureParameters) {
    PictureCodingFields coding;
    // Every value set here differs from what a sequence header writes or from the usual start
    // value, so both a reset and the lack of one can be seen.
    coding.f_code[0][0] = 3;
    coding.f_code[1][1] = 5;
    coding.picture_structure = kBottomField;
    coding.frame_pred_frame_dct = 0;
    coding.concealment_motion_vectors = 1;
    coding.q_scale_type = 1;
    coding.intra_vlc_format = 1;
    coding.alternate_scan = 1;
    ASSERT_EQ(picture_coding(coding), 0);
    // Taken before the header is parsed, then edited only where a change is expected. What is not
    // edited below must come through unchanged, including the forward and backward f_codes.
    ParsedFields expected = fields_of(c);
    ASSERT_EQ(sequence_header({}), 0);
    expected.coded_width = 16;
    expected.coded_height = 32;
    expected.intra = kDefaultIntraRaster;
    expected.non_intra = filled(16);
    // Each sequence header starts out as MPEG-1; only an accepted sequence extension turns the
    // flag off again.
    expected.mpeg1 = 1;
    // 3 is the structure of a frame picture. MPEG-1 has no fields and no picture coding extension
    // to say so, hence the header must supply these values.
    expected.picture_structure = 3;
    expected.frame_pred_frame_dct = 1;
    expected.concealment_motion_vectors = 0;
    expected.q_scale_type = 0;
    // intra_vlc_format, the scan and the f_codes stay as they were.
    EXPECT_TRUE(fields_of(c) == expected);
    EXPECT_EQ(c.scan, kAlternateScan.data());
}

TEST_F(ParserTest, SequenceExtensionAcceptsOnly420WithoutSizeExtensions) {
    struct Case {
        const char* name;
        SequenceExtensionFields fields;
        int32_t result;
    };
    // A chroma format of 1 means 4:2:0, the only one accepted. The size extensions are tried with
    // 1 and with 2 so that each bit of the two-bit field is tested by itself; the horizontal pair
    // is split over two bytes of the extension.
    const Case cases[] = {
        {"main_profile_420", {}, 0},
        {"progressive_low_delay_other_profile", {.progressive_sequence = 1, .profile_and_level = 0x14, .low_delay = 1}, 0},
        {"chroma_reserved_0", {.chroma_format = 0}, 1},
        {"chroma_422", {.chroma_format = 2}, 1},
        {"chroma_444", {.chroma_format = 3}, 1},
        {"horizontal_extension_1", {.horizontal_size_extension = 1}, 1},
        {"horizontal_extension_2", {.horizontal_size_extension = 2}, 1},
        {"vertical_extension_1", {.vertical_size_extension = 1}, 1},
        {"vertical_extension_2", {.vertical_size_extension = 2}, 1},
        {"marker_clear", {.marker = false}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reset_headers(c);
        ASSERT_EQ(sequence_header({.width = 352, .height = 288}), 0);
        ParsedFields expected = fields_of(c);
        EXPECT_EQ(extension(sequence_extension_body(k.fields)), k.result);
        // An accepted extension clears the MPEG-1 flag and changes nothing else. After a refused
        // one the record is as the sequence header left it, with the flag still set.
        if (k.result == 0) expected.mpeg1 = 0;
        EXPECT_TRUE(fields_of(c) == expected);
    }
}

TEST_F(ParserTest, OtherExtensionsAreAcceptedAndKeepNothing) {
    ASSERT_EQ(sequence_header({}), 0);
    const ParsedFields before = fields_of(c);
    // All four-bit ids except 1, 3 and 8, which are the sequence, quantiser matrix and picture
    // coding extensions.
    for (uint8_t id : {0, 2, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15}) {
        SCOPED_TRACE(static_cast<int>(id));
        // With all bits set, a field read by mistake would hardly match the state from the
        // sequence header.
        Bytes body(16, 0xFF);
        // The id sits in the upper four bits and the lower four stay set, where the quantiser
        // matrix extension has its flags.
        body[0] = static_cast<uint8_t>(id << 4 | 0x0F);
        EXPECT_EQ(extension(body), 0);
        EXPECT_TRUE(fields_of(c) == before);
    }
}

TEST_F(ParserTest, QuantMatrixExtensionReplacesTheMatricesItCarries) {
    for (const MatrixCase& k : kMatrixCases) {
        SCOPED_TRACE(k.name);
        reset_headers(c);
        // Starts from matrices that are not the defaults, so a matrix the extension does not carry
        // can be seen to stay as it was and not fall back to the default.
        ASSERT_EQ(sequence_header({.intra = &kOtherIntraSent, .non_intra = &kOtherNonIntraSent}), 0);
        ParsedFields expected = fields_of(c);
        EXPECT_EQ(extension(quant_matrix_extension_body(k.intra, k.non_intra)), 0);
        if (k.intra) expected.intra = raster_from_scan_order(*k.intra);
        if (k.non_intra) expected.non_intra = raster_from_scan_order(*k.non_intra);
        EXPECT_TRUE(fields_of(c) == expected);
    }
}

TEST_F(ParserTest, QuantMatrixExtensionBitPositions) {
    ASSERT_EQ(sequence_header({}), 0);
    // Non-intra only: its flag is bit 2 of byte 0, values start at bit 1 of byte 0.
    Bytes non_intra_only(256, 0);
    // 0x34 is id 3 in the upper half, the intra flag clear, the non-intra flag set, then two zero
    // bits that open value 0. The six bits 100001 from the next byte complete it to 0x21.
    non_intra_only[0] = 0x34;
    non_intra_only[1] = 0x84;  // value 0 = 00 100001
    non_intra_only[2] = 0x88;  // value 1 = 00 100010
    non_intra_only[3] = 0x8C;  // value 2 = 00 100011
    EXPECT_EQ(parse_extension(c, non_intra_only.data()), 0);
    Matrix non_intra{};
    non_intra[0] = 0x21, non_intra[1] = 0x22, non_intra[8] = 0x23;
    // The intra matrix is not carried and keeps the default that the sequence header loaded.
    EXPECT_EQ(to_array(c.intra_quantiser_matrix), kDefaultIntraRaster);
    EXPECT_EQ(to_array(c.non_intra_quantiser_matrix), non_intra);

    // Intra only: flag at bit 3 of byte 0, values start at bit 2 of byte 0,
    // and the non-intra flag of byte 64 is clear.
    Bytes intra_only(256, 0);
    // After the flag, three bits of value 0 remain in this byte, 010, and the next byte adds
    // 10101, which makes 0x55. With 64 values placed this way the last one ends at bit 3 of byte
    // 64, and the non-intra flag follows at bit 2.
    intra_only[0] = 0x3A;  // id 3, load_intra_quantiser_matrix, value 0 starts 010
    intra_only[1] = 0xA8;  // value 0 = 010 10101
    EXPECT_EQ(parse_extension(c, intra_only.data()), 0);
    Matrix intra{};
    intra[0] = 0x55;
    EXPECT_EQ(to_array(c.intra_quantiser_matrix), intra);
    // No reset lies between the two halves, so this is the matrix of the first extension, left
    // alone by the second.
    EXPECT_EQ(to_array(c.non_intra_quantiser_matrix), non_intra);
}

TEST_F(ParserTest, NextSequenceHeaderUndoesAQuantMatrixExtension) {
    ASSERT_EQ(sequence_header({}), 0);
    ASSERT_EQ(extension(quant_matrix_extension_body(&kIntraSent, &kNonIntraSent)), 0);
    // Carries no matrices, so it loads both defaults over those of the extension.
    ASSERT_EQ(sequence_header({}), 0);
    EXPECT_EQ(to_array(c.intra_quantiser_matrix), kDefaultIntraRaster);
    EXPECT_EQ(to_array(c.non_intra_quantiser_matrix), filled(16));
}

TEST_F(ParserTest, AlternateScanSwitchesTheScanBothWays) {
    // The state points at one of two constant tables, and the checks compare addresses. Zigzag is
    // the one in place after a reset.
    ASSERT_EQ(c.scan, kZigzagScan.data());
    PictureCodingFields coding;
    coding.alternate_scan = 1;
    ASSERT_EQ(picture_coding(coding), 0);
    EXPECT_EQ(c.scan, kAlternateScan.data());
    // Parsed once while the alternate scan is set and once more after the switch back, to show
    // that the header leaves either choice alone.
    ASSERT_EQ(sequence_header({}), 0);
    EXPECT_EQ(c.scan, kAlternateScan.data()) << "a sequence header keeps the scan";
    coding.alternate_scan = 0;
    ASSERT_EQ(picture_coding(coding), 0);
    EXPECT_EQ(c.scan, kZigzagScan.data());
    ASSERT_EQ(sequence_header({}), 0);
    EXPECT_EQ(c.scan, kZigzagScan.data());
}

TEST_F(ParserTest, PictureCodingExtensionFields) {
    struct Case {
        const char* name;
        PictureCodingFields fields;
        // Expected values are the f_codes less one, horizontal before vertical: a code of 1 is
        // kept as 0, a code of 15 as 14, and a code of 0 as -1.
        int32_t f_motion[2], b_motion[2];
        int32_t picture_structure, frame_pred_frame_dct, concealment_motion_vectors, q_scale_type, intra_vlc_format;
    };
    // Builds a set of fields from the defaults with frame_pred_frame_dct cleared, then applies the
    // change of the case. Each row thus has one flag set at most, and a bit read from the wrong
    // place shows up in another column.
    auto with = [](auto set) {
        PictureCodingFields f;
        f.frame_pred_frame_dct = 0;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"f_codes", with([](auto& f) { f.f_code[0][0] = 1, f.f_code[0][1] = 2, f.f_code[1][0] = 3, f.f_code[1][1] = 4; }),
         {0, 1}, {2, 3}, 3, 0, 0, 0, 0},
        {"f_code_0_and_15", with([](auto& f) { f.f_code[0][0] = 0, f.f_code[0][1] = 15, f.f_code[1][0] = 15, f.f_code[1][1] = 0; }),
         {-1, 14}, {14, -1}, 3, 0, 0, 0, 0},
        {"top_field", with([](auto& f) { f.picture_structure = 1; }), {0, 0}, {0, 0}, 1, 0, 0, 0, 0},
        {"bottom_field", with([](auto& f) { f.picture_structure = 2; }), {0, 0}, {0, 0}, 2, 0, 0, 0, 0},
        {"structure_0", with([](auto& f) { f.picture_structure = 0; }), {0, 0}, {0, 0}, 0, 0, 0, 0, 0},
        {"frame_pred_frame_dct", with([](auto& f) { f.frame_pred_frame_dct = 1; }), {0, 0}, {0, 0}, 3, 1, 0, 0, 0},
        {"concealment_motion_vectors", with([](auto& f) { f.concealment_motion_vectors = 1; }), {0, 0}, {0, 0}, 3, 0, 1, 0, 0},
        {"q_scale_type", with([](auto& f) { f.q_scale_type = 1; }), {0, 0}, {0, 0}, 3, 0, 0, 1, 0},
        {"intra_vlc_format", with([](auto& f) { f.intra_vlc_format = 1; }), {0, 0}, {0, 0}, 3, 0, 0, 0, 1},
        // Bits that nothing keeps must not leak into a neighbour.
        {"unkept_bits", with([](auto& f) {
             // Set to their largest values so that any overlap with a kept field would show.
             f.intra_dc_precision = 3, f.top_field_first = 1, f.repeat_first_field = 1, f.progressive_frame = 1;
         }),
         {0, 0}, {0, 0}, 3, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reset_headers(c);
        // Parsed straight after a reset, without a sequence header, so the values seen come from
        // the extension alone.
        ASSERT_EQ(picture_coding(k.fields), 0);
        EXPECT_EQ(c.f_motion.f_code[0], k.f_motion[0]);
        EXPECT_EQ(c.f_motion.f_code[1], k.f_motion[1]);
        EXPECT_EQ(c.b_motion.f_code[0], k.b_motion[0]);
        EXPECT_EQ(c.b_motion.f_code[1], k.b_motion[1]);
        EXPECT_EQ(c.picture_structure, k.picture_structure);
        EXPECT_EQ(c.frame_pred_frame_dct, k.frame_pred_frame_dct);
        EXPECT_EQ(c.concealment_motion_vectors, k.concealment_motion_vectors);
        EXPECT_EQ(c.q_scale_type, k.q_scale_type);
        EXPECT_EQ(c.intra_vlc_format, k.intra_vlc_format);
        EXPECT_EQ(c.scan, kZigzagScan.data());
    }
}

TEST_F(ParserTest, PictureHeaderTypeAndMpeg1MotionParameters) {
    struct Case {
        const char* name;
        PictureHeaderFields fields;
        int32_t coding_type;
        // In a picture header the pair means something else than in the coding extension: entry 0
        // is the f_code less one, entry 1 the full-pel flag. A forward code of 3 with full pel
        // gives {2, 1}.
        int32_t f_motion[2], b_motion[2];
    };
    // A temporal reference of 1023 fills the ten bits before the type with ones, which would spoil
    // a type read one bit off. A direction that the picture type does not carry is expected as
    // {-1, 0}, the same as a code of 0 with the flag clear.
    const Case cases[] = {
        // The positions of an I picture hold extra_bit_picture and padding.
        {"I", {.temporal_reference = 1023, .coding_type = 1}, 1, {-1, 0}, {-1, 0}},
        {"P_f_code_3_full_pel", {.temporal_reference = 1023, .coding_type = 2, .full_pel_forward = 1, .forward_f_code = 3},
         2, {2, 1}, {-1, 0}},
        {"B", {.coding_type = 3, .full_pel_forward = 0, .forward_f_code = 5, .full_pel_backward = 1, .backward_f_code = 2},
         3, {4, 0}, {1, 1}},
        {"B_f_code_7", {.coding_type = 3, .full_pel_forward = 1, .forward_f_code = 7, .full_pel_backward = 0, .backward_f_code = 7},
         3, {6, 1}, {6, 0}},
        {"D", {.temporal_reference = 1023, .coding_type = 4}, 4, {-1, 0}, {-1, 0}},
        {"reserved_0", {.coding_type = 0}, 0, {-1, 0}, {-1, 0}},
        {"reserved_7", {.temporal_reference = 1023, .coding_type = 7}, 7, {-1, 0}, {-1, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reset_headers(c);
        // Puts the state in MPEG-1 mode, where these parameters come from the picture header.
        ASSERT_EQ(sequence_header({}), 0);
        picture_header(k.fields);
        EXPECT_EQ(c.picture_coding_type, k.coding_type);
        EXPECT_EQ(c.f_motion.f_code[0], k.f_motion[0]);
        EXPECT_EQ(c.f_motion.f_code[1], k.f_motion[1]);
        EXPECT_EQ(c.b_motion.f_code[0], k.b_motion[0]);
        EXPECT_EQ(c.b_motion.f_code[1], k.b_motion[1]);
    }
}

TEST_F(ParserTest, SecondFieldAlternatesOverRunsOfFields) {
    // Each step: a sequence header (0), or a picture header followed by a
    // coding extension with the given structure; the value is second_field
    // right after the picture header.
    struct Step {
        int structure;
        int second_field;
    };
    // Fields pair up by counting, not by parity: after top and bottom, the run bottom and top is
    // again a first and a second field. The last part has a sequence header after a lone top
    // field; it ends the run, so the next top field is a first one and not the partner of the
    // earlier field.
    const Step steps[] = {
        {0, 0},
        {kFramePicture, 0}, {kFramePicture, 0},
        {kTopField, 0}, {kBottomField, 1}, {kBottomField, 0}, {kTopField, 1},
        {kFramePicture, 0}, {kTopField, 0},
        {0, 0},  // a sequence header between the fields of a run
        {kTopField, 0}, {kBottomField, 1},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        // Structure 0 is used as the sign for a sequence header, so it cannot stand for a picture
        // in this table.
        if (s.structure == 0) {
            ASSERT_EQ(sequence_header({}), 0);
            continue;
        }
        picture_header({.coding_type = 1});
        // Has to be read between the two calls. The picture header decides the value from the
        // pictures before it, as the structure of its own picture arrives only with the extension
        // that follows.
        EXPECT_EQ(c.second_field, s.second_field);
        PictureCodingFields coding;
        coding.picture_structure = s.structure;
        // Records the structure that the next picture header goes by; without this call the run of
        // fields would not advance.
        ASSERT_EQ(picture_coding(coding), 0);
    }
}

}  // namespace
}  // namespace quorvex::test
