// quorvex_rd_bench: speed of the rate-distortion level chooser alone, one
// thread, on generated blocks whose coefficients thin out along the scan as
// in real streams. Prints, per block profile and lambda, the time per block,
// the throughput in bytes of the blocks' codes as read, and the share of
// blocks a bound settles without the dynamic programme: kept as read (which
// choose_coded_levels() takes, so it is in the time) or non-intra left out
// (which the slice policy takes before calling it, so it is not).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "block/rd_levels.h"
#include "syntax/scan_tables.h"

namespace {

using namespace quorvex;

struct Profile {
    const char* name;
    bool intra;
    int quantiser_scale;
    double density;  // chance of a level at position 0
    double decay;    // positions over which the chance falls by e
    double mean_magnitude;
};

// Intra and non-intra blocks of a DVD-rate stream, and the dense intra
// blocks of a fine-quantised one.
constexpr Profile kProfiles[] = {
    {"non-intra, DVD rate", false, 12, 0.7, 6.0, 1.6},
    {"intra, DVD rate", true, 12, 0.95, 10.0, 2.5},
    {"intra, fine scale", true, 2, 1.0, 40.0, 6.0},
};

struct Block {
    std::array<int16_t, 64> levels{};  // scan order
    std::array<uint8_t, 64> pos{};     // the same, as the codes give them
    std::array<int16_t, 64> coded{};
    int count = 0;
    int input_bits = 0;
};

std::vector<Block> make_blocks(const Profile& p, const RdBlockSetup& setup, std::size_t count, std::mt19937& rng) {
    std::vector<Block> blocks(count);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::geometric_distribution<int> extra(1.0 / p.mean_magnitude);
    for (Block& b : blocks) {
        const int first = p.intra ? 1 : 0;
        if (p.intra) b.levels[0] = 64;
        bool any = false;
        for (int i = first; i < 64; ++i) {
            if (u(rng) < p.density * std::exp(-i / p.decay)) {
                const int m = std::min(1 + extra(rng), 300);
                b.levels[static_cast<std::size_t>(i)] = static_cast<int16_t>(u(rng) < 0.5 ? -m : m);
                any = true;
            }
        }
        if (!any && !p.intra) b.levels[first] = 1;
        for (int i = first; i < 64; ++i) {
            if (b.levels[static_cast<std::size_t>(i)] == 0) continue;
            b.pos[static_cast<std::size_t>(b.count)] = static_cast<uint8_t>(i);
            b.coded[static_cast<std::size_t>(b.count++)] = b.levels[static_cast<std::size_t>(i)];
        }
        // At lambda 0 nothing changes: the bits chosen are the bits read.
        RdBlockSetup exact = setup;
        exact.lambda = 0;
        std::array<int16_t, 64> out{};
        b.input_bits = choose_levels(exact, b.levels.data(), out.data()).bits;
    }
    return blocks;
}

}  // namespace

int main(int argc, char** argv) {
    const double min_time = argc > 1 ? std::atof(argv[1]) : 0.5;
    std::mt19937 rng(1);
    std::array<uint8_t, 64> flat{};
    flat.fill(16);
    std::printf("%-22s %10s %9s %8s %10s %10s %9s %8s\n", "profile", "lambda", "levels", "ns/block", "in MB/s",
                "out/in", "coded", "settled");
    for (const Profile& p : kProfiles) {
        RdBlockSetup setup;
        setup.intra = p.intra;
        setup.quantiser_scale = p.quantiser_scale;
        setup.weight = p.intra ? kDefaultIntraMatrix.data() : flat.data();
        setup.intra_dc = 512;
        const std::vector<Block> blocks = make_blocks(p, setup, 20000, rng);
        double levels = 0;
        uint64_t input_bits = 0;
        for (const Block& b : blocks) {
            for (int i = p.intra ? 1 : 0; i < 64; ++i) levels += b.levels[static_cast<std::size_t>(i)] != 0;
            input_bits += static_cast<uint64_t>(b.input_bits);
        }
        levels /= static_cast<double>(blocks.size());
        for (const double unit : {0.0, 4.0, 16.0, 64.0}) {
            // lambda scales with the square of the step, as a rate controller's would.
            setup.lambda = static_cast<int64_t>(unit * kRdLambdaOne * p.quantiser_scale * p.quantiser_scale / 4);
            std::array<int16_t, 64> out{};
            uint64_t output_bits = 0;
            uint64_t coded = 0;
            std::size_t runs = 0;
            const auto start = std::chrono::steady_clock::now();
            double seconds = 0;
            do {
                for (const Block& b : blocks) {
                    const RdResult r = choose_coded_levels(setup, {b.pos.data(), b.coded.data(), b.count}, out.data());
                    output_bits += static_cast<uint64_t>(r.empty ? 0 : r.bits);
                    coded += static_cast<uint64_t>(r.coded);
                }
                ++runs;
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            } while (seconds < min_time);
            std::size_t settled = 0;
            for (const Block& b : blocks) {
                const RdCoefficients in{b.pos.data(), b.coded.data(), b.count};
                RdResult r;
                int64_t empty_cost = 0;
                settled += (p.intra ? detail::keep_as_read<false, true>(setup, in, out.data(), r)
                                    : detail::keep_as_read<false, false>(setup, in, out.data(), r) ||
                                          left_out_for_sure(setup, in, empty_cost))
                               ? 1
                               : 0;
            }
            const double n = static_cast<double>(runs * blocks.size());
            std::printf("%-22s %10lld %9.1f %8.1f %10.1f %10.3f %9.1f %7.0f%%\n", p.name,
                        static_cast<long long>(setup.lambda), levels, seconds / n * 1e9,
                        static_cast<double>(input_bits * runs) / 8 / seconds / 1e6,
                        static_cast<double>(output_bits) / static_cast<double>(input_bits * runs),
                        static_cast<double>(coded) / n, 100.0 * static_cast<double>(settled) / static_cast<double>(blocks.size()));
        }
    }
    return 0;
}
