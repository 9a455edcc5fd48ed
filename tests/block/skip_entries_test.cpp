// Skip entries (several codes past the last surviving position at one
// lookup) against the code-word lists, and the one-pass requantizers, which
// use them, against the two-pass reference on blocks whose tails mix short,
// long and escaped codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block/block_coding.h"
#include "syntax/scan_tables.h"
#include "support/bit_strings.h"
#include "support/block_kinds.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

// The code of `list` that begins `b` at `pos`, if any.
template <std::size_t N>
const vlc::Code* code_at(const std::array<vlc::Code, N>& list, const std::string& b, std::size_t pos) {
    for (const auto& c : list) {
        const std::string cb = code_bits(c);
        if (b.compare(pos, cb.size(), cb) == 0 && pos + cb.size() <= b.size()) return &c;
    }
    return nullptr;
}

// What a skip entry for the bit string `b` must hold: the run + 1 of each
// ordinary code lying wholly in b with its sign, one after another, and an
// end of block after them; and the largest level among those codes.
struct Expected {
    unsigned run_inc = 0;
    unsigned len = 0;
    bool end = false;
    unsigned max_level = 0;
};

template <std::size_t N>
Expected walk(const std::array<vlc::Code, N>& list, const std::string& b) {
    Expected e;
    for (;;) {
        const vlc::Code* c = code_at(list, b, e.len);
        if (c == nullptr) return e;
        const unsigned n = vlc::code_length(c->bits);
        if (c->value == kEndOfBlock) {
            e.len += n;
            e.end = true;
            return e;
        }
        if (c->value < 0 || e.len + n + 1 > b.size()) return e;  // escape, or the sign lies beyond
        e.run_inc += static_cast<unsigned>(c->value) + 1;
        e.len += n + 1;
        e.max_level = std::max<unsigned>(e.max_level, c->extra);
    }
}

template <std::size_t N>
void check_skip_entries(const FastCoefTable& fast, const std::array<vlc::Code, N>& list) {
    int with_end = 0;
    int several = 0;
    for (uint32_t v = 0; v < kSkipTableSize; ++v) {
        const std::string b = field(v, kSkipBits);
        const Expected e = walk(list, b);
        const SkipEntry s = fast.skip[v];
        SCOPED_TRACE(b);
        ASSERT_EQ(fast.skip_max_level[v], e.max_level);
        if (e.len == 0) {
            ASSERT_EQ(s.run_inc, kSkipNone);
            ASSERT_EQ(s.len, 0);
            continue;
        }
        ASSERT_EQ(s.len, e.len);
        ASSERT_EQ(s.run_inc, e.run_inc + (e.end ? kSkipEnd : 0));
        with_end += e.end ? 1 : 0;
        several += e.run_inc > 0 && e.len > 7 ? 1 : 0;
    }
    // Both kinds occur: the table is not one code per lookup in disguise.
    EXPECT_GT(with_end, 0);
    EXPECT_GT(several, 0);
}

TEST(SkipEntries, CoverTheCodesOfTheirBitsAsTheListsDecodeThem) {
    {
        SCOPED_TRACE("Table B-14");
        check_skip_entries(kB14Fast, kB14Codes);
    }
    {
        SCOPED_TRACE("Table B-15");
        check_skip_entries(kB15Fast, kB15Codes);
    }
}

// ---------------------------------------------------------------------------
// One pass against two.

// The kind's matrix in scan order, as the slice layer hands it over.
void scan_weights(Kind kind, const BlockContext& c, uint8_t* weight) {
    const uint8_t* matrix = is_intra(kind) ? c.intra_quantiser_matrix : c.non_intra_quantiser_matrix;
    for (int i = 0; i < 64; ++i) weight[i] = matrix[c.scan[i]];
}

template <bool SkipRuns>
BlockResult one_pass(Kind kind, const std::string& in, const BlockContext& c) {
    uint8_t weight[64];
    scan_weights(kind, c, weight);
    BitInput input(in);
    BitOutput output;
    requantize_block<SkipRuns>(kind, input.reader, output.writer, weight, c.quantizer_scale);
    return {output.text(), input.consumed()};
}

// A block of mostly short codes with long codes (12 to 16 bits and sign)
// and escapes among them, past the last surviving position as well as
// before it, followed by its end of block and some bits of what follows.
std::string block_with_long_tail(std::mt19937& rng, Kind kind) {
    const bool b15 = kind == Kind::kIntraB15;
    const bool mpeg1 = is_mpeg1(kind);
    std::vector<vlc::Code> short_codes, long_codes;
    for (const auto& c : b15 ? std::vector<vlc::Code>(kB15Codes.begin(), kB15Codes.end())
                             : std::vector<vlc::Code>(kB14Codes.begin(), kB14Codes.end())) {
        if (c.value < 0) continue;
        (vlc::code_length(c.bits) + 1 <= kFastCoefBits ? short_codes : long_codes).push_back(c);
    }
    std::string in;
    int pos = is_intra(kind) ? 0 : -1;
    for (;;) {
        const unsigned pick = rng() % 10;
        const vlc::Code& c =
            pick < 7 ? short_codes[rng() % short_codes.size()] : long_codes[rng() % long_codes.size()];
        int run = c.value;
        std::string code;
        if (pick == 9) {  // an escape with a short run
            run = static_cast<int>(rng() % 4);
            const int level = 1 + static_cast<int>(rng() % 100);
            code = "000001" + field(static_cast<uint32_t>(run), 6);
            if (mpeg1 && (rng() & 1)) {  // the 16-bit forms: 128..255 after 0x00, -255..-128 after 0x80
                const auto big = static_cast<uint32_t>(128 + rng() % 128);
                code += (rng() & 1) ? "00000000" + field(big, 8) : "10000000" + field(256 - big, 8);
            } else {
                code += field(static_cast<uint32_t>(level), mpeg1 ? 8 : 12);
            }
        } else if (!is_intra(kind) && pos < 0 && run == 0 && c.extra == 1) {
            code = "1";  // the first code of a non-intra block for +-1
        } else {
            code = code_bits(c);
        }
        if (pos + run + 1 > 63) break;
        pos += run + 1;
        in += code;
        if (pick != 9) in += (rng() & 1) ? "1" : "0";
    }
    in += b15 ? "0110" : "10";
    for (int n = static_cast<int>(rng() % 20); n > 0; --n) in += (rng() & 1) ? '1' : '0';
    return in;
}

