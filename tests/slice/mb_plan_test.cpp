// Macroblock plans: the syntax written for every macroblock kind once its
// blocks are chosen, and over every combination the properties a decoder
// relies on (every type written has a code in its picture's table, the
// quantiser in force is the one the blocks were chosen under).
#include <gtest/gtest.h>

#include <vector>

#include "slice/mb_plan.h"

namespace quorvex::test {
namespace {

// Short names for the flag bits, so that the table rows below read as unions of flags.
constexpr uint8_t F = kMbForward, B = kMbBackward, C = kMbPattern, Q = kMbQuant, I = kMbIntra;
using W = MacroblockWrite;

// One row: the facts given to plan_macroblock, then the plan expected. The facts are, in order,
// picture type, flags as read, pattern of the blocks kept, scale code those blocks were chosen
// under, scale code the decoder holds, and whether a skip is allowed.
struct Case {
    const char* what;
    MacroblockFacts facts;
    W write;
    uint8_t flags;
    uint8_t pattern;
    bool zero_motion;
    // The scale code the decoder holds after this macroblock. It moves only when a quantiser is
    // written: 7 against 5 gives 7 for an intra macroblock in a P picture, but stays 5 in a D
    // picture.
    int decoder_code;
};

TEST(MacroblockPlan, EachKindOfMacroblock) {
    // Without blocks, the pattern and quantiser flags both go, so a chosen scale of 9 leaves the
    // decoder at 5. A P macroblock with neither motion nor blocks would then have no flags, and
    // the P table has no code for that. If it cannot be skipped, it is written as forward with a
    // zero vector, which zero_motion reports.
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
            // With the pattern flag, the patterns read run from 1 to 63, as pattern 0 has no code.
            // Without it, the single pass uses pattern 0.
            const int patterns = (read_flags & C) != 0 ? 64 : 1;
            for (int read_pattern = (read_flags & C) != 0 ? 1 : 0; read_pattern < patterns; ++read_pattern) {
                for (int kept = 0; kept < 64; ++kept) {
                    // Blocks can be dropped but not added, so kept has to be a subset of the
                    // pattern read. For 0b000101 that leaves 0, 1, 4 and 5.
                    if ((kept & ~read_pattern) != 0) continue;
                    for (bool skippable : {false, true}) {
                        // The blocks are always chosen under code 4, so 3 needs a quantiser change
                        // and 4 does not.
                        for (int decoder : {3, 4}) {
                            SCOPED_TRACE(testing::Message() << "type " << type << " flags " << flags << " kept "
                                                            << kept << " decoder " << decoder);
                            const MacroblockFacts f{type, read_flags, static_cast<uint8_t>(kept), 4, decoder, skippable};
                            const MacroblockPlan p = plan_macroblock(f);
                            // A skip writes no type, pattern or scale, so the syntax checks
                            // further down do not apply to it.
                            if (p.write == W::kSkipped) {
                                ASSERT_TRUE(skippable);
                                ASSERT_EQ(read_flags & I, 0);
                                // With no quantiser written, the decoder's scale has to carry over
                                // unchanged.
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
                                // The pattern flag and a non-zero pattern have to come together,
                                // because the decoder reads a pattern only when the flag is set
                                // and pattern 0 has no code.
                                ASSERT_EQ((p.flags & C) != 0, p.pattern != 0);
                                if (p.pattern != 0) {
                                    ASSERT_GT(p.pattern_code.len, 0);
                                }
                            }
                            const bool has_blocks = (p.flags & (I | C)) != 0;
                            // D pictures are left out because their only type is plain intra,
                            // which cannot carry a quantiser.
                            if (has_blocks && type != 4) {
                                ASSERT_EQ(p.decoder_code, 4) << "blocks decoded under another scale";
                            }
                            if (!has_blocks || type == 4) {
                                ASSERT_EQ(p.flags & Q, 0);
                            }
                            // Together with the check on has_blocks this forces a quantiser where
                            // one is needed. With decoder at 3 and blocks kept outside a D
                            // picture, the code must end at 4, while a plan without Q must end at
                            // 3, so only a plan with Q passes both.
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

// A P no-motion macroblock at a slice end, with the forward predictors
// unknown: no zero vector can be written, so it keeps its cheapest block.
TEST(MacroblockPlan, NoMotionWithUnknownPredictorsKeepsItsFallbackBlock) {
    MacroblockFacts f{2, C | Q, 0, 9, 5, false};
    // With this left at its default, the same macroblock would be written as forward with zero
    // motion, like the first-of-slice row above.
    f.zero_vector_codable = false;
    // Takes the place of the empty kept pattern. Since a block is now written, the quantiser is
    // needed again and the decoder's code moves from 5 to 9.
    f.fallback = 0b000100;
    const MacroblockPlan p = plan_macroblock(f);
    EXPECT_EQ(p.write, W::kCoded);
    EXPECT_EQ(p.flags, C | Q);
    EXPECT_EQ(p.pattern, 0b000100);
    EXPECT_EQ(p.decoder_code, 9);
    EXPECT_EQ(p.type_code.bits, kMbTypePEncode[C | Q].bits);
    EXPECT_EQ(p.pattern_code.len, kCbp420Encode[0b000100].len);
}

// The meaning depends on the picture structure: in a field picture the value 2 stands for 16x8
// prediction, which is why a row below passes kFrame for that case.
constexpr uint8_t kFrame = 2, kField = 1, kDual = 3;

// Builds a P macroblock whose remaining facts keep their defaults. Without the forward flag no
// motion type applies, so it is set to 0 whatever the caller passes.
SkipFacts p_mb(uint8_t flags, uint8_t motion = kFrame, bool codes_zero = true) {
    SkipFacts f;
    f.picture_coding_type = 2;
    f.flags = flags;
    f.motion_type = (flags & F) != 0 ? motion : 0;
    f.codes_zero = codes_zero;
    return f;
}

// Builds a B macroblock that follows one predicted in the directions given by previous. The
// earlier vectors are marked repeatable, so a row can switch off one condition at a time.
SkipFacts b_mb(uint8_t flags, uint8_t previous, uint8_t motion = kFrame, bool codes_zero = true) {
    SkipFacts f;
    f.picture_coding_type = 3;
    f.flags = flags;
    f.motion_type = motion;
    f.codes_zero = codes_zero;
    f.before.previous_prediction = previous;
    f.before.previous_repeatable = true;
    return f;
}

// Takes the facts by value, so the change acts on a copy and a row can be built in one expression.
template <typename Change>
SkipFacts with(SkipFacts f, Change change) {
    change(f);
    return f;
}

TEST(SkipRules, WhenASkipDecodesAsTheMacroblock) {
    struct Rule {
        const char* what;
        SkipFacts facts;
        bool skip;
    };
    // A P skip decodes as zero forward motion, so a forward vector has to be zero: zero codes on
    // zero predictors. A B skip repeats the previous macroblock's directions and vectors, so both
    // have to match. The pattern flag does not prevent a true result, as these rules look at
    // prediction only; plan_macroblock deals with blocks that are left.
    const std::vector<Rule> rules = {
        {"P, no motion compensation", p_mb(C), true},
        {"P, no motion, first or last of the slice", with(p_mb(C), [](SkipFacts& f) { f.slice_end = true; }), false},
        {"P, forward frame motion, zero codes, zero predictors", p_mb(F | C), true},
        {"P, forward, a non-zero code", p_mb(F | C, kFrame, false), false},
        {"P, forward, zero codes on unknown predictors",
         with(p_mb(F | C), [](SkipFacts& f) { f.before.predictors_zero = false; }), false},
        {"P frame picture, field motion", p_mb(F | C, kField), false},
        {"P, dual prime", p_mb(F | C, kDual), false},
        {"P field picture, field motion from the own parity",
         with(p_mb(F | C, kField), [](SkipFacts& f) { f.field_picture = true; }), true},
        {"P field picture, from the other parity",
         with(p_mb(F | C, kField),
              [](SkipFacts& f) {
                  // The row before sets field_picture alone and allows the skip, so the parity is
                  // what turns this one down.
                  f.field_picture = true;
                  f.own_parity = false;
              }),
         false},
        {"P field picture, 16x8", with(p_mb(F | C, kFrame), [](SkipFacts& f) { f.field_picture = true; }), false},
        {"MPEG-1 P, forward, zero codes", with(p_mb(F | C, kFrame), [](SkipFacts& f) { f.mpeg1 = true; }), true},
        {"intra", p_mb(I), false},
        {"B, the previous directions, zero codes", b_mb(F | B | C, F | B), true},
        {"B, other directions", b_mb(B | C, F | B), false},
        {"B, a non-zero code", b_mb(F | C, F, kFrame, false), false},
        {"B, after an intra macroblock",
         with(b_mb(F | C, 0), [](SkipFacts& f) { f.before.previous_intra = true; }), false},
        {"B, the previous one's vectors not whole in the PMVs",
         with(b_mb(F | C, F), [](SkipFacts& f) { f.before.previous_repeatable = false; }), false},
        {"B frame picture, field motion", b_mb(F | C, F, kField), false},
        {"B field picture, field motion from the own parity",
         with(b_mb(F | C, F, kField), [](SkipFacts& f) { f.field_picture = true; }), true},
        {"B field picture, a field select of the other parity",
         with(b_mb(F | C, F, kField),
              [](SkipFacts& f) {
                  // As for P, the field select decides: the same macroblock with its own parity is
                  // allowed in the row above.
                  f.field_picture = true;
                  f.own_parity = false;
              }),
         false},
        {"B, last of the slice", with(b_mb(F | C, F), [](SkipFacts& f) { f.slice_end = true; }), false},
        {"MPEG-1 B, the previous direction", with(b_mb(B | C, B), [](SkipFacts& f) { f.mpeg1 = true; }), true},
        {"I picture", with(p_mb(C), [](SkipFacts& f) { f.picture_coding_type = 1; }), false},
    };
    for (const Rule& r : rules) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(skip_decodes_same(r.facts), r.skip);
    }
}

// The decoder's state through a sequence of macroblocks, as the skip rules
// see it.
TEST(SkipRules, PredictionStateFollowsTheResetsAndTheCodes) {
    // The default state has zero predictors, as at the start of a slice.
    const PredictionState start;
    // P: a non-zero code makes the predictors unknown; a macroblock without
    // forward motion, a skip, or intra without concealment vectors resets them.
    const PredictionState moved = after_decoded(start, p_mb(F | C, kFrame, false), false);
    EXPECT_FALSE(moved.predictors_zero);
    EXPECT_FALSE(after_decoded(moved, p_mb(F | C), false).predictors_zero) << "zero codes add nothing to unknown";
    // Zero codes keep known zero predictors at zero, so a run of such macroblocks stays skippable.
    EXPECT_TRUE(after_decoded(start, p_mb(F | C), false).predictors_zero);
    EXPECT_TRUE(after_decoded(moved, p_mb(C), false).predictors_zero);
    EXPECT_TRUE(after_skipped(moved, 2).predictors_zero);
    EXPECT_TRUE(after_decoded(moved, p_mb(I), false).predictors_zero);
    EXPECT_FALSE(after_decoded(moved, p_mb(I), true).predictors_zero) << "concealment vectors update the predictors";
    // Concealment vectors follow the rule for forward vectors: a non-zero code makes zero
    // predictors unknown, and zero codes leave them as they were.
    EXPECT_FALSE(after_decoded(start, p_mb(I, 0, false), true).predictors_zero);
    EXPECT_TRUE(after_decoded(start, p_mb(I), true).predictors_zero);
    // B: directions and shape carry over skips; intra blocks the next skip.
    const PredictionState fb = after_decoded(start, b_mb(F | B | C, 0), false);
    EXPECT_EQ(fb.previous_prediction, F | B);
    EXPECT_TRUE(fb.previous_repeatable);
    EXPECT_FALSE(fb.previous_intra);
    // Unlike a P skip, which resets the predictors, a B skip keeps directions and vectors, so
    // several skips can follow one another.
    const PredictionState skipped = after_skipped(fb, 3);
    EXPECT_EQ(skipped.previous_prediction, F | B);
    EXPECT_TRUE(skipped.previous_repeatable);
    // Field motion in a frame picture has two vectors per direction, which a skip with its single
    // frame vector cannot repeat.
    EXPECT_FALSE(after_decoded(start, b_mb(F | C, 0, kField), false).previous_repeatable);
    const PredictionState intra = after_decoded(fb, p_mb(I), false);
    EXPECT_TRUE(intra.previous_intra);
    // Feeds the tracked state into the skip rule. With the state set by b_mb itself, these facts
    // are the first B row above, which allows the skip; the intra macroblock in between is what
    // prevents it.
    EXPECT_FALSE(skip_decodes_same(with(b_mb(F | B | C, F | B), [&](SkipFacts& f) { f.before = intra; })));
}

}  // namespace
}  // namespace quorvex::test
