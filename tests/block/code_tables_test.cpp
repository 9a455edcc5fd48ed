// Variable-length code tables: the code-word lists against ISO/IEC 13818-2,
// and every lookup table the library decodes with against its list.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "syntax/coef_tables.h"
#include "syntax/mb_tables.h"
#include "support/bit_strings.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

// Checks decode and encode tables against plain code lists that are slow to search but easy to
// verify. Each list becomes strings of 0s and 1s, bundled by code_sets() with a lookup on a
// left-aligned 64-bit window and a rule for windows that hold no code; CodeSetTest runs the same
// four tests on each bundle, chosen by index. Other tests rebuild the combined modes entries,
// compare the lists with ranges and hand-copied samples, and map the encode tables back to the
// lists. Table tests prove agreement with the lists, and list tests tie the lists to the standard.
struct RefCode {
    std::string bits;
    int value;
    // Holds the level in the coefficient sets, where value is the run.
    int extra;
};

// The common form into which both the table lookups and the reference search are brought, so that
// one comparison covers value, extra and length together.
struct Decoded {
    int value;
    int extra;
    int len;
    bool operator==(const Decoded&) const = default;
};

// Lets gtest print the three fields when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
    return os << "{value " << d.value << ", extra " << d.extra << ", len " << d.len << "}";
}

// One code set: its code words, the lookup the library decodes it with, and
// the windows the decoder is documented to map to a filler.
struct CodeSet {
    std::string name;
    std::vector<RefCode> codes;
    unsigned width;  // longest code; a window's leading `width` bits decide
    // Takes the next 64 bits of a stream with the first bit at the top; the code's length comes
    // back in len, and nothing is consumed.
    std::function<Decoded(uint64_t window)> decode;
    std::function<bool(uint32_t prefix)> is_filler;  // prefix: the leading `width` bits
    // Compared only for windows that begin with no code, so sets whose codes cover every window
    // leave it at its default.
    Decoded filler;
};

template <std::size_t N>
std::vector<RefCode> ref_codes(const std::array<vlc::Code, N>& list) {
    std::vector<RefCode> out;
    for (const auto& c : list) out.push_back({code_bits(c), c.value, c.extra});
    return out;
}

// Counts the zeros before the first 1. A string without any 1 counts in full, so the result is
// never npos cast to a small type.
unsigned leading_zeros(const std::string& b) {
    const auto one = b.find('1');
    return one == std::string::npos ? static_cast<unsigned>(b.size()) : static_cast<unsigned>(one);
}

// Wraps a flat table indexed by the top W bits of the window, so the table needs an entry for each
// of the 2^W indexes. A code shorter than W must fill every index it begins: with W = 2, a one-bit
// code 0 owns entries 0 and 1. The table is captured by reference and must outlive the returned
// function.
template <unsigned W, std::size_t N>
std::function<Decoded(uint64_t)> direct(const std::array<vlc::Entry, N>& table) {
    return [&table](uint64_t window) {
        const vlc::Entry& e = table[window >> (64 - W)];
        return Decoded{e.value, e.extra, e.len};
    };
}

// Translates a coefficient entry into the terms of the lists. The entry stores run + 1, so run_inc
// 1 means run 0, while the end and escape markers have to be caught before the subtraction and
// turned into kEndOfBlock and kEscape. The table is held by reference, as in direct().
std::function<Decoded(uint64_t)> coefficient(const CoefTable& table) {
    return [&table](uint64_t window) {
        const CoefEntry& e = coef_lookup(table, window);
        const int run = e.run_inc == kRunIncEnd      ? kEndOfBlock
                        : e.run_inc == kRunIncEscape ? kEscape
                                                     : e.run_inc - 1;
        return Decoded{run, e.level, e.len};
    };
}

// The coefficient sets: Table B-14 after the first coefficient, Table B-14
// for the first coefficient of a non-intra block (1s in place of 10 and 11s),
// and Table B-15, whose decoder reads codes with seven or more leading zeros
// as Table B-14 does, the ten that Table B-15 lacks included.
std::vector<RefCode> b14_first_codes() {
    // Dropping every code that starts with 1 removes both 10 (end of block) and 11 (run 0, level
    // 1). The single code 1 can then take their place and the set stays prefix-free, since all the
    // remaining codes start with 0.
    std::vector<RefCode> out;
    for (const auto& c : ref_codes(kB14Codes)) {
        if (c.bits[0] == '0') out.push_back(c);
    }
    out.push_back({"1", 0, 1});
    return out;
}

