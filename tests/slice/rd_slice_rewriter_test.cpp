// The rate-distortion mode's slice rewriter on hand-built slices: what a
// macroblock that loses every block becomes (skipped, not coded, a zero
// vector, or one block kept), address increments over skips, a dropped
// macroblock's quantiser change passed on, dct_type left out with the blocks,
// B and intra macroblocks requantised to a coarser scale, intra blocks
// read with Table B-14 and written with B-15.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/rd_block_io.h"
#include "support/bit_strings.h"
#include "support/slice_runner.h"

namespace quorvex::test {
namespace {

std::string header(uint32_t quantiser_scale_code = 4) { return field(quantiser_scale_code, 5) + "0"; }

// A lambda under which the chooser drops a lone +1 at DC at every scale used
// here, and under which the intra blocks below (DC only) stay as they are.
constexpr double kDropLambda = 10000;

const std::string T = bits("10 10");  // a non-intra block: +1 at DC, end of block
const std::string C32 = bits("1010");  // coded_block_pattern: the first luminance block
const std::string Z = bits("1 1");     // a frame vector of motion_code 0s
const std::string V = bits("01 0 1");  // a frame vector with horizontal motion_code +1 (f_code 1)
const std::string A1 = "1";            // address increment 1
const std::string IM = bits("100 10  100 10  100 10  100 10  00 10  00 10");  // six DC-only intra blocks

struct Case {
    const char* what;
    Picture picture;
    std::string in;   // after the slice header
    std::string out;  // what must be written for it
};

TEST(RdSliceRewriter, WritesTheMacroblocksThatLoseEveryBlock) {
    const Picture p{.coding_type = 2, .width = 48, .height = 16, .rd = true, .lambda = kDropLambda};
    Picture p64 = p;
    p64.width = 64;
    const Picture field_p{.coding_type = 2, .structure = 1, .fpfd = 0, .width = 64, .height = 16, .rd = true,
                          .lambda = kDropLambda};
    const Picture b{.coding_type = 3, .width = 96, .height = 16, .rd = true, .lambda = kDropLambda};
    const Picture b_fpfd0{.coding_type = 3, .fpfd = 0, .width = 48, .height = 16, .rd = true,
                          .lambda = kDropLambda};
    const Picture mpeg1_p{.coding_type = 2, .width = 48, .height = 16, .mpeg1 = true, .rd = true,
                          .lambda = kDropLambda};
    // 35 P macroblocks without motion compensation that lose their block.
    std::string no_motion = "101";
    no_motion += C32;
    no_motion += T;
    std::string emptied_run;
    for (int i = 0; i < 35; ++i) emptied_run += no_motion;
    const Picture wide{.coding_type = 2, .width = 37 * 16, .height = 16, .rd = true, .lambda = kDropLambda};
    const std::vector<Case> cases = {
        {"P: 35 skips in a row: an increment of 36 written as an escape and 3", wide,
         A1 + "1" + Z + C32 + T + emptied_run + "1" + "00011" + IM,
         A1 + "001" + Z + bits("0000 0001 000") + "010" + "00011" + IM},
        {"P: first not coded, a zero vector after it skipped, its quantiser change passed to the intra one", p,
         A1 + "1" + Z + C32 + T + "1" + bits("00010 01010") + Z + C32 + T + "1" + "00011" + IM,
         A1 + "001" + Z + "011" + bits("000001 01010") + IM},
        {"P: after a non-zero vector a zero-coded vector is not zero: not coded, not skipped", p,
         A1 + "1" + V + C32 + T + "1" + "1" + Z + C32 + T + "1" + "00011" + IM,
         A1 + "001" + V + "1" + "001" + Z + "1" + "00011" + IM},
        {"P without motion compensation: first a zero vector, then skipped; last after a vector: keeps a block",
         p64, A1 + "01" + C32 + T + "1" + "01" + C32 + T + "1" + "1" + V + C32 + T + "1" + "01" + C32 + T,
         A1 + "001" + Z + "011" + "001" + V + "1" + "01" + C32 + T},
        {"P: skips in the input reset the vectors; increments add up over them", p64,
         A1 + "1" + Z + C32 + T + "011" + "1" + Z + C32 + T + "1" + "00011" + IM,
         A1 + "001" + Z + "010" + "00011" + IM},
        {"P field: field motion from the own parity skips, from the other does not", field_p,
         A1 + "1" + "01" + "0" + Z + C32 + T + "1" + "1" + "01" + "0" + Z + C32 + T + "1" + "1" +
             "01" + "1" + Z + C32 + T + "1" + "00011" + IM,
         A1 + "001" + "01" + "0" + Z + "011" + "001" + "01" + "1" + Z + "1" + "00011" + IM},
        {"B: the previous directions with zero codes skip (its vector repeats); new directions or after intra "
         "not coded",
         b,
         A1 + "0011" + V + C32 + T + "1" + "0011" + Z + C32 + T + "1" + "011" + Z + C32 + T + "1" +
             "00011" + IM + "1" + "011" + Z + C32 + T + "1" + "00011" + IM,
         A1 + "0010" + V + "011" + "010" + Z + "1" + "00011" + IM + "1" + "010" + Z + "1" + "00011" +
             IM},
        {"B, fpfd 0: dct_type goes with the blocks; after field motion frame motion is not skipped", b_fpfd0,
         A1 + "0011" + "01" + "0" + "0" + Z + "1" + Z + C32 + T + "1" + "0011" + "10" + "1" + Z +
             C32 + T + "1" + "00011" + "1" + IM,
         A1 + "0010" + "01" + "0" + Z + "1" + Z + "1" + "0010" + "10" + Z + "1" + "00011" + "1" + IM},
        {"MPEG-1 P: not coded first, skipped after", mpeg1_p,
         A1 + "1" + Z + C32 + T + "1" + "1" + Z + C32 + T + "1" + "00011" + IM,
         A1 + "001" + Z + "011" + "00011" + IM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = header() + bits(c.in);
        const SliceResult r = run_slice(c.picture, in);
        ASSERT_TRUE(r.rewritten);
        EXPECT_EQ(r.consumed, in.size());
        // The zero bits that complete the input's last byte go out with the
        // tail, before the start code.
        const std::string stuffing((8 - in.size() % 8) % 8, '0');
        EXPECT_EQ(r.out, completed(header() + bits(c.out) + stuffing + bits(kPrefix)));
    }
}

// A B macroblock whose levels, all escapes at scale 4, cost far fewer bits
// at twice the scale is requantised: its type takes a quantiser, the levels
// become those nearest their reconstruction at scale 8 ((2a + 1) x 4 for
// (2a + 1) x 2), and the intra macroblock after it gets scale 4 back.
TEST(RdSliceRewriter, RequantisesABMacroblockToTwiceItsScaleWhereThatPays) {
    const auto escape = [](uint32_t run, uint32_t level) { return bits("000001") + field(run, 6) + field(level, 12); };
    const std::string block = escape(0, 12) + escape(0, 9) + escape(0, 6) + escape(0, 5) + escape(1, 3) + "10";
    const Picture b{.coding_type = 3, .width = 32, .height = 16, .rd = true, .lambda = 10};
    const std::string in = header(2) + A1 + "0011" + Z + C32 + block + A1 + "00011" + IM;
    const SliceResult r = run_slice(b, in);
    ASSERT_TRUE(r.rewritten);
    EXPECT_EQ(r.consumed, in.size());
    const std::string mb_header = header(2) + A1 + bits("0000 11") + field(4, 5) + Z + C32;
    ASSERT_EQ(r.out.substr(0, mb_header.size()), mb_header);
    BitInput out(r.out.substr(mb_header.size()));
    ReadBlock levels;
    read_block_levels<false>(out.reader, kB14FirstTable, kB14Table, false, 2, levels);
    const std::vector<std::pair<int, int>> expected = {{0, 6}, {1, 4}, {2, 3}, {3, 2}, {5, 1}};
    std::vector<std::pair<int, int>> got;
    for (int k = 0; k < levels.count; ++k) got.emplace_back(levels.pos[k], levels.level[k]);
    EXPECT_EQ(got, expected);
    const std::size_t after = mb_header.size() + bits_consumed(out.reader);
    const std::string rest = A1 + bits("0000 01") + field(2, 5) + IM;
    EXPECT_EQ(r.out.substr(after, rest.size()), rest);
}

// An I macroblock whose levels at scale 2 all reconstruct exactly at scales
// 4 and 6 takes the cheaper, scale 6 (code 3): the same reconstruction in
// codes 90 bits shorter, more than the changes and the margin (scale 4 saves
// 75). The next such macroblock finds the decoder at scale 6 already and
// writes no quantiser; the DC-only one after it gains nothing there and sets
// scale 2 back. DC codes are copied.
TEST(RdSliceRewriter, RequantisesIntraMacroblocksAndCarriesTheScale) {
    // Luminance block 0: DC size 1 (+1), then 12 at positions 1..15 as
    // escapes; the other five blocks DC only. At scale 6: 4s, in the 8 bits
    // of Table B-14 (sign 0) against 14 for 12 (and 9 for the 6s of scale
    // 4). MPEG-1 oddifies the reconstructions alike.
    const std::string rest = bits("100 10  100 10  100 10  00 10  00 10");
    std::string big_at_6 = bits("011 1");
    for (int k = 0; k < 15; ++k) big_at_6 += bits("0000 110 0");
    big_at_6 += "10" + rest;
    const Picture i{.coding_type = 1, .width = 48, .height = 16, .rd = true, .lambda = 1};
    Picture mpeg1 = i;
    mpeg1.mpeg1 = true;
    for (const Picture& p : {i, mpeg1}) {
        SCOPED_TRACE(p.mpeg1 ? "MPEG-1" : "MPEG-2");
        std::string big = bits("011 1");
        for (int k = 0; k < 15; ++k) big += bits("000001") + field(0, 6) + field(12, p.mpeg1 ? 8 : 12);
        big += "10" + rest;
        const std::string in = header(1) + A1 + "1" + big + A1 + "1" + big + A1 + "1" + IM;
        const SliceResult r = run_slice(p, in);
        ASSERT_TRUE(r.rewritten);
        EXPECT_EQ(r.consumed, in.size());
        const std::string out = header(1) + A1 + "01" + field(3, 5) + big_at_6 + A1 + "1" + big_at_6 + A1 + "01" +
                                field(1, 5) + IM;
        const std::string stuffing((8 - in.size() % 8) % 8, '0');
        EXPECT_EQ(r.out, completed(out + stuffing + bits(kPrefix)));
    }
}

// A coarser intra scale is weighed in the codes of the table written. An I
// macroblock with 12s at positions 1..30 (scale 2), read with Table B-14 and
// written with B-15: at scale 6 they are 4s, which B-15 codes in 6 bits
// against 9 for its 12s, 90 bits saved, more than the changes and the
// margin; in B-14's codes (8 bits for a 4) it would save 30 and stay.
TEST(RdSliceRewriter, WeighsACoarserIntraScaleInTheCodesWritten) {
    const std::string rest_b14 = bits("100 10  100 10  100 10  00 10  00 10");
    const std::string rest_b15 = bits("100 0110  100 0110  100 0110  00 0110  00 0110");
    std::string big = bits("011 1");
    std::string big_at_6 = bits("011 1");
    for (int k = 0; k < 30; ++k) {
        big += bits("000001") + field(0, 6) + field(12, 12);
        big_at_6 += bits("1110 0 0");
    }
    big += "10" + rest_b14;
    big_at_6 += bits("0110") + rest_b15;
    const Picture i{.coding_type = 1, .width = 48, .height = 16, .rd = true, .lambda = 1, .rd_intra_vlc = true};
    const std::string in = header(1) + A1 + "1" + big + A1 + "1" + big + A1 + "1" + IM;
    const SliceResult r = run_slice(i, in);
    ASSERT_TRUE(r.rewritten);
    EXPECT_EQ(r.consumed, in.size());
    const std::string dc_only_b15 = bits("100 0110") + rest_b15;  // IM with B-15's end of block
    const std::string out = header(1) + A1 + "01" + field(3, 5) + big_at_6 + A1 + "1" + big_at_6 + A1 + "01" +
                            field(1, 5) + dc_only_b15;
    const std::string stuffing((8 - in.size() % 8) % 8, '0');
    EXPECT_EQ(r.out, completed(out + stuffing + bits(kPrefix)));
}

// Intra blocks read with Table B-14 are written with B-15 where the picture
// says so (its coding extension is set to match), with the same levels and
// DC codes; read with B-15 they stay as they are.
TEST(RdSliceRewriter, WritesIntraBlocksWithTheTableThePictureNames) {
    // Luminance block 0: DC size 0, then +2 (run 0), +1 (run 0), -1 (run 1);
    // the other blocks DC only. Scale 16: no coarser scale is tried.
    const std::string b14 = bits("100  0100 0  110  011 1  10") + bits("100 10  100 10  100 10  00 10  00 10");
    const std::string b15 =
        bits("100  110 0  10 0  010 1  0110") + bits("100 0110  100 0110  100 0110  00 0110  00 0110");
    const Picture i{.coding_type = 1, .width = 16, .height = 16, .rd = true, .lambda = 0.001};
    Picture switched = i;
    switched.rd_intra_vlc = true;
    Picture read_b15 = i;
    read_b15.intra_vlc = 1;
    Picture p_picture = switched;  // an intra macroblock of a P picture
    p_picture.coding_type = 2;
    const struct {
        const char* what;
        Picture picture;
        std::string type;  // macroblock_type of an intra macroblock
        std::string in, out;
    } cases[] = {
        {"I, B-14 kept", i, "1", b14, b14},
        {"I, B-14 to B-15", switched, "1", b14, b15},
        {"I, B-15 kept", read_b15, "1", b15, b15},
        {"P, B-14 to B-15", p_picture, "0001 1", b14, b15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = header(8) + A1 + bits(c.type) + c.in;
        const SliceResult r = run_slice(c.picture, in);
        ASSERT_TRUE(r.rewritten);
        EXPECT_EQ(r.consumed, in.size());
        const std::string out = header(8) + A1 + bits(c.type) + c.out;
        const std::string stuffing((8 - in.size() % 8) % 8, '0');  // the chunk's, copied with its tail
        EXPECT_EQ(r.out, completed(out + stuffing + bits(kPrefix)));
    }
}

}  // namespace
}  // namespace quorvex::test
