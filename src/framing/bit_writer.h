// Output bit writer: collects the bits of one rewritten slice.
//
// The last byte is completed by repeating the tail of the byte before it, not
// by padding with zeros: a bit string that ends in 0x000001 thus ends in the
// bytes 00 00 01 on a byte boundary, whatever its length.
#ifndef QUORVEX_FRAMING_BIT_WRITER_H
#define QUORVEX_FRAMING_BIT_WRITER_H

#include <cassert>
#include <cstdint>
#include <cstring>

#include "framing/context.h"

namespace quorvex {

// Empties the writer, obtaining its buffer on first use. Returns false (and
// changes nothing) when the buffer cannot be obtained.
bool reset_writer(BitWriter& w);

// Appends the low n bits of value (n = 0..32), most significant first. The
// accumulator is stored one 32-bit word at a time; a store that would pass
// the buffer's end is skipped and marks the writer as overflowed.
[[gnu::always_inline]] inline void put_bits(BitWriter& w, uint32_t value, uint32_t n) {
    assert(n <= 32);
    w.acc = (w.acc << n) | (value & ((uint64_t{1} << n) - 1));
    w.pending += n;
    if (w.pending >= 32) {
        w.pending -= 32;
        const uint32_t word = static_cast<uint32_t>(w.acc >> w.pending);
        if (w.bytes + 4 <= kWriterBufferSize) [[likely]] {
            const uint32_t big_endian = __builtin_bswap32(word);  // little-endian hosts only
            std::memcpy(w.buf + w.bytes, &big_endian, 4);
            w.bytes += 4;
        } else {
            w.overflow = true;
        }
    }
}

// Stores every complete byte, then completes a partial last byte with the
// 8 - p bits that ended the byte before it (zeros when there is none).
void flush_writer(BitWriter& w);

}  // namespace quorvex

#endif  // QUORVEX_FRAMING_BIT_WRITER_H