// Splits at seven leading zeros: 0000 0010 0 has six and is taken from B-15, while 0000 0001 1100
// has seven and is taken from B-14. The two halves cannot clash, because a code from one differs
// from a code of the other within the first seven bits.
std::vector<RefCode> b15_decoder_codes() {
    std::vector<RefCode> out;
    for (const auto& c : ref_codes(kB15Codes)) {
        if (leading_zeros(c.bits) <= 6) out.push_back(c);
    }
    for (const auto& c : ref_codes(kB14Codes)) {
        if (leading_zeros(c.bits) >= 7) out.push_back(c);
    }
    return out;
}

// Builds the sets on the first call and keeps them for the whole run. The function-local static
// matters because the test instantiation below already asks for the size while globals are being
// initialised, and the tests hold references into the vector.
const std::vector<CodeSet>& code_sets() {
    static const std::vector<CodeSet> sets = [] {
        // For sets in which every window begins with a code; the filler given beside it is never
        // compared.
        const auto none = [](uint32_t) { return false; };
        // Twelve leading zeros in a 16-bit window: forbidden, 16 bits consumed.
        const auto forbidden = [](uint32_t p) { return p < (1u << 4); };
        const Decoded forbidden_entry{kEndOfBlock, 0, 16};
        std::vector<CodeSet> s;
        s.push_back({"mb_address_increment", ref_codes(kMbaCodes), 11, direct<11>(kMbaTable),
                     // Below 0000 0011 000 only the escape (8) and stuffing (15) are codes.
                     [](uint32_t p) { return p < 24 && p != 8 && p != 15; }, Decoded{kMbaNoCode, 0, 0}});
        s.push_back({"mb_type_I", ref_codes(kMbTypeICodes), 2, direct<2>(kMbTypeITable),
                     [](uint32_t p) { return p == 0; }, Decoded{kMbIntra | kMbQuant, 0, 2}});
        s.push_back({"mb_type_P", ref_codes(kMbTypePCodes), 6, direct<6>(kMbTypePTable),
                     [](uint32_t p) { return p == 0; }, Decoded{kMbIntra | kMbQuant, 0, 6}});
        s.push_back({"mb_type_B", ref_codes(kMbTypeBCodes), 6, direct<6>(kMbTypeBTable),
                     [](uint32_t p) { return p == 0; }, Decoded{0, 0, 0}});
        s.push_back({"coded_block_pattern", ref_codes(kCbpCodes), 9, direct<9>(kCbpTable),
                     [](uint32_t p) { return p == 0; }, Decoded{0, 0, 0}});
        // Below 0000 0011 00 no pattern is a code: read as a 10-bit non-zero code.
        s.push_back({"motion_code", ref_codes(kMotionCodeCodes), 10, direct<10>(kMotionCodeTable),
                     [](uint32_t p) { return p < 12; }, Decoded{1, 0, 10}});
        s.push_back({"dmvector", ref_codes(kDmvectorCodes), 2, direct<2>(kDmvectorTable), none, Decoded{}});
        s.push_back({"dc_size_luminance", ref_codes(kDcSizeLumaCodes), 9, direct<9>(kDcSizeLumaTable), none,
                     Decoded{}});
        s.push_back({"dc_size_chrominance", ref_codes(kDcSizeChromaCodes), 10, direct<10>(kDcSizeChromaTable),
                     none, Decoded{}});
        // Sixteen bits is the longest code without its sign; the sign bit belongs neither to the
        // list nor to the decoded length.
        s.push_back({"coef_B14", ref_codes(kB14Codes), 16, coefficient(kB14Table), forbidden, forbidden_entry});
        s.push_back({"coef_B14_first", b14_first_codes(), 16, coefficient(kB14FirstTable), forbidden,
                     forbidden_entry});
        s.push_back({"coef_B15", b15_decoder_codes(), 16, coefficient(kB15Table), forbidden, forbidden_entry});
        return s;
    }();
    return sets;
}

