// vbv_delay: read and marked unspecified at its place in the picture header,
// every other bit kept.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/bit_strings.h"
#include "stream/vbv_delay.h"

namespace quorvex::test {
namespace {

// The 16-bit field starts after 10 + 3 bits, so it spans the low three bits of byte 1, byte 2 and
// the top five bits of byte 3; random neighbours expose a mask that is too wide.
TEST(VbvDelay, MarkedUnspecifiedAndNothingElseChanges) {
    // The fixed seed gives the same 200 headers on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        const uint32_t temporal_reference = rng() % 1024, type = 1 + rng() % 3, delay = rng() % 0x10000;
        const std::string rest = field(rng(), 32);
        const std::string header = field(temporal_reference, 10) + field(type, 3) + field(delay, 16) + rest;
        std::vector<uint8_t> bytes = to_bytes(header);
        ASSERT_EQ(vbv_delay(bytes.data()), delay);
        mark_vbv_delay_unspecified(bytes.data());
        EXPECT_EQ(vbv_delay(bytes.data()), kVbvDelayUnspecified);
        // The header is 10 + 3 + 16 + 32 = 61 bits, so the cut drops the bits that fill up the
        // last byte.
        const std::string after = from_bytes(bytes.data(), bytes.size()).substr(0, header.size());
        EXPECT_EQ(after, field(temporal_reference, 10) + field(type, 3) + field(0xFFFF, 16) + rest);
    }
}

}  // namespace
}  // namespace quorvex::test
