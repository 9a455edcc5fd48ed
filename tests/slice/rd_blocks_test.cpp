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

}  // namespace
}  // namespace quorvex::test