// Slow reference decoder: the list's code that the bit string begins with.
std::optional<RefCode> reference_decode(const std::vector<RefCode>& codes, const std::string& window) {
    // The order of the list does not matter, because a prefix-free list has at most one match. If
    // the window is shorter than a code, compare() sees strings of different length and reports no
    // match, so a cut-off code is not accepted.
    for (const auto& c : codes) {
        if (window.compare(0, c.bits.size(), c.bits) == 0) return c;
    }
    return std::nullopt;
}

// Places the prefix at the top of the 64 bits and fills the rest with the leading bits of tail.
// For prefix 011 and a tail of all ones, w is 3, 3 << 61 sets the top bits and tail >> 3 the
// others, giving 0x7FFFFFFFFFFFFFFF. The prefix may hold only 0 and 1 and at most 64 of them.
uint64_t window_of(const std::string& prefix, uint64_t tail) {
    uint64_t w = 0;
    for (char ch : prefix) w = (w << 1) | static_cast<uint64_t>(ch - '0');
    const auto n = static_cast<unsigned>(prefix.size());
    // Empty and 64-bit prefixes are handled apart because shifting a 64-bit value by 64 is
    // undefined.
    return n == 0 ? tail : (w << (64 - n)) | (n == 64 ? 0 : tail >> n);
}

// Parameterised by index rather than by the set itself, so that gtest handles a plain number and
// the set is fetched from code_sets() when needed.
class CodeSetTest : public ::testing::TestWithParam<std::size_t> {
protected:
    const CodeSet& set() const { return code_sets()[GetParam()]; }
};

// Tests each ordered pair, so a prefix is found whichever code comes first, and a code listed
// twice fails as well. The other tests depend on this property, since reference_decode() returns
// the first match. The length check makes sure that `width` bits are enough to settle any code.
TEST_P(CodeSetTest, ListIsPrefixFree) {
    const auto& codes = set().codes;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_LE(codes[i].bits.size(), set().width) << codes[i].bits;
        for (std::size_t j = 0; j < codes.size(); ++j) {
            if (i == j) continue;
            EXPECT_NE(codes[j].bits.compare(0, codes[i].bits.size(), codes[i].bits), 0)
                << codes[i].bits << " is a prefix of " << codes[j].bits;
        }
    }
}

TEST_P(CodeSetTest, EveryCodeDecodesToItsValueAndLengthWhateverFollows) {
    const TestSeed seed(20261222);
    std::mt19937_64 rng(seed);
    for (const auto& c : set().codes) {
        SCOPED_TRACE(c.bits);
        for (int k = 0; k < 32; ++k) {
            // All zeros and all ones come first, as the extreme neighbours of a code; the other 30
            // tails are random.
            const uint64_t tail = k == 0 ? 0 : k == 1 ? ~uint64_t{0} : rng();
            EXPECT_EQ(set().decode(window_of(c.bits, tail)),
                      (Decoded{c.value, c.extra, static_cast<int>(c.bits.size())}));
        }
    }
}

// Every window of `width` leading bits either begins with a code of the
// list or is one of the documented filler patterns, which decode to the filler.
TEST_P(CodeSetTest, WindowsWithoutCodeAreExactlyTheFillers) {
    const TestSeed seed(7);
    std::mt19937_64 rng(seed);
    const unsigned w = set().width;
    // Exhaustive over the leading bits, at most 65536 windows for the 16-bit sets.
    for (uint32_t p = 0; p < (1u << w); ++p) {
        const std::string prefix = field(p, w);
        const auto code = reference_decode(set().codes, prefix);
        // Checks both directions: a filler pattern must have no code, and a window without a code
        // must be a declared filler.
        ASSERT_EQ(set().is_filler(p), !code.has_value()) << prefix;
        // The random tail shows that bits after the first `width` have no influence on the result.
        const uint64_t window = window_of(prefix, rng());
        if (code) {
            EXPECT_EQ(set().decode(window), (Decoded{code->value, code->extra, static_cast<int>(code->bits.size())}))
                << prefix;
        } else {
            EXPECT_EQ(set().decode(window), set().filler) << prefix;
        }
    }
}

