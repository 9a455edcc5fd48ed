// Input preparation shared by the stream fuzzer and the malformed-stream
// tests: start-code scans and the sequence-extension patch that keeps a
// damaged stream away from the process-ending rejection.
#ifndef QUORVEX_FUZZ_STREAM_PATCH_H
#define QUORVEX_FUZZ_STREAM_PATCH_H

#include <cstddef>
#include <cstdint>

namespace quorvex::fuzz {

// Makes every sequence extension (00 00 01 B5, identifier 1 in the next
// byte's high nibble) declare 4:2:0 without size extensions and with its
// marker bit set. Every 00 00 01 B5 is patched, including ones the splitter
// would not see as a start code, so no real one is missed; the patched bytes
// can neither create nor complete a start-code prefix. Bytes past the end
// are left alone: a chunk cut short there is never dispatched.
inline void patch_sequence_extensions(uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 4 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != 0xB5) continue;
        if ((data[i + 4] >> 4) != 1) continue;
        if (i + 5 < size) data[i + 5] = static_cast<uint8_t>((data[i + 5] & 0xF8) | 0x02);  // chroma_format 1
        if (i + 6 < size) data[i + 6] &= 0x1F;                                               // no vertical extension
        if (i + 7 < size) data[i + 7] |= 0x01;                                               // marker_bit
    }
}

// True when some 00 00 01 prefix is followed by a value byte for which
// `pred` holds. Looks at every prefix, a superset of the splitter's start
// codes, so a false result is certain.
template <typename Pred>
bool any_value_byte(const uint8_t* data, std::size_t size, Pred pred) {
    for (std::size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && pred(data[i + 3])) return true;
    }
    return false;
}

}  // namespace quorvex::fuzz

#endif  // QUORVEX_FUZZ_STREAM_PATCH_H
