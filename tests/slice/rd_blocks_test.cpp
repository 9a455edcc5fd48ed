// The rate-distortion policy's writer step: bits taken back leave exactly
// the bits before them, whether they are still in the accumulator or were
// already stored.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "slice/rd_blocks.h"
#include "support/bit_strings.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

TEST(RdBlocks, BitsTakenBackLeaveWhatCameBefore) {
    const TestSeed seed(31);
    std::mt19937 rng(seed);
    for (int round = 0; round < 2000; ++round) {
        BitOutput out;
        std::string expected;
        const int puts = static_cast<int>(rng() % 40);
        for (int i = 0; i < puts; ++i) {
            const uint32_t n = 1 + rng() % 32;
            const uint32_t v = static_cast<uint32_t>(rng());
            put_bits(out.writer, v, n);
            expected += field(n == 32 ? v : v & ((1u << n) - 1), n);
        }
        if (expected.empty()) continue;
        const std::size_t back = std::min<std::size_t>(expected.size(), 1 + rng() % 32);
        unput_bits(out.writer, static_cast<uint32_t>(back));
        expected.erase(expected.end() - static_cast<std::ptrdiff_t>(back), expected.end());
        ASSERT_EQ(out.text(), expected) << "round " << round;
        // Writing goes on from there.
        put_bits(out.writer, 0b101, 3);
        const std::string text = out.text();
        ASSERT_EQ(text.size(), expected.size() + 3);
        ASSERT_EQ(text.compare(0, expected.size(), expected), 0) << "round " << round;
        ASSERT_EQ(text.compare(expected.size(), 3, "101"), 0) << "round " << round;
    }
}

// The requantisation divides by multiplying with reciprocals: exact for every
// divisor of 1..255 over the range of 32 x a reconstruction (below 2^27),
// also in two steps for a weight times a scale.
TEST(RdBlocks, ReciprocalDivisionIsExact) {
    constexpr uint32_t kLimit = 1u << 27;
    for (uint32_t d = 1; d < 256; ++d) {
        const uint64_t m = detail::kSmallReciprocals.m[d];
        for (uint32_t n = 0; n < (1u << 16); ++n) ASSERT_EQ(detail::divide_small(n, m), n / d) << n << " / " << d;
        // Around multiples of d, where a rounding error would show first.
        for (uint32_t k = kLimit / d; k > 0; k -= 1 + k / 97) {
            for (uint32_t n = k * d - 1; n <= k * d + 1 && n < kLimit; ++n) {
                ASSERT_EQ(detail::divide_small(n, m), n / d) << n << " / " << d;
            }
        }
        ASSERT_EQ(detail::divide_small(kLimit - 1, m), (kLimit - 1) / d) << d;
    }
    EXPECT_EQ(detail::divide_small(0, detail::kSmallReciprocals.m[0]), 0u);
    const TestSeed seed(37);
    std::mt19937 rng(seed);
    for (int round = 0; round < 200000; ++round) {
        const uint32_t w = 1 + rng() % 255;
        const uint32_t q2 = 1 + rng() % 255;
        const uint32_t n = rng() % kLimit;
        ASSERT_EQ(detail::divide_small(detail::divide_small(n, detail::kSmallReciprocals.m[w]), detail::kSmallReciprocals.m[q2]),
                  n / (w * q2))
            << n << " / " << w << " x " << q2;
    }
}

}  // namespace
}  // namespace quorvex::test