TEST_P(CodeSetTest, TableDecoderAgreesWithReferenceOnRandomWindows) {
    const TestSeed seed(99);
    std::mt19937_64 rng(seed);
    for (int k = 0; k < 20000; ++k) {
        // Random windows biased towards leading zeros, where the long codes are.
        const uint64_t window = rng() >> (rng() % 24);
        // The top 32 bits are enough text, as no code is longer than 16 bits.
        const std::string text = field(static_cast<uint32_t>(window >> 32), 32);
        const auto code = reference_decode(set().codes, text);
        const Decoded expected =
            code ? Decoded{code->value, code->extra, static_cast<int>(code->bits.size())} : set().filler;
        ASSERT_EQ(set().decode(window), expected) << text;
    }
}

// The range ends at the size of code_sets(), so a newly added set is tested without a change here.
// Its name becomes part of the test name and must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(AllCodeSets, CodeSetTest, ::testing::Range<std::size_t>(0, code_sets().size()),
                         [](const auto& param_info) { return code_sets()[param_info.param].name; });

// --- The lists against the standard ---------------------------------------

template <std::size_t N>
std::multiset<int> values_of(const std::array<vlc::Code, N>& list) {
    // A multiset keeps repeats, so a value listed twice makes the comparison fail where a set
    // would hide it.
    std::multiset<int> v;
    for (const auto& c : list) v.insert(c.value);
    return v;
}

// Both ends are included.
std::multiset<int> range_of(int first, int last) {
    std::multiset<int> v;
    for (int i = first; i <= last; ++i) v.insert(i);
    return v;
}

TEST(CodeLists, MacroblockLevelListsHoldEachValueOfTheStandardOnce) {
    // The list stores the address increment less one, so 0 to 32 stand for increments 1 to 33;
    // escape and stuffing are added as values of their own.
    std::multiset<int> mba = range_of(0, 32);
    mba.insert({kMbaEscape, kMbaStuffing});
    EXPECT_EQ(values_of(kMbaCodes), mba);
    EXPECT_EQ(values_of(kCbpCodes), range_of(0, 63));
    // Magnitudes only: the sign of a motion code is not part of the list.
    EXPECT_EQ(values_of(kMotionCodeCodes), range_of(0, 16));
    EXPECT_EQ(values_of(kDmvectorCodes), range_of(-1, 1));
    EXPECT_EQ(values_of(kDcSizeLumaCodes), range_of(0, 11));
    EXPECT_EQ(values_of(kDcSizeChromaCodes), range_of(0, 11));
    EXPECT_EQ(kMbTypeICodes.size(), 2u);
    EXPECT_EQ(kMbTypePCodes.size(), 7u);
    EXPECT_EQ(kMbTypeBCodes.size(), 11u);
    // Each macroblock type code stands for a different set of flags.
    const auto p_types = values_of(kMbTypePCodes);
    const auto b_types = values_of(kMbTypeBCodes);
    // Turning the values into a set drops repeats, so a size equal to the number of codes proves
    // that the flags are distinct.
    EXPECT_EQ(std::set<int>(p_types.begin(), p_types.end()).size(), 7u);
    EXPECT_EQ(std::set<int>(b_types.begin(), b_types.end()).size(), 11u);
}

