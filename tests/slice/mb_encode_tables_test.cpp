// Macroblock-level encode tables: every code word written decodes back to
// its value through the decoder's tables, exactly the standard's values have
// codes, and spot code words as the standard prints them.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/bit_strings.h"
#include "syntax/mb_encode_tables.h"

namespace quorvex::test {
namespace {

// A code word's bits followed by random bits, left-aligned in a window.
uint64_t window_of(const CodeWord& c, std::mt19937_64& rng) {
    // The length must be 1 to 64: length 0 would shift a 64-bit value by 64, which is undefined.
    // The code "01" (bits 1, len 2) becomes 1 << 62, so its first digit lands on the top bit of
    // the window.
    const uint64_t code = uint64_t{c.bits} << (64 - c.len);
    // Shifting the random word right by len clears its top len bits, so the tail cannot alter the
    // code.
    return code | (rng() >> c.len);
}

// Width has to match the table, which needs 2^Width entries because the window's top Width bits
// are the index. With Width 6, a window starting 001 gives an index from 8 to 15, and all eight
// slots have to hold the same entry.
template <unsigned Width, std::size_t N>
vlc::Entry decode(const std::array<vlc::Entry, N>& table, uint64_t window) {
    return table[window >> (64 - Width)];
}

std::string text(const CodeWord& c) { return field(c.bits, c.len); }

struct TypeCase {
    const char* name;
    const MbTypeEncodeTable* encode;
    // Hides the index width, which is a template argument of decode and differs between the
    // tables.
    std::function<vlc::Entry(uint64_t)> decode;
    std::set<int> values;  // the flag combinations the standard's table lists
};

// D uses no lookup table here. Its lambda tests the top bit alone: 1 yields intra with length 1,
// and 0 yields length 0, which the test's length check would reject.
std::vector<TypeCase> type_cases() {
    return {
        {"I", &kMbTypeIEncode, [](uint64_t w) { return decode<2>(kMbTypeITable, w); },
         {kMbIntra, kMbIntra | kMbQuant}},
        {"P", &kMbTypePEncode, [](uint64_t w) { return decode<6>(kMbTypePTable, w); },
         {kMbForward | kMbPattern, kMbPattern, kMbForward, kMbIntra, kMbQuant | kMbForward | kMbPattern,
          kMbQuant | kMbPattern, kMbQuant | kMbIntra}},
        {"B", &kMbTypeBEncode, [](uint64_t w) { return decode<6>(kMbTypeBTable, w); },
         {kMbForward | kMbBackward, kMbForward | kMbBackward | kMbPattern, kMbBackward, kMbBackward | kMbPattern,
          kMbForward, kMbForward | kMbPattern, kMbIntra, kMbQuant | kMbForward | kMbBackward | kMbPattern,
          kMbQuant | kMbForward | kMbPattern, kMbQuant | kMbBackward | kMbPattern, kMbQuant | kMbIntra}},
        {"D", &kMbTypeDEncode, [](uint64_t w) { return w >> 63 ? vlc::Entry{kMbIntra, 0, 1} : vlc::Entry{0, 0, 0}; },
         {kMbIntra}},
    };
}

TEST(MacroblockTypeEncode, CodesExactlyTheStandardsCombinationsAndDecodesBack) {
    std::mt19937_64 rng(7);
    for (const TypeCase& t : type_cases()) {
        SCOPED_TRACE(t.name);
        std::set<int> coded;
        for (std::size_t flags = 0; flags < kMbTypeFlagCombinations; ++flags) {
            const CodeWord& c = (*t.encode)[flags];
            // Length 0 marks a combination without a code. It has to be left out before window_of,
            // which cannot shift by 64.
            if (c.len == 0) continue;
            coded.insert(static_cast<int>(flags));
            // A short code fills many slots, for instance 16 of 64 for a 2-bit code in a 6-bit
            // table, so several random tails sample different ones.
            for (int trial = 0; trial < 8; ++trial) {
                const vlc::Entry e = t.decode(window_of(c, rng));
                EXPECT_EQ(e.value, static_cast<int>(flags)) << text(c);
                EXPECT_EQ(e.len, c.len) << text(c);
            }
        }
        // Comparing whole sets catches an extra code as well as a missing one.
        EXPECT_EQ(coded, t.values);
    }
}

TEST(MacroblockTypeEncode, SpotCodesAndPictureTypes) {
    EXPECT_EQ(text(kMbTypeIEncode[kMbIntra | kMbQuant]), "01");
    EXPECT_EQ(text(kMbTypePEncode[kMbForward]), "001");
    EXPECT_EQ(text(kMbTypePEncode[kMbQuant | kMbIntra]), "000001");
    EXPECT_EQ(text(kMbTypeBEncode[kMbForward | kMbBackward]), "10");
    EXPECT_EQ(text(kMbTypeBEncode[kMbQuant | kMbBackward | kMbPattern]), "000010");
    EXPECT_EQ(text(kMbTypeDEncode[kMbIntra]), "1");
    // A P macroblock cannot be predicted backward; an I macroblock is intra.
    EXPECT_EQ(kMbTypePEncode[kMbBackward | kMbPattern].len, 0);
    EXPECT_EQ(kMbTypeIEncode[kMbPattern].len, 0);
    EXPECT_EQ(mb_type_encode_table(1), &kMbTypeIEncode);
    EXPECT_EQ(mb_type_encode_table(2), &kMbTypePEncode);
    EXPECT_EQ(mb_type_encode_table(3), &kMbTypeBEncode);
    EXPECT_EQ(mb_type_encode_table(4), &kMbTypeDEncode);
    EXPECT_EQ(mb_type_encode_table(0), nullptr);
    EXPECT_EQ(mb_type_encode_table(5), nullptr);
}

TEST(CodedBlockPatternEncode, EveryPatternButZeroDecodesBack) {
    std::mt19937_64 rng(9);
    EXPECT_EQ(kCbp420Encode[0].len, 0) << "pattern 0 is forbidden with 4:2:0";
    std::set<std::string> words;
    for (int pattern = 1; pattern < 64; ++pattern) {
        const CodeWord& c = kCbp420Encode[static_cast<std::size_t>(pattern)];
        // These checks are fatal because window_of cannot take length 0 and a 9-bit index cannot
        // resolve a longer code.
        ASSERT_GE(c.len, 3) << pattern;
        ASSERT_LE(c.len, 9) << pattern;
        words.insert(text(c));
        for (int trial = 0; trial < 8; ++trial) {
            const vlc::Entry e = decode<9>(kCbpTable, window_of(c, rng));
            EXPECT_EQ(e.value, pattern);
            EXPECT_EQ(e.len, c.len);
        }
    }
    EXPECT_EQ(words.size(), 63u);
    EXPECT_EQ(text(kCbp420Encode[60]), "111");
    EXPECT_EQ(text(kCbp420Encode[1]), "01011");
    EXPECT_EQ(text(kCbp420Encode[63]), "001100");
    EXPECT_EQ(text(kCbp420Encode[39]), "000000010");
}

// Reads one address increment with the decoder's table: escapes add 33.
unsigned read_increment(const std::string& bits_text, std::size_t& pos) {
    unsigned escape = 0;
    for (;;) {
        std::string window = bits_text.substr(pos, 11);
        // Near the end fewer than 11 digits remain. Padding on the right keeps the code
        // left-aligned: a final "1" becomes 10000000000, index 1024.
        window.resize(11, '0');
        const vlc::Entry& e = kMbaTable[std::stoul(window, nullptr, 2)];
        if (e.value == kMbaEscape) {
            escape += 33;
            pos += e.len;
            continue;
        }
        // No increment is 0, so 0 reports an invalid code, and pos stays in front of it.
        if (e.value < 0) return 0;
        pos += e.len;
        // The table holds the increment minus 1. For 34, one escape gives 33 and the code "1"
        // gives value 0, so the result is 33 + 0 + 1.
        return escape + static_cast<unsigned>(e.value) + 1;
    }
}

TEST(AddressIncrementEncode, IncrementsWithAndWithoutEscapesReadBack) {
    EXPECT_EQ(text(kMbaEncode[0]), "1");
    EXPECT_EQ(text(kMbaEncode[32]), "00000011000");
    EXPECT_EQ(text(kMbaEscapeCode), "00000001000");
    std::string all;
    std::vector<unsigned> written;
    // The values sit around multiples of 33: 33 takes no escape, 34 and 66 take one, 67 takes two.
    // 1000 takes 30 escapes (990) and then the code for 10.
    for (unsigned increment : {1u, 2u, 7u, 16u, 32u, 33u, 34u, 66u, 67u, 100u, 1000u}) {
        std::string one;
        encode_mba_increment(increment, [&](uint32_t b, unsigned len) { one += field(b, len); });
        EXPECT_EQ(one.size(), mba_increment_bits(increment)) << increment;
        all += one;
        written.push_back(increment);
    }
    std::size_t pos = 0;
    for (unsigned increment : written) EXPECT_EQ(read_increment(all, pos), increment);
    EXPECT_EQ(pos, all.size());
    EXPECT_EQ(mba_increment_bits(34), 11u + 1u);
    // 66 is one escape and the 11-bit code for 33. Two escapes would leave 0, which has no code.
    EXPECT_EQ(mba_increment_bits(66), 11u + 11u);
}

}  // namespace
}  // namespace quorvex::test
