// DCT coefficient code tables of ISO/IEC 13818-2: DC sizes (Tables B-12,
// B-13) and run/level codes (Tables B-14, B-15), as code-word lists and the
// decode and encode tables built from them.
#ifndef QUORVEX_SYNTAX_COEF_TABLES_H
#define QUORVEX_SYNTAX_COEF_TABLES_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "bits/vlc.h"

namespace quorvex {

// ---------------------------------------------------------------------------
// Code-word lists. Run/level codes are listed without their sign bit; value
// is the run, extra the level. kEndOfBlock and kEscape mark the two special
// code words.

inline constexpr int16_t kEndOfBlock = -1;
inline constexpr int16_t kEscape = -2;

// Table B-12, dct_dc_size_luminance.
inline constexpr std::array<vlc::Code, 12> kDcSizeLumaCodes = {{
    {"100", 0}, {"00", 1}, {"01", 2}, {"101", 3}, {"110", 4}, {"1110", 5},
    {"1111 0", 6}, {"1111 10", 7}, {"1111 110", 8}, {"1111 1110", 9},
    {"1111 1111 0", 10}, {"1111 1111 1", 11},
}};

// Table B-13, dct_dc_size_chrominance.
inline constexpr std::array<vlc::Code, 12> kDcSizeChromaCodes = {{
    {"00", 0}, {"01", 1}, {"10", 2}, {"110", 3}, {"1110", 4}, {"1111 0", 5},
    {"1111 10", 6}, {"1111 110", 7}, {"1111 1110", 8}, {"1111 1111 0", 9},
    {"1111 1111 10", 10}, {"1111 1111 11", 11},
}};

// Long code words (seven or more leading zeros). Table B-15 shares the common
// ones with Table B-14; the others are Table B-14's alone.
#define QUORVEX_B14_ONLY_LONG_CODES \
    {"0000 0001 1101", 0, 8}, {"0000 0001 1000", 0, 9}, {"0000 0001 0011", 0, 10}, \
    {"0000 0001 0000", 0, 11}, {"0000 0001 1011", 1, 5}, {"0000 0001 0100", 2, 4}, \
    {"0000 0000 1101 0", 0, 12}, {"0000 0000 1100 1", 0, 13}, {"0000 0000 1100 0", 0, 14}, \
    {"0000 0000 1011 1", 0, 15}

#define QUORVEX_COMMON_LONG_CODES \
    {"0000 0001 1100", 3, 3}, {"0000 0001 0010", 4, 3}, {"0000 0001 1110", 6, 2}, \
    {"0000 0001 0101", 7, 2}, {"0000 0001 0001", 8, 2}, {"0000 0001 1111", 17, 1}, \
    {"0000 0001 1010", 18, 1}, {"0000 0001 1001", 19, 1}, {"0000 0001 0111", 20, 1}, \
    {"0000 0001 0110", 21, 1}, {"0000 0000 1011 0", 1, 6}, {"0000 0000 1010 1", 1, 7}, \
    {"0000 0000 1010 0", 2, 5}, {"0000 0000 1001 1", 3, 4}, {"0000 0000 1001 0", 5, 3}, \
    {"0000 0000 1000 1", 9, 2}, {"0000 0000 1000 0", 10, 2}, {"0000 0000 1111 1", 22, 1}, \
    {"0000 0000 1111 0", 23, 1}, {"0000 0000 1110 1", 24, 1}, {"0000 0000 1110 0", 25, 1}, \
    {"0000 0000 1101 1", 26, 1}, {"0000 0000 0111 11", 0, 16}, {"0000 0000 0111 10", 0, 17}, \
    {"0000 0000 0111 01", 0, 18}, {"0000 0000 0111 00", 0, 19}, {"0000 0000 0110 11", 0, 20}, \
    {"0000 0000 0110 10", 0, 21}, {"0000 0000 0110 01", 0, 22}, {"0000 0000 0110 00", 0, 23}, \
    {"0000 0000 0101 11", 0, 24}, {"0000 0000 0101 10", 0, 25}, {"0000 0000 0101 01", 0, 26}, \
    {"0000 0000 0101 00", 0, 27}, {"0000 0000 0100 11", 0, 28}, {"0000 0000 0100 10", 0, 29}, \
    {"0000 0000 0100 01", 0, 30}, {"0000 0000 0100 00", 0, 31}, {"0000 0000 0011 000", 0, 32}, \
    {"0000 0000 0010 111", 0, 33}, {"0000 0000 0010 110", 0, 34}, {"0000 0000 0010 101", 0, 35}, \
    {"0000 0000 0010 100", 0, 36}, {"0000 0000 0010 011", 0, 37}, {"0000 0000 0010 010", 0, 38}, \
    {"0000 0000 0010 001", 0, 39}, {"0000 0000 0010 000", 0, 40}, {"0000 0000 0011 111", 1, 8}, \
    {"0000 0000 0011 110", 1, 9}, {"0000 0000 0011 101", 1, 10}, {"0000 0000 0011 100", 1, 11}, \
    {"0000 0000 0011 011", 1, 12}, {"0000 0000 0011 010", 1, 13}, {"0000 0000 0011 001", 1, 14}, \
    {"0000 0000 0001 0011", 1, 15}, {"0000 0000 0001 0010", 1, 16}, {"0000 0000 0001 0001", 1, 17}, \
    {"0000 0000 0001 0000", 1, 18}, {"0000 0000 0001 0100", 6, 3}, {"0000 0000 0001 1010", 11, 2}, \
    {"0000 0000 0001 1001", 12, 2}, {"0000 0000 0001 1000", 13, 2}, {"0000 0000 0001 0111", 14, 2}, \
    {"0000 0000 0001 0110", 15, 2}, {"0000 0000 0001 0101", 16, 2}, {"0000 0000 0001 1111", 27, 1}, \
    {"0000 0000 0001 1110", 28, 1}, {"0000 0000 0001 1101", 29, 1}, {"0000 0000 0001 1100", 30, 1}, \
    {"0000 0000 0001 1011", 31, 1}

// Table B-14 (dct_coefficient_zero), for every coefficient but the first of
// a non-intra block. The first coefficient's "1s" is kB14FirstCode.
inline constexpr std::array<vlc::Code, 113> kB14Codes = {{
    {"10", kEndOfBlock, 0},
    {"11", 0, 1}, {"011", 1, 1}, {"0100", 0, 2}, {"0101", 2, 1},
    {"0010 1", 0, 3}, {"0011 1", 3, 1}, {"0011 0", 4, 1},
    {"0001 10", 1, 2}, {"0001 11", 5, 1}, {"0001 01", 6, 1}, {"0001 00", 7, 1},
    {"0000 110", 0, 4}, {"0000 100", 2, 2}, {"0000 111", 8, 1}, {"0000 101", 9, 1},
    {"0000 01", kEscape, 0},
    {"0010 0110", 0, 5}, {"0010 0001", 0, 6}, {"0010 0101", 1, 3}, {"0010 0100", 3, 2},
    {"0010 0111", 10, 1}, {"0010 0011", 11, 1}, {"0010 0010", 12, 1}, {"0010 0000", 13, 1},
    {"0000 0010 10", 0, 7}, {"0000 0011 00", 1, 4}, {"0000 0010 11", 2, 3},
    {"0000 0011 11", 4, 2}, {"0000 0010 01", 5, 2}, {"0000 0011 10", 14, 1},
    {"0000 0011 01", 15, 1}, {"0000 0010 00", 16, 1},
    QUORVEX_B14_ONLY_LONG_CODES,
    QUORVEX_COMMON_LONG_CODES,
}};

inline constexpr vlc::Code kB14FirstCode = {"1", 0, 1};

// Table B-15 (dct_coefficient_one), intra blocks with intra_vlc_format 1.
inline constexpr std::array<vlc::Code, 113> kB15Codes = {{
    {"0110", kEndOfBlock, 0},
    {"10", 0, 1}, {"010", 1, 1}, {"110", 0, 2}, {"0010 1", 2, 1}, {"0111", 0, 3},
    {"0011 1", 3, 1}, {"0001 10", 4, 1}, {"0011 0", 1, 2}, {"0001 11", 5, 1},
    {"0000 110", 6, 1}, {"0000 100", 7, 1}, {"1110 0", 0, 4}, {"0000 111", 2, 2},
    {"0000 101", 8, 1}, {"1111 000", 9, 1},
    {"0000 01", kEscape, 0},
    {"1110 1", 0, 5}, {"0001 01", 0, 6}, {"1111 001", 1, 3}, {"0010 0110", 3, 2},
    {"1111 010", 10, 1}, {"0010 0001", 11, 1}, {"0010 0101", 12, 1}, {"0010 0100", 13, 1},
    {"0001 00", 0, 7}, {"0010 0111", 1, 4}, {"1111 1100", 2, 3}, {"1111 1101", 4, 2},
    {"0000 0010 0", 5, 2}, {"0000 0010 1", 14, 1}, {"0000 0011 1", 15, 1},
    {"0000 0011 01", 16, 1}, {"1111 011", 0, 8}, {"1111 100", 0, 9}, {"0010 0011", 0, 10},
    {"0010 0010", 0, 11}, {"0010 0000", 1, 5}, {"0000 0011 00", 2, 4},
    {"1111 1010", 0, 12}, {"1111 1011", 0, 13}, {"1111 1110", 0, 14}, {"1111 1111", 0, 15},
    QUORVEX_COMMON_LONG_CODES,
}};

#undef QUORVEX_COMMON_LONG_CODES
#undef QUORVEX_B14_ONLY_LONG_CODES

// ---------------------------------------------------------------------------
// DC size decode tables, indexed by the leading 9 (luminance) or 10
// (chrominance) bits. Both code sets are complete: no filler is reachable.

inline constexpr auto kDcSizeLumaTable = vlc::build_direct<9>(kDcSizeLumaCodes, {0, 0, 0});
inline constexpr auto kDcSizeChromaTable = vlc::build_direct<10>(kDcSizeChromaCodes, {0, 0, 0});

// ---------------------------------------------------------------------------
// Run/level decode tables, split by the number z of leading zeros of the
// window (z = 0..11, 12 and more are forbidden). Sub-table z is indexed by
// the bits after the leading "0...01".

// The longest run and the largest level that Tables B-14 and B-15 give a
// code of their own; every other (run, level) pair takes the escape.
inline constexpr int kMaxTableRun = 31;
inline constexpr int kMaxTableLevel = 40;

namespace detail {
// The largest run (or level) that a list gives a code of its own.
template <std::size_t N>
constexpr int largest_listed(const std::array<vlc::Code, N>& codes, bool level) {
    int largest = 0;
    for (const vlc::Code& c : codes) {
        if (c.value >= 0) largest = std::max(largest, level ? int{c.extra} : int{c.value});
    }
    return largest;
}
}  // namespace detail

static_assert(detail::largest_listed(kB14Codes, false) == kMaxTableRun &&
              detail::largest_listed(kB15Codes, false) == kMaxTableRun);
static_assert(detail::largest_listed(kB14Codes, true) == kMaxTableLevel &&
              detail::largest_listed(kB15Codes, true) == kMaxTableLevel);

struct CoefEntry {
    uint8_t run_inc;  // run + 1; 65 escape; 129 end of block and forbidden codes
    uint8_t level;    // 1..40; 0 for escape, end of block, forbidden
    uint8_t len;      // code length without the sign bit
    uint8_t flags;
};

inline constexpr uint8_t kRunIncEscape = 65;
inline constexpr uint8_t kRunIncEnd = 129;
// The code lies where a code whose run overruns the block is read as an
// escape (first five bits below 00101 in Table B-14, any code with at most
// five leading zeros in Table B-15).
inline constexpr uint8_t kFlagEscapeRange = 1;
// 16 bits are consumed at the lookup (11 or more leading zeros), whatever
// the code turns out to mean.
inline constexpr uint8_t kFlagTakes16 = 2;

inline constexpr unsigned kCoefForbiddenZeros = 12;

struct CoefTable {
    std::array<uint8_t, kCoefForbiddenZeros + 1> shift{};  // 63 - index width
    std::array<uint16_t, kCoefForbiddenZeros + 1> base{};
    std::array<CoefEntry, 512> entries{};
};

namespace detail {

constexpr unsigned leading_zeros(std::string_view bits) {
    unsigned z = 0;
    for (char ch : bits) {
        if (ch == '1') return z;
        if (ch == '0') ++z;
    }
    return z;
}

constexpr CoefEntry coef_entry(const vlc::Code& c, bool escape_range) {
    const unsigned len = vlc::code_length(c.bits);
    const unsigned z = leading_zeros(c.bits);
    uint8_t flags = escape_range ? kFlagEscapeRange : 0;
    if (z >= 11) flags |= kFlagTakes16;
    if (c.value == kEndOfBlock) return CoefEntry{kRunIncEnd, 0, static_cast<uint8_t>(len), flags};
    if (c.value == kEscape) return CoefEntry{kRunIncEscape, 0, static_cast<uint8_t>(len), flags};
    return CoefEntry{static_cast<uint8_t>(c.value + 1), c.extra, static_cast<uint8_t>(len), flags};
}

// Builds the table from `primary` for up to `primary_max_zeros` leading
// zeros and from `secondary` beyond. escape_limit: a code with at most five
// leading zeros whose first five bits lie below it is in the escape range.
template <std::size_t N, std::size_t M>
constexpr CoefTable build_coef_table(const std::array<vlc::Code, N>& primary, unsigned primary_max_zeros,
                                     const std::array<vlc::Code, M>& secondary, bool has_first,
                                     vlc::Code first, unsigned escape_limit) {
    auto in_set = [&](const vlc::Code& c, bool from_primary) {
        const unsigned z = leading_zeros(c.bits);
        if (has_first && from_primary && z == 0) return false;  // replaced by the first code
        return from_primary ? z <= primary_max_zeros : z > primary_max_zeros;
    };
    std::array<unsigned, kCoefForbiddenZeros + 1> width{};
    auto widen = [&](const vlc::Code& c) {
        const unsigned z = leading_zeros(c.bits);
        const unsigned w = vlc::code_length(c.bits) - z - 1;
        if (w > width[z]) width[z] = w;
    };
    for (const auto& c : primary) if (in_set(c, true)) widen(c);
    for (const auto& c : secondary) if (in_set(c, false)) widen(c);
    if (has_first) widen(first);

    CoefTable t{};
    unsigned base = 0;
    for (unsigned z = 0; z <= kCoefForbiddenZeros; ++z) {
        t.base[z] = static_cast<uint16_t>(base);
        t.shift[z] = static_cast<uint8_t>(63 - width[z]);
        base += 1u << width[z];
    }
    // Forbidden codes: 16 bits consumed, then the block ends.
    t.entries[t.base[kCoefForbiddenZeros]] = CoefEntry{kRunIncEnd, 0, 16, kFlagTakes16};

    auto place = [&](const vlc::Code& c) {
        const unsigned z = leading_zeros(c.bits);
        const unsigned len = vlc::code_length(c.bits);
        const unsigned tail = len - z - 1;
        const uint32_t tail_bits = vlc::code_word(c.bits) & ((1u << tail) - 1);
        const uint32_t first5 = len >= 5 ? vlc::code_word(c.bits) >> (len - 5) : vlc::code_word(c.bits) << (5 - len);
        const bool escape_range = z <= 5 && first5 < escape_limit;
        const unsigned spread = width[z] - tail;
        for (uint32_t i = 0; i < (1u << spread); ++i) {
            t.entries[t.base[z] + ((tail_bits << spread) | i)] = coef_entry(c, escape_range);
        }
    };
    for (const auto& c : primary) if (in_set(c, true)) place(c);
    for (const auto& c : secondary) if (in_set(c, false)) place(c);
    if (has_first) place(first);
    return t;
}

}  // namespace detail

inline constexpr CoefTable kB14Table =
    detail::build_coef_table(kB14Codes, kCoefForbiddenZeros, kB14Codes, false, {}, 0b00101);
inline constexpr CoefTable kB14FirstTable =
    detail::build_coef_table(kB14Codes, kCoefForbiddenZeros, kB14Codes, true, kB14FirstCode, 0b00101);
// Codes with 7 or more leading zeros are decoded as in Table B-14.
inline constexpr CoefTable kB15Table = detail::build_coef_table(kB15Codes, 6, kB14Codes, false, {}, 32);

// Looks up the run/level code at the top of a window holding at least 17
// valid bits.
constexpr const CoefEntry& coef_lookup(const CoefTable& t, uint64_t window) {
    const unsigned z = static_cast<unsigned>(std::countl_zero(window | (uint64_t{1} << (63 - kCoefForbiddenZeros))));
    const uint64_t rest = (window << z) << 1;
    return t.entries[t.base[z] + ((rest >> 1) >> t.shift[z])];
}

// ---------------------------------------------------------------------------
// Fast run/level decode tables, indexed by the leading kFastCoefBits bits of
// the window: every ordinary code that fits there with its sign bit, and the
// end of block. Entries with len and end_len both 0 (escapes, long codes,
// forbidden codes) leave the code to coef_lookup.
//
// With them go skip entries, for the codes past the last scan position at
// which a coefficient can survive: those are read only to find the end of
// the block, so several go at one lookup. Indexed by the leading kSkipBits
// bits, a skip entry covers the ordinary codes (with their signs) that lie
// wholly within those bits, one after another, and an end of block that
// follows them there.

inline constexpr unsigned kFastCoefBits = 11;
inline constexpr unsigned kSkipBits = 12;
inline constexpr std::size_t kSkipTableSize = std::size_t{1} << kSkipBits;

struct FastCoefEntry {
    uint8_t run_inc;  // run + 1; kFastNoCode where len is 0, so that any position overruns
    int8_t level;     // signed level
    uint8_t len;      // code length including the sign bit
    uint8_t end_len;  // length of an end-of-block code
};

inline constexpr uint8_t kFastNoCode = 128;

struct SkipEntry {
    // Sum of the covered codes' run + 1, plus kSkipEnd when an end of block
    // ends them; kSkipNone when not even the first code is covered.
    uint8_t run_inc;
    uint8_t len;  // bits covered, the end of block's included
};

inline constexpr uint8_t kSkipEnd = 64;
inline constexpr uint8_t kSkipNone = 128;

struct FastCoefTable {
    std::array<FastCoefEntry, std::size_t{1} << kFastCoefBits> entries{};
    std::array<SkipEntry, kSkipTableSize> skip{};
    // The largest level magnitude among the codes each skip entry covers.
    std::array<uint8_t, kSkipTableSize> skip_max_level{};
};

constexpr FastCoefTable build_fast_coef_table(const CoefTable& t) {
    FastCoefTable fast{};
    for (FastCoefEntry& f : fast.entries) f = FastCoefEntry{kFastNoCode, 0, 0, 0};
    for (uint32_t v = 0; v < (1u << kFastCoefBits); ++v) {
        const CoefEntry& e = coef_lookup(t, uint64_t{v} << (64 - kFastCoefBits));
        if (e.run_inc < kRunIncEscape && e.level != 0 && e.len + 1u <= kFastCoefBits) {
            const bool negative = (v >> (kFastCoefBits - e.len - 1)) & 1;
            const int level = negative ? -int{e.level} : int{e.level};
            fast.entries[v] = FastCoefEntry{e.run_inc, static_cast<int8_t>(level), static_cast<uint8_t>(e.len + 1), 0};
        } else if (e.run_inc == kRunIncEnd && !(e.flags & kFlagTakes16)) {
            fast.entries[v] = FastCoefEntry{kFastNoCode, 0, 0, e.len};
        }
    }
    // The skip entries follow the one-code entries from code to code.
    for (uint32_t v = 0; v < kSkipTableSize; ++v) {
        unsigned pos = 0;
        unsigned run_inc = 0;
        bool end = false;
        for (;;) {
            const unsigned room = kSkipBits - pos;
            // The kFastCoefBits bits from pos on, zeros past the index.
            const uint32_t next = ((v << pos) & (kSkipTableSize - 1)) >> (kSkipBits - kFastCoefBits);
            const FastCoefEntry& f = fast.entries[next];
            if (f.len != 0 && f.len <= room) {
                const int m = f.level < 0 ? -f.level : f.level;
                if (m > fast.skip_max_level[v]) fast.skip_max_level[v] = static_cast<uint8_t>(m);
                run_inc += f.run_inc;
                pos += f.len;
                continue;
            }
            if (f.end_len != 0 && f.end_len <= room) {
                pos += f.end_len;
                end = true;
            }
            break;
        }
        // At most four codes of 3 bits or more: their runs add up to less than kSkipEnd.
        if (run_inc >= kSkipEnd) throw "skip entry: run sum out of range";
        fast.skip[v] = pos == 0 ? SkipEntry{kSkipNone, 0}
                                : SkipEntry{static_cast<uint8_t>(run_inc + (end ? kSkipEnd : 0)),
                                            static_cast<uint8_t>(pos)};
    }
    return fast;
}

inline constexpr FastCoefTable kB14Fast = build_fast_coef_table(kB14Table);
inline constexpr FastCoefTable kB14FirstFast = build_fast_coef_table(kB14FirstTable);
inline constexpr FastCoefTable kB15Fast = build_fast_coef_table(kB15Table);

// ---------------------------------------------------------------------------
// Encode tables: the code word (without sign) of each (run, level) pair that
// the table lists, indexed [run][level] for run 0..kMaxTableRun and level 1..kMaxTableLevel;
// length 0 where the pair has no code and takes the escape.

struct PairCode {
    uint16_t code;
    uint8_t len;
};

struct PairCodeTable {
    std::array<std::array<PairCode, kMaxTableLevel + 1>, kMaxTableRun + 1> pairs{};
    PairCode end_of_block{};
};

template <std::size_t N>
constexpr PairCodeTable build_pair_codes(const std::array<vlc::Code, N>& codes) {
    PairCodeTable t{};
    auto add = [&](const vlc::Code& c) {
        const auto len = static_cast<uint8_t>(vlc::code_length(c.bits));
        const auto word = static_cast<uint16_t>(vlc::code_word(c.bits));
        if (c.value == kEndOfBlock) {
            t.end_of_block = PairCode{word, len};
        } else if (c.value >= 0) {
            t.pairs[static_cast<std::size_t>(c.value)][c.extra] = PairCode{word, len};
        }
    };
    for (const auto& c : codes) add(c);
    return t;
}

inline constexpr PairCodeTable kB14PairCodes = build_pair_codes(kB14Codes);
inline constexpr PairCodeTable kB15PairCodes = build_pair_codes(kB15Codes);

// Complete output words of the pairs a table-decoded code can carry (run
// 0..31, level -kPackedMaxLevel..kPackedMaxLevel), so that writing a kept
// coefficient is one load: the table code with its sign bit, or the escape
// where the pair has no table code (24 bits; MPEG-1: 20, as every such level
// fits in 8 bits). Each word holds (bits << 8) | length. Indexed
// [(level + kPackedMaxLevel) * kPackedRuns + run]; level 0 holds 0.
inline constexpr int kPackedMaxLevel = kMaxTableLevel;
inline constexpr uint32_t kPackedRuns = kMaxTableRun + 1;
using PackedPairCodes = std::array<uint32_t, (2 * kPackedMaxLevel + 1) * kPackedRuns>;

constexpr PackedPairCodes build_packed_pair_codes(const PairCodeTable& t, bool mpeg1) {
    PackedPairCodes packed{};
    for (int level = -kPackedMaxLevel; level <= kPackedMaxLevel; ++level) {
        if (level == 0) continue;
        const int m = level < 0 ? -level : level;
        for (uint32_t run = 0; run < kPackedRuns; ++run) {
            const PairCode& pc = t.pairs[run][static_cast<std::size_t>(m)];
            uint32_t bits = 0;
            uint32_t len = 0;
            if (pc.len != 0) {
                bits = (uint32_t{pc.code} << 1) | (level < 0 ? 1u : 0u);
                len = pc.len + 1u;
            } else if (mpeg1) {
                bits = ((64u + run) << 8) | (static_cast<uint32_t>(level) & 0xFF);
                len = 20;
            } else {
                bits = ((64u + run) << 12) | (static_cast<uint32_t>(level) & 0xFFF);
                len = 24;
            }
            packed[static_cast<std::size_t>(level + kPackedMaxLevel) * kPackedRuns + run] = (bits << 8) | len;
        }
    }
    return packed;
}

inline constexpr PackedPairCodes kB14Packed = build_packed_pair_codes(kB14PairCodes, false);
inline constexpr PackedPairCodes kB15Packed = build_packed_pair_codes(kB15PairCodes, false);
inline constexpr PackedPairCodes kB14PackedMpeg1 = build_packed_pair_codes(kB14PairCodes, true);

// DC size code words, indexed by size 0..11.
template <std::size_t N>
constexpr std::array<PairCode, N> build_dc_codes(const std::array<vlc::Code, N>& codes) {
    std::array<PairCode, N> t{};
    for (const auto& c : codes) {
        t[static_cast<std::size_t>(c.value)] =
            PairCode{static_cast<uint16_t>(vlc::code_word(c.bits)), static_cast<uint8_t>(vlc::code_length(c.bits))};
    }
    return t;
}

inline constexpr auto kDcCodeLuma = build_dc_codes(kDcSizeLumaCodes);
inline constexpr auto kDcCodeChroma = build_dc_codes(kDcSizeChromaCodes);

}  // namespace quorvex

#endif  // QUORVEX_SYNTAX_COEF_TABLES_H
