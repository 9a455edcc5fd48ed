// Output bit writer: collects the bits of one rewritten slice.
//
// The last byte is completed by repeating the tail of the byte before it, not
// by padding with zeros: a bit string that ends in 0x000001 thus ends in the
// bytes 00 00 01 on a byte boundary, whatever its length.
#ifndef QUORVEX_BITS_BIT_WRITER_H
#define QUORVEX_BITS_BIT_WRITER_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvex {

// The bit writer's buffer for one rewritten slice.
inline constexpr std::size_t kWriterBufferSize = 0x80000;  // 524,288

// Bits are packed most significant first into a 64-bit accumulator that is
// stored 32 bits at a time.
struct BitWriter {
    uint8_t* buf = nullptr;  // kWriterBufferSize bytes, obtained by reset_writer and kept
    uint32_t bytes = 0;      // complete bytes stored in buf
    uint64_t acc = 0;        // pending bits in its low `pending` bits
    uint32_t pending = 0;    // 0..31 between calls
    bool overflow = false;   // a store would have passed the buffer's end
};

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

// Field-by-field copy of the writer's state. An aggregate copy may go
// through memory with 16-byte moves, which cannot take their data from the
// narrower stores just before them and stall. The binding names every
// field, so that a field added to the struct fails to compile here.
inline void copy_state(BitWriter& to, const BitWriter& from) {
    const auto& [buf, bytes, acc, pending, overflow] = from;
    to.buf = buf;
    to.bytes = bytes;
    to.acc = acc;
    to.pending = pending;
    to.overflow = overflow;
}

}  // namespace quorvex

#endif  // QUORVEX_BITS_BIT_WRITER_H
