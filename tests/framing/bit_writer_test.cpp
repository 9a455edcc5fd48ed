// Output bit writer: exact bytes after flush_writer for given bit strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bits/bit_writer.h"
#include "support/test_seed.h"

namespace quorvex {
namespace {

using Bytes = std::vector<uint8_t>;
using Puts = std::vector<std::pair<uint32_t, uint32_t>>;  // (value, n)

// A writer whose buffer is given back at the end of the test (the library
// keeps its own writer's buffer for its whole life).
struct OwnedWriter : BitWriter {
    OwnedWriter() = default;
    OwnedWriter(const OwnedWriter&) = delete;
    OwnedWriter& operator=(const OwnedWriter&) = delete;
    ~OwnedWriter() { delete[] buf; }
};

Bytes written(const BitWriter& w) { return Bytes(w.buf, w.buf + w.bytes); }

Bytes write_and_flush(BitWriter& w, const Puts& puts) {
    EXPECT_TRUE(reset_writer(w));
    for (const auto& [value, n] : puts) put_bits(w, value, n);
    flush_writer(w);
    return written(w);
}

// The writer as the format defines it: whole bytes in order, and a partial
// last byte completed to the last 8 bits appended (zeros before the first).
Bytes reference_bytes(const Puts& puts) {
    std::vector<bool> bits;
    for (const auto& [value, n] : puts) {
        for (uint32_t i = n; i-- > 0;) bits.push_back(((value >> i) & 1) != 0);
    }
    Bytes out;
    const std::size_t whole = bits.size() / 8;
    for (std::size_t b = 0; b < whole; ++b) {
        uint8_t byte = 0;
        for (std::size_t i = 0; i < 8; ++i) byte = static_cast<uint8_t>(byte << 1 | bits[b * 8 + i]);
        out.push_back(byte);
    }
    if (bits.size() % 8 != 0) {
        uint8_t byte = 0;
        for (std::size_t i = bits.size() < 8 ? 0 : bits.size() - 8; i < bits.size(); ++i) {
            byte = static_cast<uint8_t>(byte << 1 | bits[i]);
        }
        out.push_back(byte);
    }
    return out;
}

struct WriterCase {
    const char* name;
    Puts puts;
    Bytes expected;
};

class BitWriterCases : public ::testing::TestWithParam<WriterCase> {};

TEST_P(BitWriterCases, FlushesToExpectedBytes) {
    OwnedWriter w;
    EXPECT_EQ(write_and_flush(w, GetParam().puts), GetParam().expected);
    EXPECT_EQ(reference_bytes(GetParam().puts), GetParam().expected) << "case table disagrees with the model";
}

const WriterCase kWriterCases[] = {
    // The pending bits are completed on the left, not padded on the right (0xA0).
    {"three_bits_101", {{0b101, 3}}, {0x05}},
    {"prefix_after_three_bits", {{1, 3}, {0x000001, 24}}, {0x20, 0x00, 0x00, 0x01}},
    {"eight_single_bits", {{1, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}}, {0xB2}},
    // 39 bits: four whole bytes, then the last 8 bits appended.
    {"full_word_with_seven_pending", {{0b1010101, 7}, {0xDEADBEEF, 32}}, {0xAB, 0xBD, 0x5B, 0x7D, 0xEF}},
    {"high_bits_ignored_first", {{0xFFFFFFFF, 4}, {0, 4}}, {0xF0}},
    {"high_bits_ignored_last", {{0, 4}, {0xFFFFFFFF, 4}}, {0x0F}},
    {"high_bits_ignored_partial", {{0xFFFFFFF0, 3}}, {0x00}},
    {"zero_width_appends_nothing", {{0xFF, 0}, {0xA5, 8}, {0xFFFFFFFF, 0}}, {0xA5}},
    {"nothing_appended", {}, {}},
    {"whole_word", {{0x01020304, 32}}, {0x01, 0x02, 0x03, 0x04}},
    // The tail of the byte before fills the last byte: 1 bit pending after 0x3C.
    {"tail_of_previous_byte", {{0x3C, 8}, {1, 1}}, {0x3C, 0x79}},
    {"prefix_after_odd_length",
     {{0x7F, 7}, {0x3, 2}, {0x1FFF, 13}, {0x000001, 24}},
     {0xFF, 0xFF, 0xFC, 0x00, 0x00, 0x01}},
};

INSTANTIATE_TEST_SUITE_P(Strings, BitWriterCases, ::testing::ValuesIn(kWriterCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BitWriter, FlushWithNothingPendingStoresNothing) {
    OwnedWriter w;
    ASSERT_TRUE(reset_writer(w));
    flush_writer(w);
    EXPECT_EQ(w.bytes, 0u);
    put_bits(w, 0xAB, 8);
    flush_writer(w);
    flush_writer(w);
    EXPECT_EQ(written(w), (Bytes{0xAB}));
    put_bits(w, 0b11, 2);
    flush_writer(w);
    flush_writer(w);
    EXPECT_EQ(written(w), (Bytes{0xAB, 0xAF}));
}

TEST(BitWriter, SecondResetKeepsBufferAndDiscardsContents) {
    OwnedWriter w;
    ASSERT_TRUE(reset_writer(w));
    uint8_t* const buffer = w.buf;
    ASSERT_NE(buffer, nullptr);
    // Leave both stored bytes and pending bits behind.
    put_bits(w, 0xFFFFFFFF, 32);
    put_bits(w, 0xFF, 8);
    put_bits(w, 0x7, 3);
    ASSERT_TRUE(reset_writer(w));
    EXPECT_EQ(w.buf, buffer);
    EXPECT_EQ(w.bytes, 0u);
    // The completion of the last byte must not see the discarded ones.
    put_bits(w, 0b101, 3);
    flush_writer(w);
    EXPECT_EQ(written(w), (Bytes{0x05}));
}

TEST(BitWriter, NeverWritesPastItsBuffer) {
    OwnedWriter w;
    ASSERT_TRUE(reset_writer(w));
    // 100 bytes and 3 bits more than the buffer holds.
    for (std::size_t i = 0; i < kWriterBufferSize / 4 + 25; ++i) put_bits(w, 0x00000100, 32);
    put_bits(w, 0b1, 3);
    flush_writer(w);
    EXPECT_LE(w.bytes, kWriterBufferSize);
    EXPECT_TRUE(w.overflow);
    ASSERT_TRUE(reset_writer(w));
    EXPECT_FALSE(w.overflow);
}

// Random (value, n) sequences, n = 0..32 and value with random high bits.
Puts random_puts(std::mt19937& rng, std::size_t count) {
    std::uniform_int_distribution<uint32_t> width(0, 32);
    Puts puts;
    for (std::size_t i = 0; i < count; ++i) puts.emplace_back(static_cast<uint32_t>(rng()), width(rng));
    return puts;
}

TEST(BitWriter, RandomSequencesMatchTheModel) {
    const test::TestSeed seed(1);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> count(0, 300);
    OwnedWriter w;
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Puts puts = random_puts(rng, count(rng));
        const Bytes any = write_and_flush(w, puts);
        ASSERT_EQ(any, reference_bytes(puts));

        // A bit string ending in the 24 bits 0x000001 ends in 00 00 01 on a
        // byte boundary, however the 24 bits are split among calls.
        Puts with_prefix = puts;
        uint32_t left = 24;
        while (left > 0) {
            const uint32_t n = std::min(left, std::uniform_int_distribution<uint32_t>(1, 24)(rng));
            // Random bits above the low n; the low n are the prefix's bits.
            const uint32_t prefix_bits = left - n < 1 ? 1u : 0u;
            const uint32_t high = n == 32 ? 0 : static_cast<uint32_t>(rng()) << n;
            with_prefix.emplace_back(high | prefix_bits, n);
            left -= n;
        }
        const Bytes prefixed = write_and_flush(w, with_prefix);
        ASSERT_GE(prefixed.size(), 3u);
        EXPECT_EQ(Bytes(prefixed.end() - 3, prefixed.end()), (Bytes{0x00, 0x00, 0x01}));
        ASSERT_EQ(prefixed, reference_bytes(with_prefix));

        // Whole bytes, appended 8, 16, 24 or 32 bits at a time, come out as they went in.
        Bytes bytes;
        Puts byte_puts;
        for (std::size_t i = count(rng) / 4; i > 0; --i) {
            const uint32_t k = std::uniform_int_distribution<uint32_t>(1, 4)(rng);
            const uint32_t value = static_cast<uint32_t>(rng());
            for (uint32_t j = k; j-- > 0;) bytes.push_back(static_cast<uint8_t>(value >> (8 * j)));
            byte_puts.emplace_back(value, 8 * k);
        }
        ASSERT_EQ(write_and_flush(w, byte_puts), bytes);
    }
}

}  // namespace
}  // namespace quorvex
