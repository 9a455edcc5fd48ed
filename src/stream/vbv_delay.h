// vbv_delay of a rewritten picture. A picture made smaller by choice no
// longer arrives when the encoder's buffer schedule said it would, so the
// delay it carries would be false; the rate-distortion mode writes 0xFFFF,
// which both standards define as "not specified" (variable bit rate). The
// sequence header's bit_rate stays: with the delay unspecified it is the
// rate at which the decoder's buffer fills at most, and a stream whose
// pictures only shrank never empties that buffer where the input did not.
#ifndef QUORVEX_STREAM_VBV_DELAY_H
#define QUORVEX_STREAM_VBV_DELAY_H

#include <cstddef>
#include <cstdint>

namespace quorvex {

inline constexpr uint32_t kVbvDelayUnspecified = 0xFFFF;

// vbv_delay follows temporal_reference (10 bits) and picture_coding_type
// (3 bits): bits 13 to 28 of the picture header after its start code.
inline constexpr std::size_t kPictureHeaderVbvBytes = 4;

inline uint32_t vbv_delay(const uint8_t* picture_header) {
    const uint32_t word = (uint32_t{picture_header[0]} << 24) | (uint32_t{picture_header[1]} << 16) |
                          (uint32_t{picture_header[2]} << 8) | picture_header[3];
    return (word >> 3) & 0xFFFF;
}

// Sets vbv_delay to 0xFFFF, leaving every other bit as it is. The header
// must hold kPictureHeaderVbvBytes bytes.
inline void mark_vbv_delay_unspecified(uint8_t* picture_header) {
    picture_header[1] |= 0x07;
    picture_header[2] = 0xFF;
    picture_header[3] |= 0xF8;
}

}  // namespace quorvex

#endif  // QUORVEX_STREAM_VBV_DELAY_H
