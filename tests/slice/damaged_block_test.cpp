// Damaged blocks through the slice layer: a code whose run overruns the block
// is read as an escape and may land at or before a coefficient already
// written. The rewritten block must be the one the two-pass reference gives
// (the whole block read into an array, later levels replacing earlier ones,
// then written), and nothing may be read or written outside the tables.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/bit_strings.h"
#include "support/block_kinds.h"
#include "support/slice_runner.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

// A one-macroblock slice whose last block is the block under test: an intra
// macroblock of an I picture (five blocks without AC, then the chroma DC
// size 0 and the block's AC codes), or a non-intra macroblock of a P picture
// with one coded block. The row ends after it, so the slice layer copies
// whatever follows the block.
std::string slice_before_block(Kind kind, uint32_t quantiser_scale_code) {
    const std::string h = field(quantiser_scale_code, 5) + "0" + "1";  // header, address increment 1
    if (!is_intra(kind)) return h + "01" + "1010";                      // coded, no motion; one block
    const std::string plain = kind == Kind::kIntraB15 ? "100 0110" : "100 10";
    const std::string chroma = kind == Kind::kIntraB15 ? "00 0110" : "00 10";
    return h + "1" + bits(plain + plain + plain + plain + chroma + "00");
}

// The slice layer on `slice_bits` (the quantiser scale code among them) in
// a picture of one macroblock whose kind matches the block's.
SliceResult run_block_slice(Kind kind, int weight, const std::string& slice_bits) {
    return run_slice(Picture{.coding_type = is_intra(kind) ? 1 : 2,
                             .intra_vlc = kind == Kind::kIntraB15 ? 1 : 0,
                             .height = 16,
                             .mpeg1 = is_mpeg1(kind),
                             .weight = weight},
                     slice_bits);
}

// The Table B-14 code 0010 0000 (run 13, level 1) lies where a code whose
// run overruns the block is read as an escape: its first 6 bits stand for
// the escape code, the next 6 for a run, then comes the escape's level. From
// position p it lands on p + 14 + run - 64, which may lie before p.
std::string overrun(int run, const std::string& level_bits) {
    return "001000" + field(static_cast<uint32_t>(run), 6) + level_bits;
}

struct LandingCase {
    const char* name;
    Kind kind;
    std::string block;  // AC codes (intra) or all codes (non-intra) through the end of block
    std::string out;    // the block as rewritten
};

// Weight 255 and scale 62 keep every level up to position 10 (25 intra).
constexpr int kWeight = 255;
constexpr uint32_t kScaleCode = 31;