// The combined modes tables against macroblock_modes() read element by
// element: macroblock_type, a motion_type when the macroblock predicts
// (frame pictures: only without frame_pred_frame_dct), a dct_type in frame
// pictures without frame_pred_frame_dct when it is intra or has a pattern.
// The invalid B type 000000 has no flags but reads a motion type all the same.
TEST(ModesTables, AgreeWithTheModesReadOneElementAtATime) {
    for (const bool b : {false, true}) {
        for (const ModesLayout layout : {ModesLayout::kFramePredFrameDct, ModesLayout::kFrame, ModesLayout::kField}) {
            const auto& table = kModesTables[b ? 1 : 0][static_cast<std::size_t>(layout)];
            for (uint32_t window = 0; window < (1u << kModesBits); ++window) {
                SCOPED_TRACE(testing::Message() << (b ? "B" : "P") << " layout " << static_cast<int>(layout)
                                                << " window " << field(window, kModesBits));
                // The window is the six type bits, then room for two motion type bits and one
                // dct_type bit; shifting out the lower three leaves the index into the type table.
                const vlc::Entry& type = b ? kMbTypeBTable[window >> 3] : kMbTypePTable[window >> 3];
                const auto flags = static_cast<uint8_t>(type.value);
                // The second condition covers the B window 000000. Its type has length 0, so the
                // motion type is read from the first two bits, which are 0: the expected entry has
                // length 2 and motion type 0. With kFramePredFrameDct the length stays 0 and the
                // motion type is 2.
                const bool predicts = (flags & (kMbForward | kMbBackward)) != 0 || (b && flags == 0);
                unsigned len = type.len;
                int motion_type = 0;
                if (predicts) {
                    if (layout == ModesLayout::kFramePredFrameDct) {
                        motion_type = 2;  // frame motion
                    } else {
                        // Takes the two bits right after the type code. For a three-bit type in a
                        // nine-bit window the shift is 9 - 3 - 2 = 4, which brings the fourth and
                        // fifth bits to the bottom for the mask. This must happen before len grows
                        // by 2.
                        motion_type = static_cast<int>(window >> (kModesBits - len - 2)) & 3;
                        len += 2;
                    }
                }
                // The dct_type bit adds to the length only; its value is not part of this
                // comparison.
                if (layout == ModesLayout::kFrame && (flags & (kMbIntra | kMbPattern))) len += 1;
                const ModesEntry& e = table[window];
                EXPECT_EQ(e.flags, flags);
                EXPECT_EQ(e.len, len);
                // An intra macroblock has no motion type to compare, so whatever the table holds
                // there is left unchecked.
                if (!(flags & kMbIntra)) {
                    EXPECT_EQ(e.motion_type, motion_type);
                }
            }
        }
    }
}

// The 111 (run, level) pairs that Tables B-14 and B-15 both list.
std::multiset<std::pair<int, int>> standard_pairs() {
    std::multiset<std::pair<int, int>> pairs;
    // Levels start at 1, since a coefficient of level 0 is not coded as a pair.
    auto add = [&](int run, int max_level) {
        for (int level = 1; level <= max_level; ++level) pairs.insert({run, level});
    };
    // Largest level for each run. The counts add up to 40 + 18 + 5 + 4 + 9 + 20 + 15 = 111.
    add(0, 40);
    add(1, 18);
    add(2, 5);
    add(3, 4);
    for (int run = 4; run <= 6; ++run) add(run, 3);
    for (int run = 7; run <= 16; ++run) add(run, 2);
    for (int run = 17; run <= 31; ++run) add(run, 1);
    return pairs;
}

template <std::size_t N>
void expect_run_level_list(const std::array<vlc::Code, N>& list, const std::string& end_of_block) {
    // Sorts the list into escape, end of block and pairs. Escapes are counted here, but
    // end-of-block codes are not; the caller's size check of 113 settles that, because 113 less
    // 111 pairs and one escape leaves exactly one.
    std::multiset<std::pair<int, int>> pairs;
    int escapes = 0;
    for (const auto& c : list) {
        if (c.value == kEscape) {
            ++escapes;
            EXPECT_EQ(code_bits(c), "000001");
        } else if (c.value == kEndOfBlock) {
            EXPECT_EQ(code_bits(c), end_of_block);
        } else {
            pairs.insert({c.value, c.extra});
        }
    }
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(pairs.size(), 111u);
    EXPECT_EQ(pairs, standard_pairs());
}

TEST(CodeLists, CoefficientListsHoldThe111PairsEscapeAndEndOfBlock) {
    EXPECT_EQ(kB14Codes.size(), 113u);
    EXPECT_EQ(kB15Codes.size(), 113u);
    {
        SCOPED_TRACE("B-14");
        expect_run_level_list(kB14Codes, "10");
    }
    {
        SCOPED_TRACE("B-15");
        expect_run_level_list(kB15Codes, "0110");
    }
    EXPECT_EQ(code_bits(kB14FirstCode), "1");
}

// Code words copied by hand from ISO/IEC 13818-2 (sign bits left out).
struct Spot {
    const char* list;
    // Spaces group the digits for reading; the text goes through bits() before it is compared with
    // a list.
    const char* bits;
    // In the library's terms, not always the standard's: the increment less one for B-1, flags for
    // B-3 and B-4, the run for B-14 and B-15.
    int value;
    int extra;
};

