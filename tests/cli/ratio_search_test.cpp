// How the command judges an output of the rate-distortion mode against its
// target, and the ratios it tries when a run misses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "report.h"

namespace quorvex::cli {
namespace {

TEST(TargetSide, RatioHasThreePercentEitherWaySizeNothingAbove) {
    const struct {
        double got;
        bool size;
        TargetSide side;
    } cases[] = {
        {0.7, false, TargetSide::met},     {0.7209, false, TargetSide::met}, {0.7211, false, TargetSide::above},
        {0.6791, false, TargetSide::met},  {0.6789, false, TargetSide::below},
        {0.7, true, TargetSide::met},      {0.7001, true, TargetSide::above}, {0.6791, true, TargetSide::met},
        {0.6789, true, TargetSide::below},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.got << (c.size ? " size" : " ratio"));
        EXPECT_EQ(target_side(0.7, c.got, c.size), c.side);
    }
}

// The output of one pass against the ratio asked, measured (single thread,
// one pass) on two short streams with bursts of heavy noise: a 60-picture
// 1080p one, and 48 pictures at 176x144 with six noisy ones.
using Curve = std::vector<std::pair<double, double>>;
const Curve kHd = {{0, 0},         {0.3, 0.1919},  {0.4, 0.2353},  {0.5, 0.2744},  {0.6, 0.3386},  {0.7, 0.4112},
                   {0.8, 0.4997},  {0.85, 0.5552}, {0.9, 0.6403},  {0.94, 0.7134}, {0.95, 0.7043}, {0.96, 0.7591},
                   {0.97, 0.7416}, {0.98, 0.7565}, {0.99, 0.7834}, {0.995, 0.862}, {1, 1}};
const Curve kSmall = {{0, 0},         {0.3, 0.2884},  {0.4, 0.4369},  {0.5, 0.5434},  {0.6, 0.6257},
                      {0.7, 0.7115},  {0.8, 0.7675},  {0.85, 0.7928}, {0.9, 0.8181},  {0.94, 0.8379},
                      {0.95, 0.8422}, {0.96, 0.8664}, {0.97, 0.8578}, {0.98, 0.9211}, {0.99, 0.9947}, {1, 1}};

double output_at(const Curve& curve, double ratio) {
    for (std::size_t i = 1; i < curve.size(); ++i) {
        if (ratio <= curve[i].first) {
            const auto& [r0, g0] = curve[i - 1];
            const auto& [r1, g1] = curve[i];
            return g0 + (g1 - g0) * (ratio - r0) / (r1 - r0);
        }
    }
    return 1;
}

// Runs the search on a curve; the output kept and the runs taken.
std::pair<double, int> search_on(const Curve& curve, double target, bool size) {
    RatioSearch search(target, size);
    double ratio = target;
    double kept = 0;
    for (;;) {
        const double got = output_at(curve, ratio);
        if (search.record(ratio, got)) kept = got;
        const std::optional<double> next = search.next();
        if (!next) break;
        EXPECT_GE(*next, RatioSearch::kLeastRatio);
        EXPECT_LE(*next, 1.0);
        ratio = *next;
    }
    EXPECT_EQ(output_at(curve, search.best_ratio()), kept);
    return {kept, search.runs()};
}

// Where one pass misses by up to half the target, the re-passes land within
// tolerance, as ratio and as size, in at most three runs.
TEST(RatioSearch, LandsOnStreamsWhereOnePassMisses) {
    const struct {
        const char* name;
        const Curve* curve;
        std::vector<double> targets;
    } streams[] = {{"1080p", &kHd, {0.5, 0.6, 0.7}}, {"176x144", &kSmall, {0.4, 0.5, 0.6, 0.8}}};
    for (const auto& s : streams) {
        for (const double target : s.targets) {
            for (const bool size : {false, true}) {
                SCOPED_TRACE(testing::Message() << s.name << " " << target << (size ? " size" : " ratio"));
                ASSERT_NE(target_side(target, output_at(*s.curve, target), size), TargetSide::met) << "one pass must miss";
                const auto [kept, runs] = search_on(*s.curve, target, size);
                EXPECT_EQ(target_side(target, kept, size), TargetSide::met) << kept;
                EXPECT_LE(runs, RatioSearch::kMaxRuns);
                EXPECT_GT(runs, 1);
            }
        }
    }
    // A run that meets its target is the only one.
    EXPECT_EQ(search_on(kSmall, 0.7, false), std::make_pair(output_at(kSmall, 0.7), 1));
}

TEST(RatioSearch, KeepsTheBestRun) {
    // A size: a run that fits beats a nearer one above.
    RatioSearch size(0.5, true);
    EXPECT_TRUE(size.record(0.5, 0.505));
    EXPECT_TRUE(size.record(0.45, 0.47));
    EXPECT_EQ(size.best_ratio(), 0.45);
    EXPECT_FALSE(size.record(0.4, 0.44));
    EXPECT_EQ(size.best_ratio(), 0.45);
    EXPECT_EQ(size.next(), std::nullopt) << "three runs at most";
    // A ratio: the nearest, on either side; one that meets ends the search.
    RatioSearch ratio(0.5, false);
    EXPECT_TRUE(ratio.record(0.5, 0.53));
    EXPECT_FALSE(ratio.record(0.45, 0.46));
    EXPECT_EQ(ratio.best_ratio(), 0.5);
    ASSERT_TRUE(ratio.next());
    EXPECT_GT(*ratio.next(), 0.45);
    EXPECT_LT(*ratio.next(), 0.5);
    EXPECT_TRUE(ratio.record(*ratio.next(), 0.5));
    EXPECT_EQ(ratio.next(), std::nullopt);
}

TEST(RatioSearch, StaysWithinItsBoundsAndBracket) {
    // At the least ratio a further run would repeat it.
    RatioSearch least(0.01, false);
    least.record(RatioSearch::kLeastRatio, 0.05);
    EXPECT_EQ(least.next(), std::nullopt);
    // Below the target at 1 (a target above what the stream gives back):
    // nothing higher to try.
    RatioSearch whole(1.0, false);
    whole.record(1.0, 0.9);
    EXPECT_EQ(whole.next(), std::nullopt);
    // Runs whose outputs do not order as their ratios: the next stays
    // between the nearest runs on either side of the aim.
    RatioSearch uneven(0.9, false);
    uneven.record(0.9, 0.8);
    uneven.record(0.95, 0.78);
    const std::optional<double> next = uneven.next();
    ASSERT_TRUE(next);
    EXPECT_GT(*next, 0.95);
    EXPECT_LT(*next, 1.0);
}

}  // namespace
}  // namespace quorvex::cli