TEST(DamagedBlocks, OverrunReadAsEscapeLandsOnEarlierPositions) {
    const LandingCase cases[] = {
        // +1 at 0, 7 at 5, a 1 at 51 (dropped), then the overrun lands on 3
        // with level 5: between the two kept levels.
        {"non-intra: lands between kept levels", Kind::kNonIntra,
         "10" + escape(4, 7) + escape(45, 1) + overrun(2, field(5, 12)) + "10",
         "10" + table_code(kB14Codes, 2, 5) + table_code(kB14Codes, 1, 7) + "10"},
        // Landing on 5 with level 0 clears the 7 written there.
        {"non-intra: level 0 on a kept level clears it", Kind::kNonIntra,
         "10" + escape(4, 7) + escape(45, 1) + overrun(4, field(0, 12)) + "10", "10 10"},
        // Landing on 5 replaces the 7 with -2; the next code goes on from 5.
        {"non-intra: replaces a kept level, then goes on", Kind::kNonIntra,
         "10" + escape(4, 7) + escape(45, 1) + overrun(4, field(0xFFE, 12)) + table_code(kB14Codes, 0, 1) + "10",
         "10" + table_code(kB14Codes, 4, -2) + table_code(kB14Codes, 0, 1) + "10"},
        // 1 at 2, a 1 at 50 (dropped), the overrun lands on the DC position
        // (nothing stored there), then 3 goes to 1 and 4 over the 1 at 2.
        {"intra: lands on the DC position, later codes overwrite", Kind::kIntraB14,
         table_code(kB14Codes, 1, 1) + escape(47, 1) + overrun(0, field(9, 12)) + table_code(kB14Codes, 0, 3) +
             table_code(kB14Codes, 0, 4) + "10",
         table_code(kB14Codes, 0, 3) + table_code(kB14Codes, 0, 4) + "10"},
        // 30 at 10, a 1 at 50 (dropped), then 6 over the 30.
        {"intra: lands on the last kept level", Kind::kIntraB14,
         escape(9, 30) + escape(39, 1) + overrun(10, field(6, 12)) + "10", escape(9, 6) + "10"},
        {"MPEG-1 non-intra: 8-bit escape levels", Kind::kMpeg1NonIntra,
         "10" + mpeg1_escape(4, 7) + mpeg1_escape(45, 1) + overrun(2, field(5, 8)) + "10",
         "10" + table_code(kB14Codes, 2, 5) + table_code(kB14Codes, 1, 7) + "10"},
        // 1 at 5, a 1 at 50 (dropped), then 200 at 3 in the 16-bit form.
        {"MPEG-1 intra: 16-bit escape level", Kind::kMpeg1Intra,
         table_code(kB14Codes, 4, 1) + mpeg1_escape(44, 1) + overrun(3, "00000000" + field(200, 8)) + "10",
         "000001" + field(2, 6) + "00000000" + field(200, 8) + table_code(kB14Codes, 1, 1) + "10"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string block = bits(tc.block);
        const BlockResult reference = two_pass(tc.kind, block, context_with(kWeight, 2 * kScaleCode));
        ASSERT_EQ(reference.consumed, block.size());
        ASSERT_EQ(reference.out, bits(tc.out));
        const std::string before = slice_before_block(tc.kind, kScaleCode);
        const SliceResult r = run_block_slice(tc.kind, kWeight, before + block);
        ASSERT_TRUE(r.rewritten);
        EXPECT_EQ(r.consumed, before.size() + block.size());
        const std::size_t pad = (8 - (before.size() + block.size()) % 8) % 8;
        EXPECT_EQ(r.out, completed(before + bits(tc.out) + std::string(pad, '0') + bits(kPrefix)));
    }
}

// Random damaged blocks: codes of valid pairs, escapes (whose long runs
// bring the position near the end of the block), the overrun code, and raw
// random bits, under random weights and scales.
std::string damaged_block(std::mt19937& rng, Kind kind) {
    const bool b15 = kind == Kind::kIntraB15;
    const unsigned level_bits = is_mpeg1(kind) ? 8 : 12;
    std::string in;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < pieces; ++p) {
        const uint32_t level = rng() % (1u << level_bits);
        switch (rng() % 6) {
            case 0: in += "000001" + field(rng() % 64, 6) + field(level, level_bits); break;
            case 1: in += overrun(static_cast<int>(rng() % 64), field(level, level_bits)); break;
            case 2:
                for (int n = 1 + static_cast<int>(rng() % 24); n > 0; --n) in += (rng() & 1) ? '1' : '0';
                break;
            default: {
                const auto& list = b15 ? kB15Codes : kB14Codes;
                const auto& code = list[rng() % list.size()];
                if (code.extra != 0) in += code_bits(code) + ((rng() & 1) ? "1" : "0");
                break;
            }
        }
    }
    return in + (b15 ? "0110" : "10");
}

TEST(DamagedBlocks, RewrittenAsTheTwoPassReferenceRewritesThem) {
    const TestSeed seed(606);
    std::mt19937 rng(seed);
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        const Kind kind = kKinds[round % 5];
        const int weight = 1 + static_cast<int>(rng() % 255);
        const uint32_t code = 1 + rng() % 31;
        const std::string block = damaged_block(rng, kind);
        std::string tail;
        for (int n = static_cast<int>(rng() % 40); n > 0; --n) tail += (rng() & 1) ? '1' : '0';
        tail += "1";  // no zero run into the prefix
        SCOPED_TRACE(testing::Message() << name_of(kind) << " round " << round << " block " << block << " tail "
                                        << tail);
        const std::string before = slice_before_block(kind, code);
        const std::string input = block + tail;
        const SliceResult r = run_block_slice(kind, weight, before + input);
        // The slice layer sees the zero bits completing the byte, then the
        // prefix, where the reference sees zero bits.
        const std::size_t pad = (8 - (before.size() + input.size()) % 8) % 8;
        const BlockResult reference = two_pass(kind, input, context_with(weight, static_cast<int>(2 * code)));
        if (reference.consumed > input.size() + pad) {
            EXPECT_FALSE(r.rewritten);  // the block ran into the prefix: verbatim
            continue;
        }
        ASSERT_EQ(r.consumed, before.size() + reference.consumed);
        const std::string chunk = input + std::string(pad, '0') + bits(kPrefix);
        const std::string expected = completed(before + reference.out + chunk.substr(reference.consumed));
        bool start_code = false;  // the slice layer sends a slice that gained one out verbatim
        for (std::size_t i = 0; i + 24 < expected.size(); i += 8) {
            start_code |= expected.compare(i, 24, bits(kPrefix)) == 0;
        }
        ASSERT_EQ(r.rewritten, !start_code);
        if (r.rewritten) {
            ASSERT_EQ(r.out, expected);
            ++compared;
        }
    }
    EXPECT_GT(compared, 15000);
}

}  // namespace
}  // namespace quorvex::test
