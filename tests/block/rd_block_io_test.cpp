// Whole-block reading and writing of the rate-distortion mode: chosen levels
// written and read back give the same levels in exactly the bits the chooser
// counted, and the reader reads any bit string (damaged blocks included) as
// the fixed rules' readers do.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <span>
#include <string>

#include "support/bit_strings.h"
#include "support/test_seed.h"
#include "block/rd_block_io.h"
#include "syntax/scan_tables.h"

namespace quorvex::test {
namespace {

// The five kinds: intra B-14, intra B-15, non-intra, MPEG-1 intra, MPEG-1 non-intra.
struct Kind {
    const char* name;
    bool intra;
    // Picks table B-15 for run and level codes and for the end of block. It is set just for an
    // intra kind that is not MPEG-1, as intra_vlc_b15 counts for nothing elsewhere.
    bool b15;
    bool mpeg1;
};
// The tests draw an index with rng() % 5, so a kind added or removed here means changing that 5 in
// each of them.
constexpr Kind kKinds[] = {
    {"intra B-14", true, false, false}, {"intra B-15", true, true, false}, {"non-intra", false, false, false},
    {"MPEG-1 intra", true, false, true}, {"MPEG-1 non-intra", false, false, true},
};

// Intra blocks use one table throughout. A non-intra block needs its own table for the first code,
// because there +-1 with run 0 takes 2 bits, one less than later in the block.
const CoefTable& first_table(const Kind& k) { return k.intra ? (k.b15 ? kB15Table : kB14Table) : kB14FirstTable; }
const CoefTable& rest_table(const Kind& k) { return k.b15 ? kB15Table : kB14Table; }
const PairCodeTable& pair_codes(const Kind& k) { return k.b15 ? kB15PairCodes : kB14PairCodes; }
// Bits of the end of block code, which has to belong to the same table as the codes before it: 4
// in B-15, 2 in B-14.
uint32_t end_len(const Kind& k) { return k.b15 ? 4 : 2; }

// The syntax is a template argument of the reader, so a kind drawn at run time has to branch here.
// Passing the standard tables themselves, not copies, is what lets the third test use this as its
// fast side.
void read(const Kind& k, BitReader& r, ReadBlock& b) {
    if (k.mpeg1) {
        read_block_levels<true>(r, first_table(k), rest_table(k), k.intra, end_len(k), b);
    } else {
        read_block_levels<false>(r, first_table(k), rest_table(k), k.intra, end_len(k), b);
    }
}

// Each round builds sparse levels, lets the chooser lower or drop some, writes the choice and
// reads it back. The length is checked before the read, so a wrong bit count is told apart from a
// wrong code.
TEST(RdBlockIo, ChosenLevelsWriteInTheCountedBitsAndReadBack) {
    const TestSeed seed(20261225);
    std::mt19937 rng(seed);
    std::array<uint8_t, 64> weight{};
    for (int round = 0; round < 4000; ++round) {
        const Kind& k = kKinds[rng() % 5];
        SCOPED_TRACE(testing::Message() << k.name << ", round " << round);
        for (auto& w : weight) w = static_cast<uint8_t>(1 + rng() % 80);
        ReadBlock in;
        const int max_level = k.mpeg1 ? 255 : 2047;
        // Position 0 of an intra block is the DC, which is not among these levels. Going upwards
        // keeps in.pos strictly rising, so the runs between levels are never negative.
        for (int i = k.intra ? 1 : 0; i < 64; ++i) {
            if (rng() % 4 != 0) continue;
            // One level in four spans the whole escape range, the others stay within 1..6, so that
            // short table codes and escapes meet in one block.
            const int m = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % static_cast<unsigned>(max_level))
                                         : 1 + static_cast<int>(rng() % 6);
            in.pos[in.count] = static_cast<uint8_t>(i);
            in.level[in.count++] = static_cast<int16_t>(rng() % 2 ? -m : m);
        }
        // A coded non-intra block must keep a level, so an empty draw gets a 1 somewhere. An empty
        // intra block is fine: it is just the end of block.
        if (in.count == 0 && !k.intra) {
            in.pos[0] = static_cast<uint8_t>(rng() % 64);
            in.level[in.count++] = 1;
        }
        RdBlockSetup setup;
        setup.intra = k.intra;
        setup.mpeg1 = k.mpeg1;
        setup.intra_vlc_b15 = k.b15;
        // Twice a code of 1..31, so an even scale from 2 to 62, which suits MPEG-1 too, where half
        // of it is the code.
        setup.quantiser_scale = 2 * (1 + static_cast<int>(rng() % 31));
        setup.weight = weight.data();
        setup.lambda = rng() % 4 == 0 ? 0 : int64_t{1} << (rng() % 24);
        int16_t chosen[64];
        // The result may also say that leaving the block out is cheaper. That is ignored here,
        // since r.bits counts the coded choice in either case.
        const RdResult r = choose_coded_levels(setup, in.coefficients(), chosen);

        BitOutput out;
        if (k.mpeg1) {
            write_block_levels<true>(out.writer, pair_codes(k), k.intra, in, chosen);
        } else {
            write_block_levels<false>(out.writer, pair_codes(k), k.intra, in, chosen);
        }
        const std::string written = out.text();
        // The text holds one character per bit, and r.bits includes the end of block.
        ASSERT_EQ(static_cast<int>(written.size()), r.bits);

        BitInput back(written + field(0xA5, 8));  // something after the block
        ReadBlock again;
        read(k, back.reader, again);
        EXPECT_EQ(back.consumed(), written.size());
        // Counts the levels kept so far, which is also the index into what was read back. With
        // positions 3 and 7 and choices 0 and 5, the first is skipped and again.pos[0] must be 7.
        int expected = 0;
        for (int i = 0; i < in.count; ++i) {
            if (chosen[i] == 0) continue;
            // Stops before again is indexed past the levels it holds.
            ASSERT_LT(expected, again.count);
            EXPECT_EQ(again.pos[expected], in.pos[i]);
            EXPECT_EQ(again.level[expected], chosen[i]);
            ++expected;
        }
        EXPECT_EQ(again.count, expected);
        if (HasFailure()) return;
    }
}

// A bit string that starts like a block: code words drawn from the table,
// some with runs that overrun the block, some escapes, then random bits.
std::string block_like_bits(std::mt19937& rng, const Kind& k) {
    const auto& list = k.b15 ? std::span<const vlc::Code>(kB15Codes) : std::span<const vlc::Code>(kB14Codes);
    std::string s;
    const int codes = static_cast<int>(rng() % 30);
    for (int c = 0; c < codes; ++c) {
        if (rng() % 6 == 0) {
            // An escape: the prefix, a 6-bit run and the level. In MPEG-1 the first 8 level bits
            // can announce the long form, which then takes its other 8 from whatever follows.
            s += "000001" + field(rng() % 64, 6) + field(rng() % 4096, k.mpeg1 ? 8 : 12);
            continue;
        }
        const vlc::Code& code = list[rng() % list.size()];
        if (code.value < 0) continue;
        // The listed code word leaves out the sign, so one more bit is drawn for it.
        s += code_bits(code) + field(rng() % 2, 1);
    }
    for (int i = 0; i < 64; ++i) s += field(rng() % 2, 1);
    return s;
}

TEST(RdBlockIo, ReadsAnyBitsAsTheFixedRulesReadersDo) {
    const TestSeed seed(20261226);
    std::mt19937 rng(seed);
    // Under the largest weight and scale the fixed rules keep every level at
    // the positions they can keep at all (intra 1..25, non-intra 0..10).
    std::array<uint8_t, 64> weight{};
    weight.fill(255);
    const int q = 112;
    for (int round = 0; round < 20000; ++round) {
        const Kind& k = kKinds[rng() % 5];
        SCOPED_TRACE(testing::Message() << k.name << ", round " << round);
        const std::string bits_text = block_like_bits(rng, k);

        BitInput mine_in(bits_text);
        ReadBlock mine;
        read(k, mine_in.reader, mine);

        BitInput theirs_in(bits_text);
        // Zero at the start, like dense below, so that a position where neither reader finds a
        // level compares equal.
        int16_t theirs[64] = {};
        const uint8_t* scan = kZigzagScan.data();
        if (k.intra) {
            if (k.mpeg1) {
                read_intra_levels<true>(theirs_in.reader, rest_table(k), end_len(k), scan, weight.data(), q, theirs);
            } else {
                read_intra_levels<false>(theirs_in.reader, rest_table(k), end_len(k), scan, weight.data(), q, theirs);
            }
        } else if (k.mpeg1) {
            read_non_intra_levels<true>(theirs_in.reader, scan, weight.data(), q, theirs);
        } else {
            read_non_intra_levels<false>(theirs_in.reader, scan, weight.data(), q, theirs);
        }

        // Levels past last_kept are not compared below, but their bits count here: both readers
        // must stop at the same bit, in a damaged block too.
        EXPECT_EQ(mine_in.consumed(), theirs_in.consumed());
        const int last_kept = k.intra ? kIntraLastKept : kNonIntraLastKept;
        int16_t dense[64] = {};
        for (int i = 0; i < mine.count; ++i) {
            if (i > 0) {
                ASSERT_LT(mine.pos[i - 1], mine.pos[i]) << "positions out of order";
            }
            // In dense a stored zero would look just like no level, so it has to be caught here.
            ASSERT_NE(mine.level[i], 0);
            dense[mine.pos[i]] = mine.level[i];
        }
        for (int i = k.intra ? 1 : 0; i <= last_kept; ++i) EXPECT_EQ(dense[i], theirs[scan[i]]) << "position " << i;
        if (HasFailure()) return;
    }
}

// Copies of the standard tables have no one-lookup or complete-word
// tables, so they take the general code path: reading any bits and writing
// any levels must come out the same both ways.
TEST(RdBlockIo, OneLookupReadsAndWholeWordWritesMatchTheGeneralPath) {
    const TestSeed seed(20261227);
    std::mt19937 rng(seed);
    // Being separate objects is what sends these down the general path. References to the standard
    // tables would compare the fast path with itself.
    static const CoefTable b14 = kB14Table, b14_first = kB14FirstTable, b15 = kB15Table;
    static const PairCodeTable b14_pairs = kB14PairCodes, b15_pairs = kB15PairCodes;
    for (int round = 0; round < 20000; ++round) {
        const Kind& k = kKinds[rng() % 5];
        SCOPED_TRACE(testing::Message() << k.name << ", round " << round);
        const std::string bits_text = block_like_bits(rng, k);

        BitInput fast_in(bits_text);
        ReadBlock fast;
        read(k, fast_in.reader, fast);

        BitInput general_in(bits_text);
        ReadBlock general;
        // Same choice as first_table() and rest_table(), made among the copies; the two must stay
        // in step.
        const CoefTable& first = k.intra ? (k.b15 ? b15 : b14) : b14_first;
        const CoefTable& rest = k.b15 ? b15 : b14;
        if (k.mpeg1) {
            read_block_levels<true>(general_in.reader, first, rest, k.intra, end_len(k), general);
        } else {
            read_block_levels<false>(general_in.reader, first, rest, k.intra, end_len(k), general);
        }
        ASSERT_EQ(fast_in.consumed(), general_in.consumed());
        ASSERT_EQ(fast.count, general.count);
        for (int i = 0; i < fast.count; ++i) {
            ASSERT_EQ(fast.pos[i], general.pos[i]) << "level " << i;
            ASSERT_EQ(fast.level[i], general.level[i]) << "level " << i;
        }

        // The levels read, some dropped, some lowered, some raised past the
        // table's levels (the escapes).
        int16_t chosen[64];
        bool any = false;
        const int max_level = k.mpeg1 ? 255 : 2047;
        for (int i = 0; i < fast.count; ++i) {
            const int v = fast.level[i];
            const unsigned pick = rng() % 4;
            // Halving rounds towards zero, so -7 becomes -3 and +-1 is dropped. The last case
            // keeps the sign and draws any magnitude from 1 to max_level.
            chosen[i] = static_cast<int16_t>(pick == 0 ? 0 : pick == 1 ? v / 2 : pick == 2 ? v
                                             : (v < 0 ? -1 : 1) * (1 + static_cast<int>(rng() % max_level)));
            // Looks at the result rather than at pick, because halving can give zero as well.
            any = any || chosen[i] != 0;
        }
        if (!k.intra && !any) continue;  // a non-intra block keeps a level
        BitOutput whole, general_out;
        const PairCodeTable& pairs = k.b15 ? b15_pairs : b14_pairs;
        if (k.mpeg1) {
            // Both writers get the positions from fast, so the pair table is the one thing that
            // differs between them.
            write_block_levels<true>(whole.writer, pair_codes(k), k.intra, fast, chosen);
            write_block_levels<true>(general_out.writer, pairs, k.intra, fast, chosen);
        } else {
            write_block_levels<false>(whole.writer, pair_codes(k), k.intra, fast, chosen);
            write_block_levels<false>(general_out.writer, pairs, k.intra, fast, chosen);
        }
        ASSERT_EQ(whole.text(), general_out.text());
    }
}

}  // namespace
}  // namespace quorvex::test