// Samples, not full tables: long and short codes and the ends of the value ranges, to catch a slip
// in a list that the counts and ranges would not show, such as two values swapped.
constexpr Spot kSpots[] = {
    {"B-1", "1", 0, 0},                       // increment 1
    {"B-1", "0000 0101 11", 15, 0},           // increment 16
    {"B-1", "0000 0011 000", 32, 0},          // increment 33
    {"B-1", "0000 0001 000", kMbaEscape, 0},  // macroblock_escape
    {"B-1", "0000 0001 111", kMbaStuffing, 0},
    {"B-3", "001", kMbForward, 0},
    {"B-3", "0001 0", kMbQuant | kMbForward | kMbPattern, 0},
    {"B-4", "0000 10", kMbQuant | kMbBackward | kMbPattern, 0},
    {"B-4", "0011", kMbForward | kMbPattern, 0},
    {"B-9", "111", 60, 0},
    {"B-9", "0101 1", 1, 0},
    {"B-9", "0011 00", 63, 0},
    {"B-9", "0000 0001 1", 27, 0},
    {"B-9", "0000 0000 1", 0, 0},
    {"B-10", "0000 11", 4, 0},
    {"B-10", "0000 0101 1", 8, 0},
    {"B-10", "0000 0011 00", 16, 0},
    {"B-11", "11", -1, 0},
    {"B-12", "100", 0, 0},
    {"B-12", "1111 1111 1", 11, 0},
    {"B-13", "00", 0, 0},
    {"B-13", "1111 10", 6, 0},
    {"B-13", "1111 1111 11", 11, 0},
    {"B-14", "11", 0, 1},
    {"B-14", "011", 1, 1},
    {"B-14", "0010 1", 0, 3},
    {"B-14", "0010 0110", 0, 5},
    {"B-14", "0000 0010 00", 16, 1},
    {"B-14", "0000 0001 1011", 1, 5},
    {"B-14", "0000 0000 1101 1", 26, 1},
    {"B-14", "0000 0000 0010 000", 0, 40},
    {"B-14", "0000 0000 0001 0000", 1, 18},
    {"B-14", "0000 0000 0001 0100", 6, 3},
    {"B-14", "0000 0000 0001 1011", 31, 1},
    {"B-15", "10", 0, 1},
    {"B-15", "0111", 0, 3},
    {"B-15", "1110 0", 0, 4},
    {"B-15", "1111 000", 9, 1},
    {"B-15", "0000 0010 0", 5, 2},
    {"B-15", "0000 0011 00", 2, 4},
    {"B-15", "1111 1111", 0, 15},
    {"B-15", "0000 0001 1100", 3, 3},
    {"B-15", "0000 0000 0001 1011", 31, 1},
};

// The map is built once, but the list is returned as a copy, so a caller must keep it in a
// variable before taking iterators. An unknown name makes at() throw, which fails the test.
std::vector<RefCode> list_named(const std::string& name) {
    static const std::map<std::string, std::vector<RefCode>> lists = {
        {"B-1", ref_codes(kMbaCodes)},        {"B-3", ref_codes(kMbTypePCodes)},
        {"B-4", ref_codes(kMbTypeBCodes)},    {"B-9", ref_codes(kCbpCodes)},
        {"B-10", ref_codes(kMotionCodeCodes)}, {"B-11", ref_codes(kDmvectorCodes)},
        {"B-12", ref_codes(kDcSizeLumaCodes)}, {"B-13", ref_codes(kDcSizeChromaCodes)},
        {"B-14", ref_codes(kB14Codes)},       {"B-15", ref_codes(kB15Codes)},
    };
    return lists.at(name);
}

TEST(CodeLists, SpotValuesFromTheStandard) {
    for (const Spot& s : kSpots) {
        SCOPED_TRACE(std::string(s.list) + " " + s.bits);
        const auto codes = list_named(s.list);
        const auto it =
            std::find_if(codes.begin(), codes.end(), [&](const RefCode& c) { return c.bits == bits(s.bits); });
        // Has to stop the test here, because the next lines dereference the iterator.
        ASSERT_NE(it, codes.end());
        EXPECT_EQ(it->value, s.value);
        EXPECT_EQ(it->extra, s.extra);
    }
}

