// Rate-distortion level choice against an exhaustive search: on small random
// blocks of every kind the exact programme (rd_levels_reference.h) costs
// exactly the least cost over all allowed choices, and the chooser, which
// follows one parity of the reconstructed sum per state, at most what
// mismatch control can move at coefficient 63 more (nothing in MPEG-1), as
// counted by a separate evaluator written from the standard's inverse
// quantisation and code lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "syntax/coef_tables.h"
#include "block/rd_levels.h"
#include "block/rd_levels_reference.h"
#include "support/test_seed.h"
#include "syntax/scan_tables.h"

namespace quorvex::test {
namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// One coefficient's inverse quantisation as the standards write it, before
// mismatch control.
int coefficient(const RdBlockSetup& s, int i, int level) {
    if (s.intra && i == 0) return s.intra_dc;
    if (level == 0) return 0;
    int v = 0;
    const int w = s.weight[i];
    if (s.mpeg1) {
        const int code = s.quantiser_scale / 2;  // quantizer_scale of ISO/IEC 11172-2
        v = s.intra ? (2 * level * code * w) / 16 : ((2 * level + sign(level)) * code * w) / 16;
        if ((v & 1) == 0) v -= sign(v);
    } else {
        const int kk = s.intra ? 0 : sign(level);
        v = ((2 * level + kk) * w * s.quantiser_scale) / 32;
    }
    return std::clamp(v, -2048, 2047);
}

// Inverse quantisation of a coded block, raster and scan order being the
// same here (both scans end at coefficient 63).
std::vector<int> reconstruct(const RdBlockSetup& s, const int16_t* levels) {
    std::vector<int> f(64, 0);
    int sum = 0;
    for (int i = 0; i < 64; ++i) {
        f[static_cast<std::size_t>(i)] = coefficient(s, i, levels[i]);
        sum += f[static_cast<std::size_t>(i)];
    }
    if (!s.mpeg1 && sum % 2 == 0) f[63] += (f[63] % 2 != 0) ? -1 : 1;
    return f;
}

// The most mismatch control can move the cost of coefficient 63 between the
// two parities of the sum, over the magnitudes allowed there: what the
// chooser may miss the least cost by.
int64_t mismatch_allowance(const RdBlockSetup& s, const int16_t* in) {
    if (s.mpeg1) return 0;
    const int target = reconstruct(s, in)[63];
    const int m = std::abs(int{in[63]});
    int64_t most = 0;
    for (int c = 0; c <= kRdCandidates; ++c) {
        const int magnitude = c == kRdCandidates ? 0 : m - c;
        if (magnitude < 0) continue;
        const int v = coefficient(s, 63, in[63] < 0 ? -magnitude : magnitude);
        const int toggled = (v & 1) != 0 ? v - 1 : v + 1;
        const int64_t a = int64_t{toggled - target} * (toggled - target) - int64_t{v - target} * (v - target);
        most = std::max(most, a < 0 ? -a : a);
    }
    return kRdLambdaOne * most;
}

// Bits of one (run, level) code, looked up in the code-word list.
int code_bits(const RdBlockSetup& s, bool first, int run, int level) {
    const int m = std::abs(level);
    if (first && run == 0 && m == 1) return 2;
    const bool b15 = s.intra && s.intra_vlc_b15 && !s.mpeg1;
    auto find = [&](const auto& list) {
        for (const vlc::Code& c : list) {
            if (c.value == run && c.extra == m) return static_cast<int>(vlc::code_length(c.bits)) + 1;
        }
        return 0;
    };
    const int table = b15 ? find(kB15Codes) : find(kB14Codes);
    if (table != 0) return table;
    if (!s.mpeg1) return 6 + 6 + 12;
    return m <= 127 ? 6 + 6 + 8 : 6 + 6 + 16;
}

struct Evaluation {
    int64_t distortion = 0;
    int bits = 0;
    int64_t cost(const RdBlockSetup& s) const { return kRdLambdaOne * distortion + s.lambda * bits; }
};

// A coded block: levels from the first AC position through end of block.
Evaluation evaluate(const RdBlockSetup& s, const int16_t* in, const int16_t* levels) {
    Evaluation e;
    const std::vector<int> ref = reconstruct(s, in);
    const std::vector<int> now = reconstruct(s, levels);
    for (int i = 0; i < 64; ++i) {
        const int64_t d = now[static_cast<std::size_t>(i)] - ref[static_cast<std::size_t>(i)];
        e.distortion += d * d;
    }
    int run = 0;
    bool first = !s.intra;
    for (int i = s.intra ? 1 : 0; i < 64; ++i) {
        if (levels[i] == 0) {
            ++run;
            continue;
        }
        e.bits += code_bits(s, first, run, levels[i]);
        first = false;
        run = 0;
    }
    e.bits += (s.intra && s.intra_vlc_b15 && !s.mpeg1) ? 4 : 2;
    return e;
}

// The cost of leaving a non-intra block out: every coefficient becomes 0.
int64_t empty_cost(const RdBlockSetup& s, const int16_t* in) {
    int64_t d = 0;
    for (int v : reconstruct(s, in)) d += int64_t{v} * v;
    return kRdLambdaOne * d;
}

struct Brute {
    int64_t best = std::numeric_limits<int64_t>::max();
};

// Every choice of magnitudes from `choices` (per position read) with the sign read.
void search(const RdBlockSetup& s, const int16_t* in, const std::vector<int>& positions,
            const std::vector<std::vector<int>>& choices, std::size_t at, int16_t* levels, Brute& brute) {
    if (at == positions.size()) {
        bool any = false;
        for (int i = s.intra ? 1 : 0; i < 64; ++i) any = any || levels[i] != 0;
        if (!s.intra && !any) return;  // a coded non-intra block keeps a level
        brute.best = std::min(brute.best, evaluate(s, in, levels).cost(s));
        return;
    }
    const int pos = positions[at];
    for (int m : choices[at]) {
        levels[pos] = static_cast<int16_t>(in[pos] < 0 ? -m : m);
        search(s, in, positions, choices, at + 1, levels, brute);
    }
    levels[pos] = 0;
}

struct Block {
    RdBlockSetup setup;
    std::array<uint8_t, 64> weight{};
    std::array<int16_t, 64> in{};
    Block() = default;
    Block(const Block& o) : setup(o.setup), weight(o.weight), in(o.in) { setup.weight = weight.data(); }
    Block& operator=(const Block&) = delete;
};

// A random block of a random kind. `level` draws one magnitude.
template <typename Level>
Block random_block(std::mt19937& rng, int max_coefficients, Level level) {
    Block b;
    const int kind = static_cast<int>(rng() % 5);  // intra B-14, intra B-15, non-intra, MPEG-1 intra, MPEG-1 non-intra
    b.setup.intra = kind == 0 || kind == 1 || kind == 3;
    b.setup.intra_vlc_b15 = kind == 1;
    b.setup.mpeg1 = kind >= 3;
    const bool non_linear = !b.setup.mpeg1 && rng() % 2 == 0;
    const int code = 1 + static_cast<int>(rng() % 31);
    b.setup.quantiser_scale = non_linear ? static_cast<int>(std::array<int, 32>{
        0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88,
        96, 104, 112}[static_cast<std::size_t>(code)]) : 2 * code;
    const int matrix = static_cast<int>(rng() % 3);
    for (int i = 0; i < 64; ++i) {
        b.weight[static_cast<std::size_t>(i)] =
            matrix == 0 ? 16 : matrix == 1 ? kDefaultIntraMatrix[static_cast<std::size_t>(i)]
                                           : static_cast<uint8_t>(1 + rng() % 255);
    }
    b.setup.weight = b.weight.data();
    b.setup.intra_dc = b.setup.intra ? static_cast<int>(rng() % 2048) : 0;
    if (b.setup.intra) b.in[0] = static_cast<int16_t>(rng() % 256);
    const int first = b.setup.intra ? 1 : 0;
    const int count = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_coefficients));
    for (int c = 0; c < count; ++c) {
        // Positions near 63 often, so that mismatch control and long runs take part.
        const int pos = rng() % 3 == 0 ? 63 - static_cast<int>(rng() % 3)
                                       : first + static_cast<int>(rng() % static_cast<unsigned>(64 - first));
        const int m = level(rng);
        b.in[static_cast<std::size_t>(pos)] = static_cast<int16_t>(rng() % 2 ? -m : m);
    }
    // Lambdas from nothing to far more than any coefficient is worth.
    b.setup.lambda = rng() % 8 == 0 ? 0 : int64_t{1} << (rng() % 28);
    return b;
}

