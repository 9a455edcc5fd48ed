// Rate control on synthetic streams: pictures whose output bits follow a
// ratio-versus-lambda curve unknown to the controller (its own exponent,
// scene changes, noise, a floor below which nothing more can be given).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "stream/rate_control.h"

namespace quorvex::test {
namespace {

struct Model {
    const char* name;
    double exponent;         // ratio falls as lambda^-exponent
    double scale;            // lambda at which a picture of unit complexity keeps about half
    double scene_spread;     // complexities of scenes range over 1 / spread .. spread
    int scene_length;        // pictures per scene
    double floor;            // least ratio any picture can reach
    bool known_size;         // the controller is told the input's size
};

struct Outcome {
    double ratio = 0;
    bool unreachable = false;
    std::vector<double> i_lambdas;  // base lambda at each I picture
    std::vector<double> lambdas;    // base lambda at each picture
};

// 1,500 pictures (a minute at 25 pictures a second) in GOPs IBBPBBPBBPBB.
// With intra_prefix, the stream opens with that many I pictures (of a P
// picture's size) before its GOPs.
Outcome simulate(const Model& m, double target, uint32_t seed, double drift = RateControlSettings{}.drift,
                 int intra_prefix = 0) {
    constexpr int kPictures = 1500;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    struct Picture {
        int type;
        uint64_t bits;
        double complexity;
    };
    std::vector<Picture> pictures;
    uint64_t total = 0;
    double complexity = 1;
    for (int i = 0; i < kPictures; ++i) {
        if (i % m.scene_length == 0) complexity = std::pow(m.scene_spread, 2 * u(rng) - 1);
        const int in_gop = (i - intra_prefix) % 12;
        const int type = i < intra_prefix || in_gop == 0 ? 1 : in_gop % 3 == 0 ? 2 : 3;
        const double size = i < intra_prefix ? 150e3 : type == 1 ? 400e3 : type == 2 ? 150e3 : 60e3;
        const auto bits = static_cast<uint64_t>(size * complexity * (0.8 + 0.4 * u(rng)));
        pictures.push_back({type, bits, complexity});
        total += bits;
    }

    RateControlSettings settings;
    settings.ratio = target;
    settings.drift = drift;
    settings.input_bytes = m.known_size ? total / 8 : 0;
    RateController rc(settings);
    Outcome out;
    uint64_t in_bits = 0, out_bits = 0;
    for (const Picture& p : pictures) {
        rc.start_picture(p.type);
        const double lambda = rc.lambda(p.type);
        if (p.type == 1) out.i_lambdas.push_back(rc.base_lambda());
        out.lambdas.push_back(rc.base_lambda());
        // Complex pictures hold more that is worth keeping at a given lambda.
        const double x = lambda / (m.scale * p.complexity);
        const double r = std::max(m.floor, 1.0 / (1.0 + std::pow(x, m.exponent)));
        const auto bits_out = static_cast<uint64_t>(static_cast<double>(p.bits) * r * (0.97 + 0.06 * u(rng)));
        rc.picture_done(p.type, p.bits, bits_out);
        in_bits += p.bits;
        out_bits += bits_out;
    }
    EXPECT_EQ(rc.bits_in(), in_bits);
    EXPECT_EQ(rc.bits_out(), out_bits);
    out.ratio = static_cast<double>(out_bits) / static_cast<double>(in_bits);
    out.unreachable = rc.target_unreachable();
    return out;
}

const std::vector<Model>& models() {
    static const std::vector<Model> list = {
        {"steady, pipe", 0.7, 2000, 1.0, 1500, 0.05, false},
        {"scene changes, pipe", 0.5, 500, 3.0, 150, 0.05, false},
        {"steep curve, known size", 1.5, 50000, 2.0, 300, 0.05, true},
        {"flat curve, pipe", 0.3, 1000, 2.0, 75, 0.02, false},
        {"far from the first lambda, known size", 0.8, 5e6, 1.5, 200, 0.05, true},
    };
    return list;
}

TEST(RateControl, OutputLandsOnTheTarget) {
    for (const Model& m : models()) {
        for (double target : {0.95, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4}) {
            const Outcome o = simulate(m, target, 11);
            EXPECT_NEAR(o.ratio / target, 1.0, 0.01) << m.name << ", target " << target;
            EXPECT_FALSE(o.unreachable) << m.name << ", target " << target;
        }
    }
}

TEST(RateControl, SmallerTargetNeverGivesLargerOutput) {
    for (const Model& m : models()) {
        double last = 2;
        for (int percent = 98; percent >= 30; percent -= 4) {
            const Outcome o = simulate(m, percent / 100.0, 12);
            EXPECT_LT(o.ratio, last) << m.name << ", target " << percent << "%";
            last = o.ratio;
        }
    }
}

// Lambda of a steady stream settles: after the first tenth, no I picture's
// lambda strays more than a quarter from the median (under half a dB where
// distortion grows with the square root of lambda), so no GOP is visibly
// worse; an oscillating controller swings by factors.
TEST(RateControl, LambdaStaysEvenOnSteadyContent) {
    const Model steady = models()[0];
    for (double target : {0.9, 0.6}) {
        Outcome o = simulate(steady, target, 13);
        std::vector<double> later(o.i_lambdas.begin() + static_cast<long>(o.i_lambdas.size() / 10), o.i_lambdas.end());
        std::vector<double> sorted = later;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        for (double l : later) EXPECT_NEAR(l / median, 1.0, 0.25) << "target " << target;
    }
}

// The first GOP is not made to pay for its I picture: at the stream's start
// the I picture is most of the input seen, but not of the input to come, and
// the first P and B pictures' lambda stays near where it settles.
TEST(RateControl, FirstGopIsNotSqueezedForItsIPicture) {
    Model m = models()[0];
    m.scale = 200;  // the first lambda is about right, so that only the start is tried
    for (double target : {0.7, 0.5}) {
        const Outcome o = simulate(m, target, 16);
        std::vector<double> later(o.lambdas.begin() + 240, o.lambdas.end());
        std::sort(later.begin(), later.end());
        const double median = later[later.size() / 2];
        for (int i = 1; i < 12; ++i) EXPECT_LT(o.lambdas[i], 1.5 * median) << "picture " << i << ", target " << target;
    }
}

TEST(RateControl, TargetBelowWhatCanBeGivenComesAsCloseAsItCan) {
    Model m = models()[1];
    m.floor = 0.3;
    const Outcome o = simulate(m, 0.2, 14);
    EXPECT_TRUE(o.unreachable);
    EXPECT_LT(o.ratio, 0.3 * 1.03 * 1.02) << "every picture should sit at (about) its floor";
}

TEST(RateControl, LambdaPerPictureTypeFollowsTheFactors) {
    RateControlSettings s;
    s.ratio = 0.7;
    s.p_factor = 2;
    s.b_factor = 8;
    s.drift = 0;
    RateController rc(s);
    rc.start_picture(1);
    rc.picture_done(1, 1000000, 600000);
    EXPECT_DOUBLE_EQ(rc.lambda(2) / rc.lambda(1), 2.0);
    EXPECT_DOUBLE_EQ(rc.lambda(3) / rc.lambda(1), 8.0);
    EXPECT_DOUBLE_EQ(rc.lambda(4), rc.lambda(1)) << "D pictures go as I pictures";
}

// Lambda of each picture of `coded` (picture types in coded order, "IPB"),
// divided by its type's factor times the base lambda: what the picture's
// place in its GOP makes of it. No picture is recorded, so the base stays.
std::vector<double> place_weights(const std::string& coded, double drift) {
    RateControlSettings s;
    s.ratio = 0.6;
    s.drift = drift;
    RateController rc(s);
    std::vector<double> weights;
    for (char c : coded) {
        const int type = c == 'I' ? 1 : c == 'P' ? 2 : c == 'B' ? 3 : 4;
        rc.start_picture(type);
        const double factor = type == 2 ? s.p_factor : type == 3 ? s.b_factor : 1.0;
        weights.push_back(rc.lambda(type) / (factor * rc.base_lambda()));
    }
    return weights;
}

// A reference picture keeps more the more pictures of its GOP are predicted
// from it: in coded order the I picture, then each P picture in turn, with
// the GOP's length taken from the last GOP seen. B pictures pass nothing on.
TEST(RateControl, ReferencePicturesKeepMoreTheMorePicturesInheritTheirError) {
    const std::string gop = "IBBPBBPBBPBB";  // coded order of an open GOP of 12
    const std::vector<double> w = place_weights(gop + gop + gop, 0.1);
    for (std::size_t g = 0; g < 3; ++g) {
        double last = 0;
        for (std::size_t i = 0; i < gop.size(); ++i) {
            const double v = w[g * gop.size() + i];
            if (gop[i] == 'B') {
                EXPECT_DOUBLE_EQ(v, 1.0) << "B picture " << i << " of GOP " << g;
                continue;
            }
            EXPECT_GT(v, last) << "reference " << i << " of GOP " << g;
            EXPECT_LT(v, 1.0) << "reference " << i << " of GOP " << g;
            last = v;
        }
    }
    // The I picture of a GOP of 15 pictures has more descendants than one of
    // 12 once a GOP of 15 has been seen; the first I knows no GOP yet.
    const std::string long_gop = "IPPPPPPPPPPPPPP";
    const std::vector<double> w15 = place_weights(long_gop + long_gop, 0.1);
    EXPECT_DOUBLE_EQ(w15[0], w[0]);
    EXPECT_LT(w15[15], w[12]);
}

TEST(RateControl, IntraOnlyStreamsAndNoDriftGiveEveryPictureItsFactor) {
    // The first I picture knows no GOP yet; from the second on, each GOP is
    // one picture long.
    const std::vector<double> intra = place_weights("IIIIIIIIDDDD", 0.1);
    for (std::size_t i = 1; i < intra.size(); ++i) EXPECT_DOUBLE_EQ(intra[i], 1.0) << "nothing is predicted";
    for (double w : place_weights("IBBPBBPBBPBBIBBPBBPBBPBB", 0)) EXPECT_DOUBLE_EQ(w, 1.0) << "drift 0";
}

// The controller's model counts each type's lambdas as lowered for their
// places, so the size still lands on the target with any drift weight.
TEST(RateControl, SizeLandsOnTheTargetWhateverTheDriftWeight) {
    const Model m = models()[1];
    for (double target : {0.8, 0.5}) {
        for (double drift : {0.0, 0.1, 0.5}) {
            const Outcome o = simulate(m, target, 15, drift);
            EXPECT_NEAR(o.ratio / target, 1.0, 0.01) << "target " << target << ", drift " << drift;
        }
    }
}

// An intra-only stream of alike pictures, fed back as the engine does: every
// picture ended before the next one starts for the first 24 pictures, then
// those that ended 4 picture headers before. Returns each picture's ratio.
std::vector<double> simulate_intra(double exponent, double scale, double target, int pictures) {
    constexpr int kImmediate = 24;
    constexpr int kDelay = 4;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    RateControlSettings settings;
    settings.ratio = target;
    RateController rc(settings);
    struct Done {
        uint64_t in, out;
        double lambda;
    };
    std::vector<Done> done;
    std::size_t applied = 0;
    std::vector<double> ratios;
    for (int i = 0; i < pictures; ++i) {
        rc.start_picture(1);
        const std::size_t known = i < kImmediate ? done.size() : static_cast<std::size_t>(std::max(0, i - kDelay));
        for (; applied < known; ++applied) rc.picture_done(1, done[applied].in, done[applied].out, done[applied].lambda);
        const double lambda = rc.lambda(1);
        const double r = 1.0 / (1.0 + std::pow(lambda / scale, exponent)) * (0.99 + 0.02 * u(rng));
        const auto in = static_cast<uint64_t>(2e6 * (0.98 + 0.04 * u(rng)));
        done.push_back({in, static_cast<uint64_t>(static_cast<double>(in) * r), lambda});
        ratios.push_back(r);
    }
    return ratios;
}

// Its pictures land near the target from the eighth on, on curves steeper
// and flatter than the model's and far from the first guess, and stay there
// without swinging from one side of the target to the other.
TEST(RateControl, IntraOnlyPicturesLandNearTheTargetFromTheStart) {
    struct Curve {
        double exponent, scale;
    };
    for (const Curve c : {Curve{2.5, 6}, Curve{0.5, 20}, Curve{1, 300}, Curve{1.5, 0.5}}) {
        for (double target : {0.9, 0.7, 0.5}) {
            const std::vector<double> r = simulate_intra(c.exponent, c.scale, target, 60);
            const std::string what =
                "exponent " + std::to_string(c.exponent) + ", scale " + std::to_string(c.scale) + ", target " +
                std::to_string(target);
            for (std::size_t i = 8; i < r.size(); ++i) EXPECT_NEAR(r[i] / target, 1.0, 0.04) << what << ", picture " << i;
            int swings = 0;
            for (std::size_t i = 9; i < r.size(); ++i) {
                swings += (r[i] - target) * (r[i - 1] - target) < 0 && std::abs(r[i] - r[i - 1]) > 0.02 * target;
            }
            EXPECT_LE(swings, 3) << what;
        }
    }
}

// A stream that opens as intra-only and then has GOPs: its I pictures go
// back to the common model, and the size still lands, with lambda even on
// steady content.
TEST(RateControl, StreamOpeningWithIntraPicturesStillLands) {
    for (const Model& m : {models()[0], models()[2]}) {
        for (double target : {0.8, 0.5}) {
            const Outcome o = simulate(m, target, 18, RateControlSettings{}.drift, 30);
            EXPECT_NEAR(o.ratio / target, 1.0, 0.01) << m.name << ", target " << target;
            if (m.scene_spread != 1.0) continue;
            std::vector<double> later(o.i_lambdas.end() - 60, o.i_lambdas.end());
            std::vector<double> sorted = later;
            std::sort(sorted.begin(), sorted.end());
            for (double l : later) EXPECT_NEAR(l / sorted[sorted.size() / 2], 1.0, 0.25) << m.name << ", target " << target;
        }
    }
}

TEST(RateControl, IntraOnlySmallerTargetNeverGivesLargerOutput) {
    for (const double exponent : {0.5, 2.5}) {
        double last = 2;
        for (int percent = 98; percent >= 30; percent -= 4) {
            const std::vector<double> r = simulate_intra(exponent, 6, percent / 100.0, 40);
            double sum = 0;
            for (double x : r) sum += x;
            EXPECT_LT(sum / static_cast<double>(r.size()), last) << "exponent " << exponent << ", " << percent << "%";
            last = sum / static_cast<double>(r.size());
        }
    }
}

TEST(RateControl, TargetsAboveTheInputOrNotPositiveAreRefused) {
    for (double r : {0.0, -0.5, 1.0001, 2.0, std::nan(""), HUGE_VAL}) EXPECT_FALSE(RateController::valid_ratio(r)) << r;
    for (double r : {1e-6, 0.5, 1.0}) EXPECT_TRUE(RateController::valid_ratio(r)) << r;
    EXPECT_DOUBLE_EQ(RateController::ratio_for_size(700, 1000), 0.7);
    EXPECT_DOUBLE_EQ(RateController::ratio_for_size(1000, 1000), 1.0);
    EXPECT_LT(RateController::ratio_for_size(1001, 1000), 0);
    EXPECT_LT(RateController::ratio_for_size(0, 1000), 0);
    EXPECT_LT(RateController::ratio_for_size(10, 0), 0);
}

}  // namespace
}  // namespace quorvex::test
