// Input bit reader with copy-through into the output bit writer.
//
// The window is 64 bits wide and refilled with one unaligned 8-byte load. The
// chunk end is handled by padding: the slice layer zeroes the 8 bytes behind
// the chunk (inside the chunk buffer's margin), and once the load position
// passes the chunk's end the refill supplies zeros without reading memory.
// So the reader never reads outside the chunk buffer and delivers zero bits
// past the chunk; bits_consumed() tells the caller how far it went.
#ifndef QUORVEX_BITS_BIT_READER_H
#define QUORVEX_BITS_BIT_READER_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bits/bit_writer.h"

namespace quorvex {

// `window` holds the next unread bits left-aligned; `avail` of them are
// valid. Bytes from `off` on are not yet loaded. Past the chunk's end the
// reader delivers zero bits.
struct BitReader {
    const uint8_t* data = nullptr;  // chunk start; 8 zero bytes follow its end
    std::size_t len = 0;            // chunk length in bytes
    std::size_t off = 0;            // next byte offset to load
    uint64_t window = 0;
    uint32_t avail = 0;
};

[[gnu::always_inline]] inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Tops the window up to at least 56 valid bits.
[[gnu::always_inline]] inline void refill(BitReader& r) {
    const uint64_t bytes = r.off <= r.len ? load_be64(r.data + r.off) : 0;
    r.window |= bytes >> r.avail;
    // For avail 0..63: (63 - avail) / 8 whole bytes come in, which leaves
    // 56 + avail % 8 valid bits.
    r.off += (r.avail ^ 63) >> 3;
    r.avail |= 56;
}

// Starts the reader on a chunk whose 8 following bytes are zero.
inline void start_reader(BitReader& r, const uint8_t* chunk, std::size_t len) {
    r.data = chunk;
    r.len = len;
    r.off = 0;
    r.window = 0;
    r.avail = 0;
    refill(r);
}

inline uint64_t bits_consumed(const BitReader& r) { return uint64_t{r.off} * 8 - r.avail; }

// The top n bits of the window, n = 0..32.
[[gnu::always_inline]] inline uint32_t peek(const BitReader& r, uint32_t n) {
    assert(n <= 32);
    return static_cast<uint32_t>((r.window >> 1) >> (63 - n));
}

// Consumes n bits (0..32) without copying them.
[[gnu::always_inline]] inline void drop(BitReader& r, uint32_t n) {
    assert(n <= r.avail);
    r.window <<= n;
    r.avail -= n;
}

// Consumes n bits (0..32) and appends them to the writer.
[[gnu::always_inline]] inline uint32_t take(BitReader& r, BitWriter& w, uint32_t n) {
    const uint32_t v = peek(r, n);
    put_bits(w, v, n);
    drop(r, n);
    return v;
}

// Refills unless the window holds `need` valid bits already (need <= 56):
// what a refill guarantees, for a compare when the bits are there.
[[gnu::always_inline]] inline void ensure_bits(BitReader& r, uint32_t need) {
    if (r.avail < need) refill(r);
}

// Field-by-field copy of the reader's state, for the reason given at
// copy_state(BitWriter&, const BitWriter&).
inline void copy_state(BitReader& to, const BitReader& from) {
    const auto& [data, len, off, window, avail] = from;
    to.data = data;
    to.len = len;
    to.off = off;
    to.window = window;
    to.avail = avail;
}

}  // namespace quorvex

#endif  // QUORVEX_BITS_BIT_READER_H