std::vector<int> read_positions(const Block& b) {
    std::vector<int> positions;
    for (int i = b.setup.intra ? 1 : 0; i < 64; ++i) {
        if (b.in[static_cast<std::size_t>(i)] != 0) positions.push_back(i);
    }
    return positions;
}

// Checks a chooser's result on b.in: valid levels (the sign read, at most the
// magnitude read, the DC copied) and figures that are those of its levels.
void expect_consistent(const Block& b, const std::array<int16_t, 64>& out, const RdResult& r) {
    if (b.setup.intra) {
        ASSERT_EQ(out[0], b.in[0]) << "the DC is copied";
    }
    int coded = 0;
    for (int i = b.setup.intra ? 1 : 0; i < 64; ++i) {
        const int v = out[static_cast<std::size_t>(i)], w = b.in[static_cast<std::size_t>(i)];
        ASSERT_TRUE(v == 0 || (sign(v) == sign(w) && std::abs(v) <= std::abs(w))) << "position " << i;
        coded += v != 0;
    }
    if (!b.setup.intra) {
        EXPECT_EQ(r.empty_cost, empty_cost(b.setup, b.in.data()));
    }
    if (read_positions(b).empty() && !b.setup.intra) {
        EXPECT_TRUE(r.empty);
        return;
    }
    const Evaluation e = evaluate(b.setup, b.in.data(), out.data());
    EXPECT_EQ(r.cost, e.cost(b.setup)) << "reported cost is not the cost of the levels chosen";
    EXPECT_EQ(r.bits, e.bits);
    EXPECT_EQ(r.distortion, e.distortion);
    EXPECT_EQ(r.coded, coded);
    EXPECT_EQ(r.empty, !b.setup.intra && r.empty_cost <= r.cost);
}

