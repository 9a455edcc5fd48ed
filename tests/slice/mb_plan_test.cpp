// Macroblock plans: the syntax written for every macroblock kind once its
// blocks are chosen, and over every combination the properties a decoder
// relies on (every type written has a code in its picture's table, the
// quantiser in force is the one the blocks were chosen under).
#include <gtest/gtest.h>

#include <vector>

#include "slice/mb_plan.h"

namespace quorvex::test {
namespace {

constexpr uint8_t F = kMbForward, B = kMbBackward, C = kMbPattern, Q = kMbQuant, I = kMbIntra;
using W = MacroblockWrite;

struct Case {
    const char* what;
    MacroblockFacts facts;
    W write;
    uint8_t flags;
    uint8_t pattern;
    bool zero_motion;
    int decoder_code;
};

TEST(MacroblockPlan, EachKindOfMacroblock) {
    const std::vector<Case> cases = {
        {"intra, scale in force: quantiser dropped", {1, I | Q, 0, 5, 5, false}, W::kCoded, I, 0, false, 5},
        {"intra, new scale", {2, I, 0, 7, 5, false}, W::kCoded, I | Q, 0, false, 7},
        {"D picture: never a quantiser", {4, I, 0, 7, 5, false}, W::kCoded, I, 0, false, 5},
        {"P, some blocks left", {2, F | C, 0b100001, 5, 5, false}, W::kCoded, F | C, 0b100001, false, 5},
        {"P, no motion, blocks left, new scale", {2, C | Q, 0b000100, 9, 5, false}, W::kCoded, C | Q, 0b000100, false, 9},
        {"P, forward, no blocks left", {2, F | C | Q, 0, 9, 5, false}, W::kNotCoded, F, 0, false, 5},
        {"P, no motion, no blocks, first of slice", {2, C, 0, 5, 5, false}, W::kNotCoded, F, 0, true, 5},
        {"P, no motion, no blocks, may skip", {2, C | Q, 0, 9, 5, true}, W::kSkipped, 0, 0, false, 5},
        {"P, not coded as read, may skip", {2, F, 0, 5, 5, true}, W::kSkipped, 0, 0, false, 5},
        {"B, interpolated, blocks left", {3, F | B | C, 0b010000, 5, 5, true}, W::kCoded, F | B | C, 0b010000, false, 5},
        {"B, backward, no blocks left", {3, B | C | Q, 0, 6, 5, false}, W::kNotCoded, B, 0, false, 5},
        {"B, forward, no blocks, may skip", {3, F | C, 0, 5, 5, true}, W::kSkipped, 0, 0, false, 5},
        {"pattern flag absent: kept ignored", {3, F | B, 0b111111, 5, 5, false}, W::kNotCoded, F | B, 0, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MacroblockPlan p = plan_macroblock(c.facts);
        EXPECT_EQ(p.write, c.write);
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(p.pattern, c.pattern);
        EXPECT_EQ(p.zero_motion, c.zero_motion);
        EXPECT_EQ(p.decoder_code, c.decoder_code);
    }
}

TEST(MacroblockPlan, EveryCombinationWritesValidSyntaxUnderTheRightScale) {
    for (int type = 1; type <= 4; ++type) {
        const MbTypeEncodeTable& table = *mb_type_encode_table(type);
        for (std::size_t flags = 0; flags < kMbTypeFlagCombinations; ++flags) {
            if (table[flags].len == 0) continue;  // not a type of this picture
            const auto read_flags = static_cast<uint8_t>(flags);
            const int patterns = (read_flags & C) != 0 ? 64 : 1;
            for (int read_pattern = (read_flags & C) != 0 ? 1 : 0; read_pattern < patterns; ++read_pattern) {
                for (int kept = 0; kept < 64; ++kept) {
                    if ((kept & ~read_pattern) != 0) continue;
                    for (bool skippable : {false, true}) {
                        for (int decoder : {3, 4}) {
                            SCOPED_TRACE(testing::Message() << "type " << type << " flags " << flags << " kept "
                                                            << kept << " decoder " << decoder);
                            const MacroblockFacts f{type, read_flags, static_cast<uint8_t>(kept), 4, decoder, skippable};
                            const MacroblockPlan p = plan_macroblock(f);
                            if (p.write == W::kSkipped) {
                                ASSERT_TRUE(skippable);
                                ASSERT_EQ(read_flags & I, 0);
                                ASSERT_EQ(p.decoder_code, decoder);
                                continue;
                            }
                            ASSERT_GT(p.type_code.len, 0) << "no code for flags " << int{p.flags};
                            ASSERT_EQ(p.type_code.bits, table[p.flags].bits);
                            ASSERT_EQ(p.flags & I, read_flags & I);
                            if ((p.flags & I) == 0) {
                                // The prediction is kept (or zero motion stands for none).
                                ASSERT_EQ(p.flags & (F | B), p.zero_motion ? F : (read_flags & (F | B)));
                                ASSERT_EQ(p.pattern, (read_flags & C) != 0 ? kept : 0);
                                ASSERT_EQ((p.flags & C) != 0, p.pattern != 0);
                                if (p.pattern != 0) {
                                    ASSERT_GT(p.pattern_code.len, 0);
                                }
                            }
                            const bool has_blocks = (p.flags & (I | C)) != 0;
                            if (has_blocks && type != 4) {
                                ASSERT_EQ(p.decoder_code, 4) << "blocks decoded under another scale";
                            }
                            if (!has_blocks || type == 4) {
                                ASSERT_EQ(p.flags & Q, 0);
                            }
                            if ((p.flags & Q) == 0) {
                                ASSERT_EQ(p.decoder_code, decoder);
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvex::test
