// Slice and macroblock layer: hand-built slices of every picture and
// macroblock kind, parsed to their last bit; quantiser scales; slice ends;
// slices that must go out verbatim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bit_strings.h"
#include "support/slice_runner.h"

namespace quorvex::test {
namespace {

std::string header(uint32_t quantiser_scale_code = 8) { return field(quantiser_scale_code, 5) + "0"; }

// Six intra blocks with DC differential 0 and no AC coefficient (Table B-14).
const std::string kPlainIntraBlocks = bits("100 10  100 10  100 10  100 10  00 10  00 10");
const std::string kPlainIntraBlocksB15 = bits("100 0110  100 0110  100 0110  100 0110  00 0110  00 0110");
// An intra macroblock of an I picture with frame_pred_frame_dct 1.
const std::string kIntraMb = "1" + kPlainIntraBlocks;

struct ParseCase {
    const char* name;
    Picture picture;
    std::string parsed;  // the bits the slice layer must parse, exactly
    std::string after;   // what follows and must stay unparsed (copied as is)
};

std::vector<ParseCase> parse_cases() {
    const std::string h = header();
    const std::string junk = "1" + kIntraMb;  // a further macroblock: parsed only if the slice went on
    const std::string escape = bits("0000 0001 000");
    const std::string stuffing = bits("0000 0001 111");
    const std::string frame_field_zero = bits("0 1 1  1 1 1");  // fs h v, fs h v
    return {
        // I pictures.
        {"I: type 1, six blocks", Picture{}, h + "1" + kIntraMb, junk},
        {"I, frame_pred_frame_dct 0: dct_type", Picture{.fpfd = 0}, h + "1" + "1" + "1" + kPlainIntraBlocks, junk},
        {"I: invalid type 00 read as intra with quant", Picture{}, h + "1" + "00" + "01010" + kPlainIntraBlocks, junk},
        {"I: slice header with intra_slice and two extra bytes", Picture{},
         bits("01000 1 1 0000000 1 10101010 1 01010101 0") + "1" + kIntraMb, junk},
        {"I: intra_vlc_format 1 reads and writes Table B-15", Picture{.intra_vlc = 1},
         h + "1" + "1" + kPlainIntraBlocksB15, junk},
        {"I: kept AC levels and non-zero DC", Picture{},
         h + "1" + "1" + bits("110 0101 011 0 10  00 1 10  01 11 10  100 11 1 10  1110 1010 10  00 0100 1 10"), junk},
        {"I: concealment vectors in a frame picture", Picture{.concealment = 1},
         h + "1" + "1" + bits("1 1 1") + kPlainIntraBlocks, junk},
        {"I: concealment vectors in a field picture", Picture{.structure = 1, .fpfd = 0, .concealment = 1},
         h + "1" + "1" + bits("0 1 1 1") + kPlainIntraBlocks, junk},
        // P pictures.
        {"P, fpfd 0, type 001: motion type, no dct_type, forward vectors", Picture{.coding_type = 2, .fpfd = 0},
         h + "1" + "001" + "10" + "1 1", junk},
        {"P, fpfd 1, type 001: frame vectors, no motion type", Picture{.coding_type = 2},
         h + "1" + "001" + bits("01 1  1"), junk},
        {"P, fpfd 0, type 1: field motion, dct_type, vectors, pattern, block", Picture{.coding_type = 2, .fpfd = 0},
         h + "1" + "1" + "01" + "0" + frame_field_zero + bits("0101 1") + bits("10 10"), junk},
        {"P: coded_block_pattern 0 takes 9 bits, no block", Picture{.coding_type = 2},
         h + "1" + "01" + bits("0000 0000 1"), junk},
        {"P: coded_block_pattern 60, four luminance blocks", Picture{.coding_type = 2},
         h + "1" + "01" + "111" + bits("10 10  10 10  0100 0 10  11 10"), junk},
        {"P: invalid type 000000 read as intra with quant", Picture{.coding_type = 2},
         h + "1" + "000000" + "00100" + kPlainIntraBlocks, junk},
        {"P: intra_vlc_format 1, non-intra block still Table B-14", Picture{.coding_type = 2, .intra_vlc = 1},
         h + "1" + "01" + bits("0101 1") + bits("0100 0 011 1 10"), junk},
        {"P: f_code residuals", Picture{.coding_type = 2, .f_motion = {3, 2}},
         h + "1" + "001" + bits("0001 1 101  01 0 10"), junk},
        {"P field: field prediction", Picture{.coding_type = 2, .structure = 1, .fpfd = 0},
         h + "1" + "001" + "01" + bits("1 1 1"), junk},
        {"P field: 16x8 prediction", Picture{.coding_type = 2, .structure = 2, .fpfd = 0},
         h + "1" + "001" + "10" + bits("0 1 1  1 01 1 1"), junk},
        {"P field: dual prime", Picture{.coding_type = 2, .structure = 1, .fpfd = 0},
         h + "1" + "001" + "11" + bits("1 0 1 11"), junk},
        {"P frame: dual prime", Picture{.coding_type = 2, .fpfd = 0},
         h + "1" + "001" + "11" + bits("01 1 10 1 0"), junk},
        // B pictures.
        {"B, fpfd 0: interpolated frame-field, both directions", Picture{.coding_type = 3, .fpfd = 0},
         h + "1" + "10" + "01" + frame_field_zero + bits("1 01 0 1  0 1 1"), junk},
        {"B: dual prime reads forward vectors only", Picture{.coding_type = 3, .fpfd = 0},
         h + "1" + "10" + "11" + bits("1 0 1 0"), junk},
        {"B, fpfd 1: intra reads no motion type and no vectors", Picture{.coding_type = 3},
         h + "1" + "0001 1" + kPlainIntraBlocks, junk},
        {"B, fpfd 1: intra with concealment vectors", Picture{.coding_type = 3, .concealment = 1},
         h + "1" + "0001 1" + bits("1 1 1") + kPlainIntraBlocks, junk},
        {"B field: intra with concealment, no motion type",
         Picture{.coding_type = 3, .structure = 1, .fpfd = 0, .concealment = 1},
         h + "1" + "0001 1" + bits("1 1 1 1") + kPlainIntraBlocks, junk},
        {"B: backward only, backward f_code", Picture{.coding_type = 3, .b_motion = {2, 0}},
         h + "1" + "010" + bits("01 0 11  1"), junk},
        {"B: forward coded with quant", Picture{.coding_type = 3},
         h + "1" + bits("0000 11") + "00011" + bits("1 1") + bits("1010") + bits("10 10"), junk},
        // The invalid 000000 consumes nothing and has no flags, but a frame
        // picture with fpfd 0 still reads a motion type: its 2 zero bits.
        {"B: invalid type 000000 still reads a motion type", Picture{.coding_type = 3, .fpfd = 0, .width = 64},
         h + "1" + "00", ""},
        // Long runs of macroblock-layer bits before a block, and runs that
        // span macroblocks without blocks, go out exactly as read.
        {"B, fpfd 0: frame-field both directions, 8-bit residuals, then a block",
         Picture{.coding_type = 3, .fpfd = 0, .f_motion = {8, 8}, .b_motion = {8, 8}},
         h + "1" + "11" + "01" + "1" + bits("0 0000 0100 01 1 1011 0010  0000 0011 00 0 0110 1101") +
             bits("1 0000 0101 1 0 1110 0001  001 1 0101 0111") + bits("1 0000 0100 00 1 0001 1110  1") +
             bits("0 0000 0011 01 0 1100 1010  0000 11 1 0011 1001") + bits("0101 1") + bits("10 10"),
         junk},
        {"P: macroblocks without blocks, then one with a block", Picture{.coding_type = 2, .width = 64,
                                                                        .f_motion = {5, 3}},
         h + "1" + "001" + bits("0000 0101 0 1 11010  0001 0 101") + "1" + "001" +
             bits("0000 0011 11 0 01101  0000 100 1 011") + "1" + "001" + bits("01 1 00110  1") + "1" + "01" +
             bits("0101 1") + bits("10 10"),
         junk},
        {"longest macroblock header: 11-bit increment, 9 bits of modes, quant, dual prime with 8-bit residuals, "
         "9-bit pattern",
         Picture{.coding_type = 3, .fpfd = 0, .width = 400, .f_motion = {8, 8}},
         h + bits("0000 0100 000") + bits("0000 11") + "11" + "1" + bits("10101") +
             bits("0000 0011 00 1 1010 0101  11  0000 0011 01 0 0101 1010  10") + bits("0000 0000 1"),
         junk},
        // MPEG-1.
        {"MPEG-1 D picture: type bit, DC-only blocks, end_of_macroblock",
         Picture{.coding_type = 4, .width = 32, .height = 16, .mpeg1 = true},
         h + "1" + bits("1 001 001 001 001 010 010 1") + "1" + bits("1 110 0000 100 01 10 00 0 00 110 111 1"), junk},
        {"MPEG-1 P: both components use the horizontal f_code",
         Picture{.coding_type = 2, .height = 16, .mpeg1 = true, .f_motion = {2, 1}},
         h + "1" + "001" + bits("01 0 11  01 1 01"), junk},
        {"MPEG-1 B: interpolated, forward then backward",
         Picture{.coding_type = 3, .height = 16, .mpeg1 = true, .f_motion = {1, 0}},
         h + "1" + "10" + bits("01 0 1  1") + bits("1  01 1"), junk},
        {"MPEG-1 I: intra blocks", Picture{.height = 16, .mpeg1 = true},
         h + "1" + "1" + bits("100 011 0 10  100 10  100 10  100 10  00 10  00 10"), junk},
        // Address increments and slice ends.
        {"escape then 1: macroblock at 528, the row ends at 544", Picture{.width = 544}, h + escape + "1" + kIntraMb,
         junk},
        {"escape then 1 in a wider row: the slice goes on", Picture{.width = 1024},
         h + escape + "1" + kIntraMb + "1" + kIntraMb, ""},
        {"stuffing before the first increment", Picture{}, h + stuffing + stuffing + "1" + kIntraMb, junk},
        {"stuffing and escape between macroblocks", Picture{.width = 1024},
         h + "1" + kIntraMb + stuffing + escape + "011" + kIntraMb, ""},
        {"skipped macroblocks reaching the right edge end the slice", Picture{.width = 48},
         h + "1" + kIntraMb + "010", junk},
        {"skipped macroblocks running past the right edge end the slice where they meet it", Picture{.width = 48},
         h + "1" + kIntraMb + "0001 0", junk},
        {"the right edge ends an MPEG-2 slice", Picture{.width = 32}, h + "1" + kIntraMb + "1" + kIntraMb, junk},
        {"an increment past the edge without meeting it does not end the slice", Picture{.width = 48},
         h + "0001 0" + kIntraMb + "1" + kIntraMb, ""},
        {"MPEG-1: the slice runs on across rows to the bottom", Picture{.width = 32, .height = 32, .mpeg1 = true},
         h + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb, junk},
        {"MPEG-1: skipped macroblocks carry into the next row", Picture{.width = 32, .height = 48, .mpeg1 = true},
         h + "1" + kIntraMb + "011" + kIntraMb + "1" + kIntraMb, ""},
        {"MPEG-1: stuffing", Picture{.height = 16, .mpeg1 = true}, h + stuffing + "1" + kIntraMb, junk},
    };
}

TEST(SliceLayer, ParsesEachKindOfMacroblockToItsLastBit) {
    for (const auto& tc : parse_cases()) {
        SCOPED_TRACE(tc.name);
        const std::string parsed = bits(tc.parsed);
        const SliceResult r = run_slice(tc.picture, parsed + bits(tc.after));
        EXPECT_TRUE(r.rewritten);
        EXPECT_EQ(r.consumed, parsed.size());
        // Nothing here is thinned: the slice comes out exactly as it went in,
    // what follows its last macroblock copied unchanged.
        EXPECT_EQ(r.out, r.chunk);
    }
}

// The rate-distortion mode's rewriter, which writes the macroblock syntax
// anew, parses the same bits. A B macroblock_type without flags, which has
// no code to write it again, sends the slice out verbatim.
TEST(SliceLayer, RateDistortionModeParsesEachKindOfMacroblockToItsLastBit) {
    for (const auto& tc : parse_cases()) {
        SCOPED_TRACE(tc.name);
        const std::string parsed = bits(tc.parsed);
        Picture picture = tc.picture;
        picture.rd = true;
        const SliceResult r = run_slice(picture, parsed + bits(tc.after));
        if (std::string(tc.name).starts_with("B: invalid type 000000")) {
            EXPECT_FALSE(r.rewritten);
            continue;
        }
        EXPECT_TRUE(r.rewritten);
        EXPECT_EQ(r.consumed, parsed.size());
    }
}

TEST(SliceLayer, VerticalPositionFollowsTheRows) {
    const Picture mpeg1{.width = 32, .height = 48, .mpeg1 = true};
    const std::string h = header();
    // Slice 2 starts at 16; three macroblocks of width 32 reach the third row.
    SliceResult r = run_slice(mpeg1, h + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb, 2);
    EXPECT_EQ(r.v_offset, 32);
    // Two rows from slice 2 reach the bottom: the slice ends there.
    r = run_slice(mpeg1, h + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb, 2);
    EXPECT_EQ(r.consumed, bits(h + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb).size());
    EXPECT_EQ(r.v_offset, 48);
    // MPEG-2 rows never continue.
    Picture mpeg2 = mpeg1;
    mpeg2.mpeg1 = false;
    r = run_slice(mpeg2, h + "1" + kIntraMb + "1" + kIntraMb + "1" + kIntraMb, 3);
    EXPECT_EQ(r.v_offset, 32);
    EXPECT_EQ(r.consumed, bits(h + "1" + kIntraMb + "1" + kIntraMb).size());
}

// ---------------------------------------------------------------------------
// Quantiser scale: an intra level 1 at scan position 3 with weight 16 is
// kept only when the scale reaches 7.

struct QuantCase {
    int q_scale_type;
    uint32_t slice_code;  // quantiser_scale_code of the slice header
    int mb_code;          // of the macroblock (type 01), or -1
    int32_t scale;
};

constexpr QuantCase kQuantCases[] = {
    {0, 3, -1, 6},    {0, 4, -1, 8},  {1, 4, -1, 4},   {1, 7, -1, 7}, {1, 31, -1, 112},
    {0, 31, -1, 62},  {0, 0, -1, 0},  {1, 0, -1, 0},   {1, 17, -1, 28},
    {0, 31, 3, 6},    {1, 3, 31, 112}, {1, 31, 9, 10},
};

TEST(SliceLayer, QuantiserScaleCodesMapToTheScaleThatThinsTheBlocks) {
    for (const auto& tc : kQuantCases) {
        SCOPED_TRACE(testing::Message() << "q_scale_type " << tc.q_scale_type << " codes " << tc.slice_code << " "
                                        << tc.mb_code);
        Picture p;
        p.q_scale_type = tc.q_scale_type;
        const std::string type = tc.mb_code < 0 ? "1" : "01" + field(static_cast<uint32_t>(tc.mb_code), 5);
        const std::string level = bits("0101 0");  // run 2 level 1: scan position 3
        const std::string before = header(tc.slice_code) + "1" + type + "100";
        const std::string rest = bits("10  100 10  100 10  100 10  00 10  00 10");
        const SliceResult r = run_slice(p, before + level + rest + "1" + kIntraMb);
        EXPECT_TRUE(r.rewritten);
        EXPECT_EQ(r.quantizer_scale, tc.scale);
        const std::string parsed = before + level + rest;
        EXPECT_EQ(r.consumed, parsed.size());
        const bool kept = tc.scale >= 7;
        const std::string written = kept ? parsed : before + rest;
        EXPECT_EQ(r.out, completed(written + r.chunk.substr(parsed.size())));
    }
}

TEST(SliceLayer, ThinnedSliceEndsInTheStartCodePrefixOnAByteBoundary) {
    // A non-intra block whose coefficients are all dropped shrinks to 1010;
    // the rest of the chunk follows, byte-aligned in 00 00 01.
    Picture p{.coding_type = 2, .width = 64};
    p.weight = 8;
    const std::string h = header(1);  // scale 2
    const std::string block = bits("0011 0 0  0001 00 1  0000 0010 00 0  10");  // (4,1) (7,1) (16,1): dropped
    const std::string slice = h + "1" + "01" + "1010" + block;
    const SliceResult r = run_slice(p, slice);
    ASSERT_TRUE(r.rewritten);
    EXPECT_EQ(r.consumed, slice.size());
    const std::string written = h + "1" + "01" + "1010" + "1010";
    EXPECT_EQ(r.out, completed(written + r.chunk.substr(slice.size())));
    EXPECT_EQ(r.out.substr(r.out.size() - 24), bits(kPrefix));
}

// ---------------------------------------------------------------------------
// Slices that must go out verbatim.

TEST(SliceLayer, ThinningThatAlignsAStartCodeInADamagedTailGoesOutVerbatim) {
    // The thinned block moves the bits after it; a run of zero bits in the
    // tail that ends off the byte grid in the input can land on it.
    Picture p{.coding_type = 2, .width = 64};
    p.weight = 8;
    const std::string h = header(1);
    const std::string block = bits("0011 0 0  0001 00 1  0000 0010 00 0  10");
    const std::string slice = h + "1" + "01" + "1010" + block;
    const std::size_t written = (h + "1" + "01" + "1010" + "1010").size();
    // n zero bits then a 1 that ends a byte of the output, never one of the
    // input. With the block's last bit, the run is n + 1 zeros: 22 are no
    // start code yet.
    std::size_t n = 21;
    while ((written + n + 1) % 8 != 0) --n;
    for (const std::size_t zeros : {n, n + 8, n + 16}) {
        SCOPED_TRACE(::testing::Message() << zeros << " zero bits");
        ASSERT_NE((slice.size() + zeros + 1) % 8, 0u);
        const SliceResult r = run_slice(p, slice + std::string(zeros, '0') + "1" + bits("1111 1111"));
        EXPECT_EQ(r.consumed, slice.size());
        EXPECT_EQ(r.rewritten, zeros + 1 < 23);
    }
}

// Slice header with k extra_information_slice bytes, which moves the end of
// the slice by one bit each.
std::string header_with_extra(int k) {
    std::string h = field(8, 5);
    for (int i = 0; i < k; ++i) h += bits("1 0101 1010");
    return h + "0";
}

TEST(SliceLayer, SliceParsedIntoTheClosingPrefixGoesOutVerbatim) {
    // An I macroblock of a one-macroblock row ends with the chroma block's
    // end of block 10. Chunks whose bytes stop right after that code are
    // rewritten; chunks that stop one bit short make the parse take the
    // first 0 of the prefix.
    const Picture p;
    for (int k = 0; k < 8; ++k) {
        const std::string slice = header_with_extra(k) + "1" + kIntraMb;
        if (slice.size() % 8 == 0) {
            SCOPED_TRACE("ends on the prefix");
            const SliceResult r = run_slice(p, slice);
            EXPECT_TRUE(r.rewritten);
            EXPECT_EQ(r.consumed, slice.size());
            EXPECT_EQ(r.out, r.chunk);
        }
        if ((slice.size() - 1) % 8 == 0) {
            SCOPED_TRACE("one bit into the prefix");
            const SliceResult r = run_slice(p, slice.substr(0, slice.size() - 1));
            EXPECT_FALSE(r.rewritten);
            EXPECT_EQ(r.consumed, slice.size());
        }
    }
}

TEST(SliceLayer, DamagedOrCutSlicesGoOutVerbatim) {
    const Picture p;
    const std::string h = header();
    // The chunk ends inside a block: the block reader meets zero bits, a
    // forbidden code, and goes past the chunk.
    SliceResult r = run_slice(p, h + "1" + "1" + "100", 1, /*cut=*/true);
    EXPECT_FALSE(r.rewritten);
    EXPECT_GT(r.consumed, r.chunk.size());
    // The same with the prefix: the forbidden code takes prefix bits.
    r = run_slice(p, h + "1" + "1" + "100");
    EXPECT_FALSE(r.rewritten);
    // A cut slice whose parse stops inside the chunk is rewritten.
    r = run_slice(p, h + "1" + kIntraMb, 1, /*cut=*/true);
    EXPECT_TRUE(r.rewritten);
    EXPECT_EQ(r.out, r.chunk);
    // Motion vectors running past the end of a cut chunk.
    r = run_slice(Picture{.coding_type = 2, .f_motion = {8, 0}}, h + "1" + "001" + "0000 11 1", 1, /*cut=*/true);
    EXPECT_FALSE(r.rewritten);
}

TEST(SliceLayer, StartCodePrefixBeforeTheClosingOneGoesOutVerbatim) {
    // Scale code 0, no extra information and eleven zero bits: the slice
    // ends at once and the whole chunk is its tail, copied as it is. A
    // prefix 00 00 01 anywhere before the closing one is a start code the
    // slice must not hold; 00 00 02 in its place is harmless.
    struct PrefixCase {
        const char* name;
        const char* bytes;  // hex; xx is the prefix's last byte, 01 or 02
    };
    constexpr PrefixCase kCases[] = {
        {"at the first byte", "00 00 xx A5 5A"},
        {"at the second byte", "00 00 00 xx C3"},
        {"in the middle", "00 00 00 FF 7E 00 00 xx 80 FF"},
        {"right before the closing prefix", "00 00 00 81 00 00 xx"},
    };
    const auto to_bits = [](const std::string& hex, uint32_t prefix_end) {
        std::string b;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
            const std::string byte = hex.substr(i, 2);
            b += field(byte == "xx" ? prefix_end : static_cast<uint32_t>(std::stoul(byte, nullptr, 16)), 8);
        }
        return b;
    };
    for (const auto& tc : kCases) {
        SCOPED_TRACE(tc.name);
        SliceResult r = run_slice(Picture{}, to_bits(tc.bytes, 1));
        EXPECT_FALSE(r.rewritten);
        EXPECT_EQ(r.consumed, 6u);
        r = run_slice(Picture{}, to_bits(tc.bytes, 2));
        EXPECT_TRUE(r.rewritten);
        EXPECT_EQ(r.out, r.chunk);
    }
}

}  // namespace
}  // namespace quorvex::test
