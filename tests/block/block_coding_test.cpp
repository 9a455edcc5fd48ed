// Block requantizer: DC copy, coefficient readers with their thinning rules,
// the empty-block rule, damaged blocks and the block writers, as bit strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "block/block_coding.h"
#include "syntax/scan_tables.h"
#include "syntax/mb_tables.h"
#include "support/bit_strings.h"
#include "support/block_kinds.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

// ---------------------------------------------------------------------------
// Running the readers and writers on bit strings.

struct Rewritten {
    std::string out;
    uint64_t consumed = 0;
    std::array<int16_t, 64> block{};  // as the reader left it, raster order
};

constexpr int16_t kDcMark = 77;  // stands for the DC differential of an intra block

// Reads one block's coefficient codes from `in` and writes the block again,
// as the slice layer does once the DC (for intra blocks) has been copied.
Rewritten rewrite_block(Kind kind, const std::string& in, const BlockContext& c) {
    BitInput input(in);
    BitOutput output;
    Rewritten r;
    int16_t block[64] = {};
    if (is_intra(kind)) block[0] = kDcMark;
    read_block(kind, input.reader, c, block);
    std::copy(block, block + 64, r.block.begin());
    write_block(kind, output.writer, c.scan, block);
    r.out = output.text();
    r.consumed = input.consumed();
    return r;
}

// A block holding `levels` (scan position, level) in raster order.
std::array<int16_t, 64> block_of(std::initializer_list<std::pair<int, int>> levels, int16_t dc = 0) {
    std::array<int16_t, 64> b{};
    b[0] = dc;
    for (auto [pos, level] : levels) b[kZigzagScan[static_cast<std::size_t>(pos)]] = static_cast<int16_t>(level);
    return b;
}

// ---------------------------------------------------------------------------
// Writers.

struct WriterCase {
    const char* name;
    Kind kind;
    std::initializer_list<std::pair<int, int>> levels;  // (scan position, level)
    const char* expected;
};

const WriterCase kWriterCases[] = {
    {"non-intra +1 at 0: first code", Kind::kNonIntra, {{0, 1}}, "10 10"},
    {"non-intra -1 at 0: first code", Kind::kNonIntra, {{0, -1}}, "11 10"},
    {"non-intra +1 at 2: run-2 code", Kind::kNonIntra, {{2, 1}}, "0101 0 10"},
    {"non-intra +2 at 0: ordinary code first", Kind::kNonIntra, {{0, 2}}, "0100 0 10"},
    {"second coefficient +1 after +1: code 11", Kind::kNonIntra, {{0, 1}, {1, 1}}, "10 11 0 10"},
    {"non-intra -3 after +1", Kind::kNonIntra, {{0, 1}, {1, -3}}, "10 0010 1 1 10"},
    {"level 41: escape", Kind::kNonIntra, {{0, 41}}, "000001 000000 000000101001 10"},
    {"level -41: escape", Kind::kNonIntra, {{0, -41}}, "000001 000000 111111010111 10"},
    {"run 1 level 19: escape", Kind::kNonIntra, {{0, 1}, {2, 19}}, "10 000001 000001 000000010011 10"},
    {"empty non-intra block: +1 at 0", Kind::kNonIntra, {}, "10 10"},
    {"intra B-14 empty", Kind::kIntraB14, {}, "10"},
    {"intra B-15 empty", Kind::kIntraB15, {}, "0110"},
    {"intra B-14 -3 at 1", Kind::kIntraB14, {{1, -3}}, "0010 1 1 10"},
    {"intra B-15 -3 at 1", Kind::kIntraB15, {{1, -3}}, "0111 1 0110"},
    {"intra B-15 +1 at 1", Kind::kIntraB15, {{1, 1}}, "10 0 0110"},
    {"intra B-15 run 1 level 19: escape", Kind::kIntraB15, {{2, 19}}, "000001 000001 000000010011 0110"},
    {"intra 2047 at 25: escape", Kind::kIntraB14, {{25, 2047}}, "000001 011000 011111111111 10"},
    {"intra -2048 at 1: escape", Kind::kIntraB14, {{1, -2048}}, "000001 000000 100000000000 10"},
    {"MPEG-1 41: 8-bit escape", Kind::kMpeg1NonIntra, {{0, 41}}, "000001 000000 00101001 10"},
    {"MPEG-1 -127: 8-bit escape", Kind::kMpeg1NonIntra, {{0, -127}}, "000001 000000 10000001 10"},
    {"MPEG-1 128: 0x00 then level", Kind::kMpeg1NonIntra, {{0, 128}}, "000001 000000 00000000 10000000 10"},
    {"MPEG-1 -128: 0x80 then level+256", Kind::kMpeg1NonIntra, {{0, -128}}, "000001 000000 10000000 10000000 10"},
    {"MPEG-1 255", Kind::kMpeg1NonIntra, {{0, 255}}, "000001 000000 00000000 11111111 10"},
    {"MPEG-1 -255", Kind::kMpeg1NonIntra, {{0, -255}}, "000001 000000 10000000 00000001 10"},
    {"MPEG-1 first +1 keeps the first code", Kind::kMpeg1NonIntra, {{0, 1}}, "10 10"},
    {"MPEG-1 empty block", Kind::kMpeg1NonIntra, {}, "10 10"},
    {"MPEG-1 intra 200 at 3", Kind::kMpeg1Intra, {{3, 200}}, "000001 000010 00000000 11001000 10"},
    {"MPEG-1 intra -3 at 1: Table B-14", Kind::kMpeg1Intra, {{1, -3}}, "0010 1 1 10"},
};