TEST(CodeLists, NonLinearQuantiserScale) {
    // Table 7-6, q_scale_type 1.
    const std::pair<int, int> spots[] = {{0, 0}, {1, 1}, {8, 8}, {9, 10}, {15, 22}, {16, 24}, {17, 28},
                                         {18, 32}, {24, 56}, {25, 64}, {31, 112}};
    for (auto [code, scale] : spots) EXPECT_EQ(kNonLinearQuantiserScale[code], scale) << code;
    // Sorted and without equal neighbours together mean strictly increasing, so no two codes share
    // a scale.
    EXPECT_TRUE(std::is_sorted(kNonLinearQuantiserScale.begin(), kNonLinearQuantiserScale.end()));
    EXPECT_EQ(std::adjacent_find(kNonLinearQuantiserScale.begin(), kNonLinearQuantiserScale.end()),
              kNonLinearQuantiserScale.end());
}

// --- Encode tables ----------------------------------------------------------

struct PairTableCase {
    const char* name;
    const PairCodeTable* codes;
    // The table for coefficients after the first, used to read the written codes back.
    const CoefTable* decoder;
    std::vector<RefCode> list;
};

TEST(EncodeTables, RunLevelCodesAreTheExactInverseOfTheirLists) {
    const PairTableCase cases[] = {
        {"B-14", &kB14PairCodes, &kB14Table, ref_codes(kB14Codes)},
        {"B-15", &kB15PairCodes, &kB15Table, ref_codes(kB15Codes)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The expected contents of the encode table, keyed by run and level. Entries with a
        // negative value are not pairs and stay out.
        std::map<std::pair<int, int>, std::string> listed;
        for (const auto& c : tc.list) {
            if (c.value >= 0) listed[{c.value, c.extra}] = c.bits;
            if (c.value == kEndOfBlock) {
                EXPECT_EQ(field(tc.codes->end_of_block.code, tc.codes->end_of_block.len), c.bits);
            }
        }
        // Visits the whole grid, not just the listed pairs, so that gaps are tested too: run 31
        // has a code at level 1, while levels 0 and 2 to 40 must be empty.
        for (int run = 0; run < 32; ++run) {
            for (int level = 0; level <= 40; ++level) {
                SCOPED_TRACE(testing::Message() << "run " << run << " level " << level);
                const PairCode& pc = tc.codes->pairs[static_cast<std::size_t>(run)][static_cast<std::size_t>(level)];
                const auto it = listed.find({run, level});
                if (it == listed.end()) {
                    // Length 0 is how the table marks a pair that has no code.
                    EXPECT_EQ(pc.len, 0);
                    continue;
                }
                ASSERT_EQ(field(pc.code, pc.len), it->second);
                // Written with either sign, the code reads back as the pair.
                for (uint32_t sign : {0u, 1u}) {
                    // The sign follows the code as a separate bit. Reading back must give the same
                    // entry for both values, with a length that leaves the sign out. For B-15 this
                    // also shows that its codes with seven or more leading zeros agree with the
                    // B-14 ones its decoder uses.
                    const std::string written = it->second + field(sign, 1);
                    const CoefEntry& e = coef_lookup(*tc.decoder, window_of(written, 0));
                    EXPECT_EQ(e.run_inc, run + 1);
                    EXPECT_EQ(e.level, level);
                    EXPECT_EQ(e.len, static_cast<int>(it->second.size()));
                }
            }
        }
    }
}

// The encode tables are indexed by size, and the lists are read at the same index. Checking that
// entry i of each list has value i is what makes that pairing valid.
TEST(EncodeTables, DcSizeCodesAreTheExactInverseOfTheirLists) {
    for (std::size_t size = 0; size < 12; ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(field(kDcCodeLuma[size].code, kDcCodeLuma[size].len), code_bits(kDcSizeLumaCodes[size]));
        EXPECT_EQ(kDcSizeLumaCodes[size].value, static_cast<int>(size));
        EXPECT_EQ(field(kDcCodeChroma[size].code, kDcCodeChroma[size].len), code_bits(kDcSizeChromaCodes[size]));
        EXPECT_EQ(kDcSizeChromaCodes[size].value, static_cast<int>(size));
    }
}

}  // namespace
}  // namespace quorvex::test