// Checks the exact programme and the chooser against the exhaustive search
// over `choices`: the programme finds the least cost, the chooser at most
// mismatch_allowance() more.
void expect_optimal(const Block& b, const std::vector<std::vector<int>>& choices) {
    const std::vector<int> positions = read_positions(b);
    Brute brute;
    std::array<int16_t, 64> levels{};
    if (b.setup.intra) levels[0] = b.in[0];
    search(b.setup, b.in.data(), positions, choices, 0, levels.data(), brute);

    std::array<int16_t, 64> exact{};
    const RdResult want = choose_levels_exact(b.setup, b.in.data(), exact.data());
    {
        SCOPED_TRACE("exact programme");
        expect_consistent(b, exact, want);
    }
    std::array<int16_t, 64> out{};
    const RdResult r = choose_levels(b.setup, b.in.data(), out.data());
    {
        SCOPED_TRACE("chooser");
        expect_consistent(b, out, r);
    }
    if (positions.empty() && !b.setup.intra) return;
    EXPECT_EQ(want.cost, brute.best);
    EXPECT_GE(r.cost, brute.best);
    EXPECT_LE(r.cost, brute.best + mismatch_allowance(b.setup, b.in.data()));
    if (b.setup.mpeg1) {
        EXPECT_TRUE(exact == out) << "without mismatch control the chooser is the exact programme";
    }
}

