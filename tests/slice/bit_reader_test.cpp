// Input bit reader: copy-through of every taken bit, dropped bits left out,
// and zero bits past the chunk's end without loads outside its buffer.
#include <gtest/gtest.h>

#include <random>

#include "support/bit_strings.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

TEST(BitReader, CopiesTakenBitsAndLeavesOutDroppedOnes) {
    const TestSeed seed(20261222);
    std::mt19937 rng(seed);
    for (int round = 0; round < 50; ++round) {
        std::string input;
        const int n_bytes = 1 + static_cast<int>(rng() % 300);
        for (int i = 0; i < n_bytes; ++i) input += field(rng() & 0xFF, 8);
        BitInput in(input);
        BitOutput out;
        std::string expected;
        std::size_t pos = 0;
        while (pos < input.size()) {
            refill(in.reader);
            const auto n = std::min<uint32_t>(static_cast<uint32_t>(rng() % 33), in.reader.avail);
            // Bits past the chunk's end read as zeros.
            const std::string next = (input + std::string(64, '0')).substr(pos, n);
            ASSERT_EQ(field(peek(in.reader, n), n), next);
            if (rng() % 4 == 0) {
                drop(in.reader, n);
            } else {
                EXPECT_EQ(take(in.reader, out.writer, n), n == 0 ? 0u : std::stoul(next, nullptr, 2));
                expected += next;
            }
            pos += n;
            ASSERT_EQ(in.consumed(), pos);
        }
        ASSERT_EQ(out.text(), expected);
    }
}

TEST(BitReader, DeliversZeroBitsPastTheChunkEnd) {
    // The buffer is exactly the chunk and its 8 zero bytes, so that a load
    // beyond them shows under the address sanitizer.
    for (std::size_t len : {1u, 2u, 7u, 8u, 9u, 31u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> buffer(len + 8, 0);
        std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len), 0xFF);
        BitReader r;
        start_reader(r, buffer.data(), len);
        BitOutput out;
        for (std::size_t i = 0; i < len; ++i) {
            refill(r);
            EXPECT_EQ(take(r, out.writer, 8), 0xFFu);
        }
        for (int i = 0; i < 100; ++i) {
            refill(r);
            ASSERT_GE(r.avail, 32u);
            EXPECT_EQ(take(r, out.writer, 32), 0u);
        }
        EXPECT_EQ(bits_consumed(r), len * 8 + 3200);
    }
}

}  // namespace
}  // namespace quorvex::test