TEST(BlockWriters, WriteTheStandardCodes) {
    for (const auto& tc : kWriterCases) {
        SCOPED_TRACE(tc.name);
        auto block = block_of(tc.levels, is_intra(tc.kind) ? kDcMark : 0);
        BitOutput out;
        write_block(tc.kind, out.writer, kZigzagScan.data(), block.data());
        EXPECT_EQ(out.text(), bits(tc.expected));
    }
}

TEST(BlockWriters, FollowTheScanTable) {
    // Raster index 1 is scan position 1 in zigzag order and 4 in alternate order.
    int16_t block[64] = {};
    block[1] = 2;
    BitOutput zigzag;
    write_non_intra<false>(zigzag.writer, kZigzagScan.data(), block);
    EXPECT_EQ(zigzag.text(), bits("0001 10 0 10"));  // run 1 level 2
    BitOutput alternate;
    write_non_intra<false>(alternate.writer, kAlternateScan.data(), block);
    EXPECT_EQ(alternate.text(), bits("0000 0011 11 0 10"));  // run 4 level 2
}

struct PairCase {
    const char* name;
    bool b15;
    bool mpeg1;
    int run;
    int level;
    const char* expected;
};

constexpr PairCase kPairCases[] = {
    {"run 31 level 1: 16-bit code", false, false, 31, 1, "0000 0000 0001 1011 0"},
    {"run 31 level -1 in B-15", true, false, 31, -1, "0000 0000 0001 1011 1"},
    {"run 32: escape", false, false, 32, 1, "000001 100000 000000000001"},
    {"run 17 level 1", false, false, 17, 1, "0000 0001 1111 0"},
    {"run 0 level 40", false, false, 0, 40, "0000 0000 0010 000 0"},
    {"run 0 level 40 in B-15", true, false, 0, 40, "0000 0000 0010 000 0"},
    {"run 0 level 15 in B-15: own code", true, false, 0, -15, "1111 1111 1"},
    {"run 0 level 15 in B-14", false, false, 0, -15, "0000 0000 1011 1 1"},
    {"run 2 level 4 in B-15", true, false, 2, 4, "0000 0011 00 0"},
    {"run 63 escape, MPEG-1", false, true, 63, -2, "000001 111111 11111110"},
};