TEST(RdLevels, SmallLevelsMatchTheSearchOverEveryAllowedChoice) {
    const TestSeed seed(20261225);
    std::mt19937 rng(seed);
    for (int round = 0; round < 3000; ++round) {
        // Magnitudes up to kRdCandidates: every smaller magnitude is a candidate.
        const Block b = random_block(rng, 7, [](std::mt19937& g) { return 1 + static_cast<int>(g() % kRdCandidates); });
        std::vector<std::vector<int>> choices;
        for (int pos : read_positions(b)) {
            std::vector<int> all;
            for (int m = 0; m <= std::abs(int{b.in[static_cast<std::size_t>(pos)]}); ++m) all.push_back(m);
            choices.push_back(all);
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        expect_optimal(b, choices);
        if (HasFatalFailure() || HasFailure()) return;
    }
}

TEST(RdLevels, LargeLevelsEscapesAndSaturationMatchTheSearchOverTheCandidates) {
    const TestSeed seed(20261226);
    std::mt19937 rng(seed);
    // Around the table's last level, MPEG-1's short escape limit and the
    // escape's range, where saturation bites.
    const std::vector<int> magnitudes = {1, 2, 4, 5, 39, 40, 41, 42, 126, 127, 128, 129, 255, 300, 2046, 2047};
    for (int round = 0; round < 2000; ++round) {
        Block b = random_block(rng, 6, [&](std::mt19937& g) { return magnitudes[g() % magnitudes.size()]; });
        const int max_level = b.setup.mpeg1 ? 255 : 2047;
        for (auto& v : b.in) v = static_cast<int16_t>(std::clamp<int>(v, -max_level, max_level));
        std::vector<std::vector<int>> choices;
        for (int pos : read_positions(b)) {
            const int m = std::abs(int{b.in[static_cast<std::size_t>(pos)]});
            std::vector<int> set = {0};
            for (int c = 0; c < kRdCandidates && m - c >= 1; ++c) set.push_back(m - c);
            choices.push_back(set);
        }
        SCOPED_TRACE(testing::Message() << "round " << round);
        expect_optimal(b, choices);
        if (HasFatalFailure() || HasFailure()) return;
    }
}

TEST(RdLevels, NoLambdaKeepsTheReconstructionAndHugeLambdaDropsEverything) {
    const TestSeed seed(20261227);
    std::mt19937 rng(seed);
    for (int round = 0; round < 500; ++round) {
        Block b = random_block(rng, 20, [](std::mt19937& g) { return 1 + static_cast<int>(g() % 60); });
        std::array<int16_t, 64> out{};
        b.setup.lambda = 0;
        EXPECT_EQ(choose_levels(b.setup, b.in.data(), out.data()).distortion, 0);
        b.setup.lambda = int64_t{1} << 40;
        const RdResult r = choose_levels(b.setup, b.in.data(), out.data());
        if (b.setup.intra) {
            EXPECT_EQ(r.coded, 0);
            EXPECT_EQ(r.bits, b.setup.intra_vlc_b15 && !b.setup.mpeg1 ? 4 : 2);
        } else {
            EXPECT_TRUE(r.empty);
            EXPECT_EQ(r.coded, 1) << "the best coded choice still keeps one level";
        }
    }
}

// Bits never grow with lambda, and distortion never shrinks.
TEST(RdLevels, BitsFallAndDistortionRisesWithLambda) {
    const TestSeed seed(20261228);
    std::mt19937 rng(seed);
    for (int round = 0; round < 500; ++round) {
        Block b = random_block(rng, 30, [](std::mt19937& g) { return 1 + static_cast<int>(g() % 50); });
        int last_bits = std::numeric_limits<int>::max();
        int64_t last_distortion = -1;
        for (int shift = 0; shift < 30; ++shift) {
            b.setup.lambda = int64_t{1} << shift;
            std::array<int16_t, 64> out{};
            const RdResult r = choose_levels(b.setup, b.in.data(), out.data());
            EXPECT_LE(r.bits, last_bits) << "lambda " << b.setup.lambda;
            EXPECT_GE(r.distortion, last_distortion) << "lambda " << b.setup.lambda;
            last_bits = r.bits;
            last_distortion = r.distortion;
        }
    }
}

// The chooser's pruning rests on these: for every level a longer run never
// has a shorter code, and no code is shorter than 2 bits or longer than the
// long escape (24 bits in MPEG-2, 28 in MPEG-1).
TEST(RdLevels, CodeLengthsNeverFallAsTheRunGrows) {
    struct Table {
        const char* name;
        RdBlockSetup setup;
        bool first;
    };
    RdBlockSetup b14, b15, mpeg1;
    b14.intra = b15.intra = mpeg1.intra = true;
    b15.intra_vlc_b15 = true;
    mpeg1.mpeg1 = true;
    RdBlockSetup non_intra, non_intra_mpeg1;
    non_intra_mpeg1.mpeg1 = true;
    const Table tables[] = {{"B-14", b14, false},        {"B-15", b15, false},
                            {"MPEG-1", mpeg1, false},    {"B-14 first", non_intra, true},
                            {"MPEG-1 first", non_intra_mpeg1, true}};
    for (const Table& t : tables) {
        for (int m = 1; m <= 255; ++m) {
            int last = 0;
            for (int run = 0; run < 64; ++run) {
                const int bits = code_bits(t.setup, t.first, run, m);
                EXPECT_GE(bits, last) << t.name << " level " << m << " run " << run;
                EXPECT_GE(bits, 2);
                EXPECT_LE(bits, t.setup.mpeg1 ? 28 : 24);
                last = bits;
            }
        }
    }
}

// The first code of a non-intra block writes +-1 at position 0 in 2 bits,
// one less than any other code of it: the chooser must weigh that bit, and
// count it, whether the level at position 0 is read as 1 or lowered to 1.
TEST(RdLevels, ShortFirstCodeAtPositionZero) {
    const TestSeed seed(20261229);
    std::mt19937 rng(seed);
    for (const bool mpeg1 : {false, true}) {
        for (int m = 1; m <= kRdCandidates; ++m) {
            for (const int64_t lambda : {int64_t{0}, int64_t{16}, int64_t{256}, int64_t{4096}, int64_t{1} << 20}) {
                for (int round = 0; round < 40; ++round) {
                    Block b = random_block(rng, 3, [](std::mt19937& g) { return 1 + static_cast<int>(g() % 3); });
                    b.setup.intra = false;
                    b.setup.intra_vlc_b15 = false;
                    b.setup.mpeg1 = mpeg1;
                    if (mpeg1) b.setup.quantiser_scale = 2 * (1 + static_cast<int>(rng() % 31));
                    b.setup.intra_dc = 0;
                    b.setup.lambda = lambda;
                    b.in[0] = static_cast<int16_t>(rng() % 2 ? -m : m);
                    std::vector<std::vector<int>> choices;
                    for (int pos : read_positions(b)) {
                        std::vector<int> all;
                        for (int c = 0; c <= std::abs(int{b.in[static_cast<std::size_t>(pos)]}); ++c) all.push_back(c);
                        choices.push_back(all);
                    }
                    SCOPED_TRACE(testing::Message() << (mpeg1 ? "MPEG-1" : "MPEG-2") << " level " << m << " lambda "
                                                    << lambda << " round " << round);
                    expect_optimal(b, choices);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

TEST(RdLevels, BothScansEndAtTheMismatchCoefficient) {
    EXPECT_EQ(kZigzagScan[63], 63);
    EXPECT_EQ(kAlternateScan[63], 63);
}

// One non-intra +1 at position 63 (q 2, w 16) reconstructs to 3, an odd sum
// that mismatch control leaves alone. The best coded choice must keep it and
// pay for the run of 63 (an escape); leaving the block out is better once a
// bit costs more than 9 / 26 of a squared unit.
TEST(RdLevels, LoneLastCoefficientOfANonIntraBlock) {
    std::array<uint8_t, 64> w{};
    w.fill(16);
    std::array<int16_t, 64> in{};
    in[63] = 1;
    RdBlockSetup s;
    s.quantiser_scale = 2;
    s.weight = w.data();
    s.lambda = 0;
    std::array<int16_t, 64> out{};
    RdResult r = choose_levels(s, in.data(), out.data());
    EXPECT_EQ(out[63], 1);
    EXPECT_EQ(r.bits, 24 + 2);  // run 63 takes the escape
    EXPECT_EQ(r.distortion, 0);
    EXPECT_EQ(r.empty_cost, kRdLambdaOne * 9);
    EXPECT_FALSE(r.empty);
    s.lambda = kRdLambdaOne;
    r = choose_levels(s, in.data(), out.data());
    EXPECT_TRUE(r.empty);
}

// The programme itself, without the shortcuts choose_coded_levels() takes.
RdResult run_programme(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out) {
    if (s.mpeg1) {
        return s.intra ? detail::choose_levels_of<true, true>(s, in, out) : detail::choose_levels_of<true, false>(s, in, out);
    }
    return s.intra ? detail::choose_levels_of<false, true>(s, in, out) : detail::choose_levels_of<false, false>(s, in, out);
}

bool keeps_as_read(const RdBlockSetup& s, const RdCoefficients& in, int16_t* out, RdResult& r) {
    if (s.mpeg1) {
        return s.intra ? detail::keep_as_read<true, true>(s, in, out, r) : detail::keep_as_read<true, false>(s, in, out, r);
    }
    return s.intra ? detail::keep_as_read<false, true>(s, in, out, r) : detail::keep_as_read<false, false>(s, in, out, r);
}

// The shortcuts (levels kept as read, a block left out, the lower bound of a
// coded block's cost) against the exact programme on random blocks of every
// kind, over lambdas dense enough to land next to the bounds' thresholds:
// kept as read is the exact choice to the last field, left out and the bound
// hold for the exact least cost, and the chooser lands within the mismatch
// allowance of it.
TEST(RdLevels, ShortcutsGiveWhatTheProgrammeGives) {
    const TestSeed seed(20261229);
    std::mt19937 rng(seed);
    int kept_as_read = 0, left_out = 0;
    for (int round = 0; round < 1500; ++round) {
        Block b = random_block(rng, 1 + static_cast<int>(rng() % 24), [](std::mt19937& g) {
            return g() % 4 == 0 ? 1 + static_cast<int>(g() % 300) : 1 + static_cast<int>(g() % 4);
        });
        if (rng() % 2 == 0) b.in[63] = 0;  // coefficient 63 keeps the block from the shortcut
        uint8_t pos[64];
        int16_t level[64];
        RdCoefficients in{pos, level, 0};
        for (int i = b.setup.intra ? 1 : 0; i < 64; ++i) {
            if (b.in[static_cast<std::size_t>(i)] == 0) continue;
            pos[in.count] = static_cast<uint8_t>(i);
            level[in.count++] = b.in[static_cast<std::size_t>(i)];
        }
        // A sweep, and either side of where each shortcut starts or stops
        // being taken (both change once as lambda grows), where ties lie.
        std::vector<int64_t> lambdas;
        for (double lambda = 1; lambda < 1e7; lambda *= 1.3) lambdas.push_back(static_cast<int64_t>(lambda));
        auto edge = [&](auto taken) {
            int64_t lo = 0, hi = int64_t{1} << 40;  // taken(lo) != taken(hi), if the shortcut changes at all
            if (taken(lo) == taken(hi)) return;
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                (taken(mid) == taken(lo) ? lo : hi) = mid;
            }
            lambdas.push_back(lo);
            lambdas.push_back(hi);
        };
        edge([&](int64_t lambda) {
            RdBlockSetup s = b.setup;
            s.lambda = lambda;
            std::array<int16_t, 64> out{};
            RdResult r;
            return keeps_as_read(s, in, out.data(), r);
        });
        if (!b.setup.intra) {
            edge([&](int64_t lambda) {
                RdBlockSetup s = b.setup;
                s.lambda = lambda;
                int64_t cost = 0;
                return left_out_for_sure(s, in, cost);
            });
        }
        for (const int64_t lambda : lambdas) {
            b.setup.lambda = lambda;
            SCOPED_TRACE(testing::Message() << "round " << round << " lambda " << b.setup.lambda);
            std::array<int16_t, 64> full{}, fast{}, shortcut{}, exact{};
            const RdResult want = run_programme(b.setup, in, full.data());
            const RdResult got = choose_coded_levels(b.setup, in, fast.data());
            const RdResult best = choose_exact(b.setup, in, exact.data());
            // Kept as read: the exact programme's choice, to the last field;
            // else what the chooser's programme gives.
            RdResult direct;
            const bool as_read = keeps_as_read(b.setup, in, shortcut.data(), direct);
            if (as_read) {
                ++kept_as_read;
                EXPECT_TRUE(std::equal(level, level + in.count, exact.begin())) << "the programme changed a level";
            }
            const std::array<int16_t, 64>& expected_levels = as_read ? exact : full;
            const RdResult& expected = as_read ? best : want;
            ASSERT_TRUE(std::equal(expected_levels.begin(), expected_levels.begin() + in.count, fast.begin()));
            EXPECT_EQ(got.cost, expected.cost);
            EXPECT_EQ(got.empty_cost, expected.empty_cost);
            EXPECT_EQ(got.distortion, expected.distortion);
            EXPECT_EQ(got.bits, expected.bits);
            EXPECT_EQ(got.coded, expected.coded);
            EXPECT_EQ(got.empty, expected.empty);
            EXPECT_EQ(got.empty_cost, best.empty_cost);
            EXPECT_GE(got.cost, best.cost);
            EXPECT_LE(got.cost, best.cost + mismatch_allowance(b.setup, b.in.data()));
            if (b.setup.intra) continue;
            if (in.count != 0) {  // else there is no coded choice
                EXPECT_LE(coded_cost_bound(b.setup, in), best.cost);
            }
            int64_t empty_cost = 0;
            if (left_out_for_sure(b.setup, in, empty_cost)) {
                ++left_out;
                EXPECT_TRUE(best.empty);
                EXPECT_TRUE(got.empty);
                EXPECT_EQ(empty_cost, best.empty_cost);
            }
            if (HasFailure()) return;
        }
    }
    // Both shortcuts were taken often enough to mean something.
    EXPECT_GT(kept_as_read, 1000);
    EXPECT_GT(left_out, 1000);
}

// One level at a shortcut's edge: an intra level whose drop ties with
// keeping it (the programme keeps it) and one step of lambda above (drops
// it), and a non-intra level whose cost of leaving out exceeds the coded
// bound by less than a mismatch correction, then falls below it.
TEST(RdLevels, ShortcutsAtTheirEdges) {
    struct Case {
        bool intra;
        int pos, level, scale;
        int64_t lambda;
        int want_level;
        bool want_empty;
    };
    // Intra: 1 at position 1 reconstructs to 6 with weight 16 and scale 6,
    // 576 of distortion dropped against 3 bits of code. Non-intra: 1 at
    // position 0 reconstructs to 6 with scale 4, an even sum.
    const Case cases[] = {
        {true, 1, 1, 6, 192, 1, false},
        {true, 1, 1, 6, 193, 0, false},
        {false, 0, 1, 4, 4, 1, false},
        {false, 0, 1, 4, 200, 1, true},
    };
    std::array<uint8_t, 64> weight{};
    weight.fill(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "intra " << c.intra << " lambda " << c.lambda);
        RdBlockSetup s;
        s.intra = c.intra;
        s.quantiser_scale = c.scale;
        s.weight = weight.data();
        s.lambda = c.lambda;
        const uint8_t pos[1] = {static_cast<uint8_t>(c.pos)};
        const int16_t level[1] = {static_cast<int16_t>(c.level)};
        const RdCoefficients in{pos, level, 1};
        int16_t full[1] = {}, fast[1] = {};
        const RdResult want = run_programme(s, in, full);
        const RdResult got = choose_coded_levels(s, in, fast);
        EXPECT_EQ(full[0], c.want_level);
        EXPECT_EQ(fast[0], c.want_level);
        EXPECT_EQ(got.cost, want.cost);
        EXPECT_EQ(got.empty, c.want_empty);
        int64_t empty_cost = 0;
        if (!c.intra) {
            EXPECT_EQ(left_out_for_sure(s, in, empty_cost), c.want_empty);
        }
    }
}

}  // namespace
}  // namespace quorvex::test
