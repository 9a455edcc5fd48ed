// Test helpers: bit strings written as '0'/'1' text, readers over them and
// writers whose output can be read back as text.
#ifndef QUORVEX_TESTS_SUPPORT_BIT_STRINGS_H
#define QUORVEX_TESTS_SUPPORT_BIT_STRINGS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bits/bit_reader.h"
#include "bits/bit_writer.h"
#include "bits/vlc.h"

namespace quorvex::test {

// The '0'/'1' characters of text; spaces and any other separators dropped.
inline std::string bits(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (ch == '0' || ch == '1') out += ch;
    }
    return out;
}

inline std::string code_bits(const vlc::Code& c) { return bits(c.bits); }

// n bits of value, most significant first.
inline std::string field(uint32_t value, unsigned n) {
    std::string out;
    for (unsigned i = n; i-- > 0;) out += ((value >> i) & 1) ? '1' : '0';
    return out;
}

// Packs a bit string into bytes, the last one completed with zeros.
inline std::vector<uint8_t> to_bytes(const std::string& b) {
    std::vector<uint8_t> out((b.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

inline std::string from_bytes(const uint8_t* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += field(p[i], 8);
    return out;
}

// A reader over a bit string, with the 8 zero bytes the reader may load
// behind the data.
struct BitInput {
    std::vector<uint8_t> bytes;
    BitReader reader;

    explicit BitInput(const std::string& b) : bytes(to_bytes(b)) {
        const std::size_t len = bytes.size();
        bytes.resize(len + 8, 0);
        start_reader(reader, bytes.data(), len);
    }
    uint64_t consumed() const { return bits_consumed(reader); }
};

// A writer on its own buffer; text() is everything appended so far.
struct BitOutput {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kWriterBufferSize);
    BitWriter writer;

    BitOutput() {
        writer.buf = buffer.data();
        reset_writer(writer);
    }
    std::string text() const {
        std::string out = from_bytes(buffer.data(), writer.bytes);
        return out + field(static_cast<uint32_t>(writer.acc & ((uint64_t{1} << writer.pending) - 1)), writer.pending);
    }
};

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_SUPPORT_BIT_STRINGS_H
