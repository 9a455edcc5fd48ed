// Compile-time builders that turn code-word lists, written as the standard
// prints them, into lookup tables indexed by the leading bits of a window.
#ifndef QUORVEX_BITS_VLC_H
#define QUORVEX_BITS_VLC_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvex::vlc {

// One code word: its bits as '0'/'1' characters (spaces ignored) and the
// value(s) it stands for.
struct Code {
    std::string_view bits;
    int16_t value;
    uint8_t extra = 0;
};

// Entry of a lookup table indexed directly by the leading bits.
struct Entry {
    int16_t value;
    uint8_t extra;
    uint8_t len;  // code length in bits; 0 for fillers that consume nothing
};

constexpr unsigned code_length(std::string_view bits) {
    unsigned n = 0;
    for (char ch : bits) n += (ch == '0' || ch == '1') ? 1 : 0;
    return n;
}

constexpr uint32_t code_word(std::string_view bits) {
    uint32_t v = 0;
    for (char ch : bits) {
        if (ch == '0' || ch == '1') v = (v << 1) | static_cast<uint32_t>(ch - '0');
    }
    return v;
}

// Table indexed by the leading Width bits: a code of length L fills the
// 2^(Width - L) entries that begin with it; every other entry is `filler`.
template <unsigned Width, std::size_t N>
constexpr std::array<Entry, (std::size_t{1} << Width)> build_direct(const std::array<Code, N>& codes,
                                                                     Entry filler) {
    std::array<Entry, (std::size_t{1} << Width)> table{};
    for (Entry& e : table) e = filler;
    for (const Code& c : codes) {
        const unsigned len = code_length(c.bits);
        const std::size_t first = std::size_t{code_word(c.bits)} << (Width - len);
        const std::size_t count = std::size_t{1} << (Width - len);
        for (std::size_t i = 0; i < count; ++i) {
            table[first + i] = Entry{c.value, c.extra, static_cast<uint8_t>(len)};
        }
    }
    return table;
}

}  // namespace quorvex::vlc

#endif  // QUORVEX_BITS_VLC_H