TEST(BlockWriters, RunLevelPairs) {
    for (const auto& tc : kPairCases) {
        SCOPED_TRACE(tc.name);
        BitOutput out;
        const PairCodeTable& t = tc.b15 ? kB15PairCodes : kB14PairCodes;
        if (tc.mpeg1) {
            put_run_level<true>(out.writer, t, tc.run, tc.level);
        } else {
            put_run_level<false>(out.writer, t, tc.run, tc.level);
        }
        EXPECT_EQ(out.text(), bits(tc.expected));
    }
}

// The requantizers write kept levels from packed words: each must be the
// code (or escape) that put_run_level writes for its pair.
TEST(BlockWriters, PackedWordsAreTheCodesOfTheirPairs) {
    struct PackedCase {
        const char* name;
        const PackedPairCodes* packed;
        const PairCodeTable* codes;
        bool mpeg1;
    };
    const PackedCase cases[] = {
        {"B-14", &kB14Packed, &kB14PairCodes, false},
        {"B-15", &kB15Packed, &kB15PairCodes, false},
        {"B-14 MPEG-1", &kB14PackedMpeg1, &kB14PairCodes, true},
    };
    for (const auto& tc : cases) {
        for (int level = -kPackedMaxLevel; level <= kPackedMaxLevel; ++level) {
            if (level == 0) continue;
            for (int run = 0; run < 32; ++run) {
                SCOPED_TRACE(testing::Message() << tc.name << " run " << run << " level " << level);
                BitOutput expected;
                if (tc.mpeg1) {
                    put_run_level<true>(expected.writer, *tc.codes, run, level);
                } else {
                    put_run_level<false>(expected.writer, *tc.codes, run, level);
                }
                const uint32_t word =
                    (*tc.packed)[static_cast<std::size_t>((level + kPackedMaxLevel) * 32 + run)];
                EXPECT_EQ(field(word >> 8, word & 0xFF), expected.text());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// DC sizes and differentials pass through bit for bit.

struct DcCase {
    const char* name;
    bool luma;
    const char* bits;
};

constexpr DcCase kDcCases[] = {
    {"luma 0", true, "100"},
    {"chroma 0", false, "00"},
    {"luma -1", true, "00 0"},
    {"chroma -1", false, "01 0"},
    {"chroma +1", false, "01 1"},
    {"luma 2047", true, "1111 1111 1 111 1111 1111"},
    {"luma -2047", true, "1111 1111 1 000 0000 0000"},
    {"chroma 2047", false, "1111 1111 11 111 1111 1111"},
    {"chroma -2047", false, "1111 1111 11 000 0000 0000"},
    {"chroma size 6", false, "1111 10 101010"},
    {"luma size 7", true, "1111 10 0000001"},
};

TEST(DcCopy, CopiesSizeCodeAndDifferentialExactly) {
    const std::string after = "0110 1001 1100 0101";
    for (const auto& tc : kDcCases) {
        SCOPED_TRACE(tc.name);
        const std::string dc = bits(tc.bits);
        BitInput in(dc + bits(after));
        BitOutput out;
        if (tc.luma) {
            copy_dc<true>(in.reader, out.writer);
        } else {
            copy_dc<false>(in.reader, out.writer);
        }
        EXPECT_EQ(in.consumed(), dc.size());
        EXPECT_EQ(out.text(), dc);
        EXPECT_EQ(field(peek(in.reader, 16), 16), bits(after));
    }
}

// ---------------------------------------------------------------------------
// Thinning rules, for table codes and escapes of both signs.

struct ThinCase {
    bool intra;
    int pos;
    int level;  // magnitude
    int weight;
    int q;
    bool kept;
};

constexpr ThinCase kThinCases[] = {
    // Intra: positions 1 and 2 always kept, (w * m * q) / 16 >= 2i + 1 up to 25.
    {true, 1, 1, 1, 1, true},
    {true, 2, 1, 1, 1, true},
    {true, 3, 3, 16, 2, false},
    {true, 3, 4, 16, 2, true},
    {true, 3, 1, 37, 3, false},  // 111 / 16 = 6
    {true, 3, 1, 112, 1, true},  // 7
    {true, 10, 2, 20, 8, false},
    {true, 10, 5, 20, 8, true},
    {true, 11, 11, 16, 2, false},
    {true, 11, 12, 16, 2, true},
    {true, 25, 25, 16, 2, false},
    {true, 25, 26, 16, 2, true},
    {true, 26, 40, 255, 112, false},
    {true, 26, 2047, 255, 112, false},
    // Non-intra: ((2m + 1) * w * q) / 32 >= 3i + 1 up to 10.
    {false, 0, 1, 16, 2, true},
    {false, 0, 1, 8, 1, false},
    {false, 0, 1, 11, 1, true},   // 33 / 32 = 1
    {false, 0, 1, 10, 1, false},  // 30 / 32 = 0
    {false, 1, 1, 16, 2, false},
    {false, 1, 2, 16, 2, true},
    {false, 2, 2, 16, 2, false},
    {false, 2, 3, 16, 2, true},
    {false, 3, 4, 16, 2, false},
    {false, 3, 5, 16, 2, true},
    {false, 4, 3, 16, 8, true},
    {false, 10, 14, 16, 2, false},
    {false, 10, 15, 16, 2, true},
    {false, 11, 40, 255, 112, false},
    {false, 11, 2047, 255, 112, false},
};

TEST(Thinning, KeepsExactlyTheCoefficientsThatReachTheThreshold) {
    for (const auto& tc : kThinCases) {
        for (int sign : {1, -1}) {
            for (bool as_escape : {false, true}) {
                const int level = sign * tc.level;
                const int run = tc.intra ? tc.pos - 1 : tc.pos;
                std::string code;
                if (as_escape) {
                    code = escape(run, level);
                } else if (!tc.intra && tc.pos == 0 && tc.level == 1) {
                    code = sign > 0 ? "10" : "11";  // first-coefficient code 1s
                } else {
                    code = table_code(kB14Codes, run, level);
                }
                if (code.empty()) continue;  // no table code for the pair
                SCOPED_TRACE(testing::Message() << (tc.intra ? "intra" : "non-intra") << " pos " << tc.pos
                                                << " level " << level << " w " << tc.weight << " q " << tc.q
                                                << (as_escape ? " escape" : " table code"));
                const Kind kind = tc.intra ? Kind::kIntraB14 : Kind::kNonIntra;
                const std::string in = code + "10";
                const Rewritten r = rewrite_block(kind, in, context_with(tc.weight, tc.q));
                EXPECT_EQ(r.consumed, in.size());
                auto expected = block_of({{tc.pos, tc.kept ? level : 0}}, tc.intra ? kDcMark : 0);
                EXPECT_EQ(r.block, expected);
                std::string out;
                if (tc.kept) {
                    out = !tc.intra && tc.pos == 0 && tc.level == 1 ? (sign > 0 ? "10" : "11")
                                                                   : shortest(kB14Codes, run, level);
                } else if (!tc.intra) {
                    out = "10";  // every coefficient dropped: +1 at position 0
                }
                EXPECT_EQ(r.out, out + "10");
            }
        }
    }
}

TEST(Thinning, IntraTableB15ReadsAndWritesTableB15) {
    // -3 at position 1 (B-15 code 0111), 5 at position 2 (1110 1), 2 at
    // position 5 (0000 111 is run 2 level 2), and 8 at position 6 in the
    // Table B-14 code 0000 0001 1101, which Table B-15 lacks and its reader
    // takes as Table B-14 does.
    const std::string in = bits("0111 1  11101 0  0000 111 0  0000 0001 1101 0  0110");
    const Rewritten r = rewrite_block(Kind::kIntraB15, in, context_with(16, 8));
    EXPECT_EQ(r.consumed, in.size());
    // Position 5: 16 * 2 * 8 / 16 = 32 >= 11 kept; position 6: 128 >= 13 kept.
    EXPECT_EQ(r.block, block_of({{1, -3}, {2, 5}, {5, 2}, {6, 8}}, kDcMark));
    // Level 8 at run 0 has no Table B-15 code: written with the B-15 code 1111 011.
    EXPECT_EQ(r.out, bits("0111 1  11101 0  0000 111 0  1111 011 0  0110"));
}

TEST(Thinning, NonIntraBlockWithManyCoefficients) {
    // +1 first, 3 at position 1, -1 at 3 (run 1), 2 at 6 (run 2, escape),
    // then 40 at 11: w 16, q 4.
    const std::string in = "10" + table_code(kB14Codes, 0, 3) + table_code(kB14Codes, 1, -1) + escape(2, 2) +
                           table_code(kB14Codes, 4, 1) + escape(0, 40) + "10";
    // Position 0: 3*16*4/32 = 6 >= 1 kept. 1: 7*64/32 = 14 >= 4 kept.
    // 3: 3*64/32 = 6 < 10 dropped. 6: 5*64/32 = 10 < 19 dropped.
    // 11 (run 4 level 1) and 12 (escape 40): past 10, dropped.
    const Rewritten r = rewrite_block(Kind::kNonIntra, in, context_with(16, 4));
    EXPECT_EQ(r.consumed, in.size());
    EXPECT_EQ(r.block, block_of({{0, 1}, {1, 3}}));
    EXPECT_EQ(r.out, "10" + table_code(kB14Codes, 0, 3) + "10");
}

// Random blocks under random matrices, scales and both scans, against the
// thinning rules applied here to each (scan position, raster index).
bool model_keeps(bool intra, int i, int w, int m, int q) {
    if (intra) return i <= 2 || (i <= 25 && w * m * q / 16 >= 2 * i + 1);
    return i <= 10 && (2 * m + 1) * w * q / 32 >= 3 * i + 1;
}

TEST(Thinning, RandomBlocksFollowTheRulesAtEveryPosition) {
    const TestSeed seed(4242);
    std::mt19937 rng(seed);
    for (int round = 0; round < 3000; ++round) {
        const Kind kind = kKinds[round % 5];
        const bool intra = is_intra(kind);
        const bool mpeg1 = is_mpeg1(kind);
        const bool b15 = kind == Kind::kIntraB15;
        BlockContext c = context_with(1, 1 + static_cast<int>(rng() % 112));
        c.scan = (rng() & 1) ? kAlternateScan.data() : kZigzagScan.data();
        uint8_t* matrix = intra ? c.intra_quantiser_matrix : c.non_intra_quantiser_matrix;
        for (int j = 0; j < 64; ++j) matrix[j] = static_cast<uint8_t>(1 + rng() % 255);

        // Input: random (run, level) pairs, each in its table code or an escape.
        std::string in;
        std::array<int16_t, 64> expected{};
        if (intra) expected[0] = kDcMark;
        std::vector<std::pair<int, int>> kept;  // (scan position, level)
        int pos = intra ? 0 : -1;
        for (;;) {
            const int run = (rng() % 4 == 0) ? static_cast<int>(rng() % 40) : static_cast<int>(rng() % 3);
            if (pos + run + 1 > 63) break;
            pos += run + 1;
            const int max_level = mpeg1 ? 255 : 2047;
            int m = (rng() % 8 == 0) ? 1 + static_cast<int>(rng() % max_level) : 1 + static_cast<int>(rng() % 4);
            const int level = (rng() & 1) ? -m : m;
            const bool first = in.empty();
            std::string code;
            if (!intra && first && run == 0 && m == 1) {
                code = level > 0 ? "10" : "11";
            } else if (rng() % 3 != 0) {
                code = b15 ? table_code(kB15Codes, run, level) : table_code(kB14Codes, run, level);
            }
            if (code.empty()) code = mpeg1 ? mpeg1_escape(run, level) : escape(run, level);
            in += code;
            const int j = c.scan[pos];
            if (model_keeps(intra, pos, matrix[j], m, c.quantizer_scale)) {
                expected[static_cast<std::size_t>(j)] = static_cast<int16_t>(level);
                kept.push_back({pos, level});
            }
        }
        in += b15 ? "0110" : "10";

        // Output: the kept levels in their shortest codes.
        std::string out;
        int last = intra ? 0 : -1;
        for (auto [p, level] : kept) {
            const int run = p - last - 1;
            if (!intra && out.empty() && run == 0 && (level == 1 || level == -1)) {
                out += level > 0 ? "10" : "11";
            } else {
                out += b15 ? shortest(kB15Codes, run, level) : shortest(kB14Codes, run, level, mpeg1);
            }
            last = p;
        }
        if (!intra && kept.empty()) out = "10";
        out += b15 ? "0110" : "10";

        SCOPED_TRACE(testing::Message() << "round " << round << " input " << in);
        const Rewritten r = rewrite_block(kind, in, c);
        ASSERT_EQ(r.consumed, in.size());
        ASSERT_EQ(r.block, expected);
        ASSERT_EQ(r.out, out);
    }
}

// The requantizers test table-decoded levels against per-position
// thresholds made once per scale; they must keep exactly what the rules keep,
// for every weight, every scale of either quantiser_scale type, every
// position and every level a table code carries.
TEST(Thinning, KeepThresholdsAgreeWithTheRules) {
    for (const FastCoefTable* fast : {&kB14Fast, &kB14FirstFast, &kB15Fast}) {
        for (const FastCoefEntry& f : fast->entries) {
            ASSERT_LE(f.level < 0 ? -f.level : f.level, kFastMaxLevel);
        }
    }
    std::vector<int> scales;
    for (int code = 0; code < 32; ++code) {
        scales.push_back(2 * code);
        scales.push_back(kNonLinearQuantiserScale[static_cast<std::size_t>(code)]);
    }
    long mismatches = 0;
    std::string first_mismatch;
    for (int w = 0; w < 256; ++w) {
        const std::vector<uint8_t> weight(64, static_cast<uint8_t>(w));
        for (const int q : scales) {
            uint8_t intra_from[64];
            uint8_t non_intra_from[64];
            intra_keep_thresholds(weight.data(), q, intra_from);
            non_intra_keep_thresholds(weight.data(), q, non_intra_from);
            for (int i = 0; i < 64; ++i) {
                for (int m = 1; m <= kFastMaxLevel; ++m) {
                    for (const bool intra : {true, false}) {
                        if (intra && i == 0) continue;  // the DC is never requantized
                        const bool kept = m >= (intra ? intra_from : non_intra_from)[i];
                        if (kept == model_keeps(intra, i, w, m, q)) continue;
                        if (mismatches++ == 0) {
                            first_mismatch = (intra ? "intra" : "non-intra") + std::string(" w ") +
                                             std::to_string(w) + " q " + std::to_string(q) + " i " +
                                             std::to_string(i) + " m " + std::to_string(m);
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "first at " << first_mismatch;
}

// ---------------------------------------------------------------------------
// MPEG-1 escapes are read in every form and written in the shortest.

struct Mpeg1EscapeCase {
    const char* name;
    const char* level_bits;  // after 000001 and the run 000000
    int level;
};

constexpr Mpeg1EscapeCase kMpeg1Escapes[] = {
    {"8-bit positive", "00000101", 5},
    {"8-bit negative", "11111011", -5},
    {"8-bit 127", "01111111", 127},
    {"8-bit -127", "10000001", -127},
    {"0x00 + 200", "00000000 11001000", 200},
    {"0x00 + 128", "00000000 10000000", 128},
    {"0x80 + (-200 + 256)", "10000000 00111000", -200},
    {"0x80 + (-128 + 256)", "10000000 10000000", -128},
    {"0x00 + small level, longer than needed", "00000000 00000101", 5},
    {"0x80 + (-5 + 256), longer than needed", "10000000 11111011", -5},
};

TEST(Mpeg1Escapes, ReadInEveryFormWrittenInTheShortest) {
    for (const auto& tc : kMpeg1Escapes) {
        for (bool intra : {true, false}) {
            SCOPED_TRACE(testing::Message() << tc.name << (intra ? " intra" : " non-intra"));
            // Position 1 intra (always kept), position 0 non-intra with w, q that keep it.
            const std::string in = "000001 000000" + bits(tc.level_bits) + "10";
            const Rewritten r = rewrite_block(intra ? Kind::kMpeg1Intra : Kind::kMpeg1NonIntra, bits(in),
                                              context_with(16, 16));
            EXPECT_EQ(r.consumed, bits(in).size());
            const int pos = intra ? 1 : 0;
            EXPECT_EQ(r.block, block_of({{pos, tc.level}}, intra ? kDcMark : 0));
            EXPECT_EQ(r.out, shortest(kB14Codes, 0, tc.level, true) + "10");
        }
    }
}

// ---------------------------------------------------------------------------
// Damaged blocks: forbidden codes, runs past the block, escape levels of 0.

struct DamagedCase {
    const char* name;
    Kind kind;
    std::string in;
    uint64_t consumed;
    std::initializer_list<std::pair<int, int>> block;  // what the reader keeps
    std::string out;
};

TEST(DamagedBlocks, EndTheBlockWithTheLevelsReadSoFar) {
    const std::string forbidden = "0000 0000 0000 1010";
    const DamagedCase cases[] = {
        // A forbidden code takes 16 bits, then 2 (4 with Table B-15) more as the end of block.
        {"intra forbidden after a level", Kind::kIntraB14, bits("011 0" + forbidden + "10 111"), 22, {{2, 1}},
         bits("011 0 10")},
        {"intra B-15 forbidden first", Kind::kIntraB15, bits(forbidden + "0110 111"), 20, {}, bits("0110")},
        {"non-intra forbidden first: +1 at 0", Kind::kNonIntra, bits(forbidden + "10 111"), 18, {}, bits("10 10")},
        {"non-intra forbidden after a level", Kind::kNonIntra, bits("11" + forbidden + "10"), 20, {{0, -1}},
         bits("11 10")},
        // An escape whose run carries the position past 63 ends the block; only the
        // end-of-block length is dropped.
        {"intra escape past the block", Kind::kIntraB14, bits("000001 111111 000000000001 10"), 2, {}, bits("10")},
        {"non-intra escape past the block", Kind::kNonIntra, bits("10" + escape(63, 1) + "10"), 4, {{0, 1}},
         bits("10 10")},
        // A table code whose run overruns the block, in the escape range (0010 0000 is
        // run 13): read as an escape with the run in the 6 bits after its first 6 bits.
        // Here from position 50 with those bits 000010: position 2, level 5.
        {"non-intra overrun read as escape", Kind::kNonIntra,
         bits(escape(50, 1) + "0010 0000 0 010" + "0000 0000 0101" + "10"), 50, {{2, 5}},
         bits(table_code(kB14Codes, 2, 5) + "10")},
        // The same landing on position 0 of an intra block stores nothing there.
        {"intra overrun onto the DC position", Kind::kIntraB14,
         bits(escape(49, 1) + "0010 0000 0 000" + "0000 0000 0101" + "10"), 50, {}, bits("10")},
        // A kept escape level of 0 does not count as kept: the block gets +1 at 0.
        {"non-intra escape level 0", Kind::kNonIntra, bits(escape(3, 0) + "10"), 26, {}, bits("10 10")},
        {"non-intra two escape levels of 0", Kind::kNonIntra, bits(escape(0, 0) + escape(0, 0) + "10"), 50, {},
         bits("10 10")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Rewritten r = rewrite_block(tc.kind, tc.in, context_with(255, 112));
        EXPECT_EQ(r.consumed, tc.consumed);
        EXPECT_EQ(r.block, block_of(tc.block, is_intra(tc.kind) ? kDcMark : 0));
        EXPECT_EQ(r.out, tc.out);
    }
}

}  // namespace
}  // namespace quorvex::test
