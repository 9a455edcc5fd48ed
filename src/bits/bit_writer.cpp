// Output bit writer: buffer management and the completion of the last byte.
#include "bits/bit_writer.h"

#include <new>

namespace quorvex {

bool reset_writer(BitWriter& w) {
    if (w.buf == nullptr) {
        w.buf = new (std::nothrow) uint8_t[kWriterBufferSize];
        if (w.buf == nullptr) return false;
    }
    w.bytes = 0;
    w.acc = 0;
    w.pending = 0;
    w.overflow = false;
    return true;
}

void flush_writer(BitWriter& w) {
    while (w.pending >= 8) {
        w.pending -= 8;
        if (w.bytes < kWriterBufferSize) {
            w.buf[w.bytes++] = static_cast<uint8_t>(w.acc >> w.pending);
        } else {
            w.overflow = true;
        }
    }
    if (w.pending > 0) {
        // The register holds the last 8 bits appended: the pending bits below
        // the tail of the previous complete byte.
        const uint32_t previous = w.bytes > 0 ? w.buf[w.bytes - 1] : 0;
        const uint32_t mask = (1u << w.pending) - 1;
        const uint8_t last =
            static_cast<uint8_t>((previous << w.pending) | (static_cast<uint32_t>(w.acc) & mask));
        if (w.bytes < kWriterBufferSize) {
            w.buf[w.bytes++] = last;
        } else {
            w.overflow = true;
        }
        w.pending = 0;
    }
}

}  // namespace quorvex