// Random matrices and scale; fine: a fine scale under a flat matrix of small
// weights, as in high-rate intra streams, where most levels are dropped and
// runs of them are skipped several codes at a time.
void random_quantisation(std::mt19937& rng, bool fine, BlockContext& c) {
    for (int j = 0; j < 64; ++j) {
        c.intra_quantiser_matrix[j] = static_cast<uint8_t>(1 + rng() % 255);
        c.non_intra_quantiser_matrix[j] = static_cast<uint8_t>(1 + rng() % 255);
    }
    c.quantizer_scale = 1 + static_cast<int>(rng() % 112);
    if (fine) {
        const auto w = static_cast<uint8_t>(1 + rng() % 16);
        std::memset(c.intra_quantiser_matrix, w, 64);
        std::memset(c.non_intra_quantiser_matrix, w, 64);
        c.quantizer_scale = 1 + static_cast<int>(rng() % 4);
    }
}

TEST(OnePassRequantizer, SkipsLongTailsAsTheTwoPassReferenceReadsThem) {
    const TestSeed seed(2718);
    std::mt19937 rng(seed);
    for (int round = 0; round < 4000; ++round) {
        const Kind kind = kKinds[round % 5];
        BlockContext c;
        c.scan = (rng() & 1) ? kAlternateScan.data() : kZigzagScan.data();
        random_quantisation(rng, round % 2 == 1, c);
        const std::string in = block_with_long_tail(rng, kind);
        SCOPED_TRACE(testing::Message() << "round " << round << " input " << in);
        const BlockResult want = two_pass(kind, in, c);
        const BlockResult got = one_pass<false>(kind, in, c);
        ASSERT_EQ(got.consumed, want.consumed);
        ASSERT_EQ(got.out, want.out);
        const BlockResult skipping = one_pass<true>(kind, in, c);
        ASSERT_EQ(skipping.consumed, want.consumed);
        ASSERT_EQ(skipping.out, want.out);
    }
}

// A block requantized with `room` bytes left in the writer's buffer: the
// bytes it wrote there, flushed, and whether it overflowed.
struct AtEnd {
    std::vector<uint8_t> bytes;
    bool overflow = false;
};

AtEnd one_pass_at_end(Kind kind, const std::string& in, const BlockContext& c, std::size_t room) {
    uint8_t weight[64];
    scan_weights(kind, c, weight);
    BitInput input(in);
    BitOutput output;
    BitWriter& w = output.writer;
    w.bytes = kWriterBufferSize - room;
    requantize_block(kind, input.reader, w, weight, c.quantizer_scale);
    flush_writer(w);
    EXPECT_LE(w.bytes, kWriterBufferSize);
    const auto from = output.buffer.begin() + static_cast<std::ptrdiff_t>(kWriterBufferSize - room);
    return {std::vector<uint8_t>(from, output.buffer.begin() + static_cast<std::ptrdiff_t>(w.bytes)), w.overflow};
}

// Near the end of the writer's buffer a block's bytes are written while they
// fit, and a block that does not fit marks the overflow, at every distance
// from the end, escapes of long MPEG-1 form included.
TEST(OnePassRequantizer, AtTheBufferEndWritesTheBlockWhenItFitsAndElseMarksTheOverflow) {
    const TestSeed seed(1414);
    std::mt19937 rng(seed);
    int fitted = 0;
    int overflowed = 0;
    for (int round = 0; round < 200; ++round) {
        const Kind kind = kKinds[round % 5];
        BlockContext c;
        c.scan = kZigzagScan.data();
        random_quantisation(rng, round % 2 == 1, c);
        const std::string in = block_with_long_tail(rng, kind);
        const std::string want_bits = two_pass(kind, in, c).out;
        BitOutput reference;
        for (std::size_t n = 0; n + 8 <= want_bits.size(); n += 8) {
            put_bits(reference.writer, static_cast<uint32_t>(std::stoul(want_bits.substr(n, 8), nullptr, 2)), 8);
        }
        const std::size_t tail = want_bits.size() % 8;
        if (tail != 0) {
            const std::string last = want_bits.substr(want_bits.size() - tail);
            put_bits(reference.writer, static_cast<uint32_t>(std::stoul(last, nullptr, 2)), static_cast<uint32_t>(tail));
        }
        flush_writer(reference.writer);
        const std::vector<uint8_t> want(reference.buffer.begin(),
                                        reference.buffer.begin() + static_cast<std::ptrdiff_t>(reference.writer.bytes));
        for (std::size_t room = 0; room <= kBlockBytesBound + 16; ++room) {
            SCOPED_TRACE(testing::Message() << "round " << round << " room " << room << " input " << in);
            const AtEnd got = one_pass_at_end(kind, in, c, room);
            ASSERT_EQ(got.overflow, want.size() > room);
            if (!got.overflow) {
                ASSERT_EQ(got.bytes, want);
            }
            (got.overflow ? overflowed : fitted) += 1;
        }
    }
    EXPECT_GT(fitted, 0);
    EXPECT_GT(overflowed, 0);
}

}  // namespace
}  // namespace quorvex::test
