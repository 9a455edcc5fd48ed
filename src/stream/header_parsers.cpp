// Header parsers for sequence headers, extensions and picture headers.
#include "stream/header_parsers.h"

#include "syntax/scan_tables.h"
#include "syntax/start_codes.h"

namespace quorvex {

// Unpacks header bits at fixed byte offsets into one shared HeaderState, which keeps its values
// from chunk to chunk. A sequence header sets MPEG-1 defaults, and an accepted sequence extension
// then clears mpeg1. For a picture, the coding extension overwrites motion codes set by
// parse_picture_header, so chunks must be parsed in stream order.
void reset_headers(HeaderState& headers) { headers = HeaderState{}; }

int32_t sequence_extension_chroma_format(const uint8_t* p) { return (p[1] >> 1) & 0x03; }

namespace {

int32_t parse_sequence_extension(HeaderState& c, const uint8_t* p) {
    const bool chroma_420 = (p[1] & 0x07) == 0x02;  // chroma_format 1, no horizontal size extension
    // The mask also covers the low bit of the horizontal size extension, whose high bit is tested
    // in p[1] above.
    const bool no_vertical_extension = (p[2] & 0xE0) == 0;
    const bool marker = (p[3] & 0x01) != 0;
    if (!chroma_420 || !no_vertical_extension || !marker) return 1;
    c.mpeg1 = 0;
    return 0;
}

void parse_quant_matrix_extension(HeaderState& c, const uint8_t* p) {
    std::size_t b = 0;
    if (p[0] & 0x08) {  // load_intra_quantiser_matrix
        for (int i = 0; i < 64; ++i) {
            // Entries start three bits before a byte boundary, so each joins the low 3 bits of one
            // byte to the high 5 of the next; the cast drops the bits shifted past 8.
            c.intra_quantiser_matrix[kZigzagScan[i]] = static_cast<uint8_t>((p[i] << 5) | (p[i + 1] >> 3));
        }
        // Five bits and 64 whole bytes have passed, so the next flag has the same bit position, 64
        // bytes on.
        b = 64;
    }
    if (p[b] & 0x04) {  // load_non_intra_quantiser_matrix
        for (std::size_t i = 0; i < 64; ++i) {
            c.non_intra_quantiser_matrix[kZigzagScan[i]] =
                static_cast<uint8_t>((p[b + i] << 6) | (p[b + i + 1] >> 2));
        }
    }
}

void parse_picture_coding_extension(HeaderState& c, const uint8_t* p) {
    // Codes are stored less one, so 1 becomes 0. These replace the picture header's values,
    // including the full-pel flags it put in f_code[1].
    c.f_motion.f_code[0] = (p[0] & 0x0F) - 1;
    c.f_motion.f_code[1] = (p[1] >> 4) - 1;
    c.b_motion.f_code[0] = (p[1] & 0x0F) - 1;
    c.b_motion.f_code[1] = (p[2] >> 4) - 1;
    c.picture_structure = p[2] & 0x03;
    c.frame_pred_frame_dct = (p[3] >> 6) & 1;
    c.concealment_motion_vectors = (p[3] >> 5) & 1;
    c.q_scale_type = (p[3] >> 4) & 1;
    c.intra_vlc_format = (p[3] >> 3) & 1;
    c.scan = (p[3] & 0x04) ? kAlternateScan.data() : kZigzagScan.data();
}

}  // namespace

int32_t parse_sequence_header(HeaderState& c, const uint8_t* p) {
    if ((p[6] & 0x20) == 0) return 1;  // marker_bit
    const int32_t horizontal_size_value = (p[0] << 4) | (p[1] >> 4);
    const int32_t vertical_size_value = ((p[1] & 0x0F) << 8) | p[2];
    // Rounds up to whole 16-pixel macroblocks: 1080 becomes 1088, while 720 stays.
    c.coded_width = (horizontal_size_value + 15) & ~15;
    c.coded_height = (vertical_size_value + 15) & ~15;

    std::size_t b = 7;
    if (p[7] & 0x02) {  // load_intra_quantiser_matrix
        for (std::size_t i = 0; i < 64; ++i) {
            c.intra_quantiser_matrix[kZigzagScan[i]] = static_cast<uint8_t>((p[7 + i] << 7) | (p[8 + i] >> 1));
        }
        // The next flag is bit 0 of its byte either way, so the second matrix is byte-aligned and
        // needs no shifting.
        b = 71;
    } else {
        for (std::size_t i = 0; i < 64; ++i) c.intra_quantiser_matrix[kZigzagScan[i]] = kDefaultIntraMatrix[i];
    }
    if (p[b] & 0x01) {  // load_non_intra_quantiser_matrix
        for (std::size_t i = 0; i < 64; ++i) c.non_intra_quantiser_matrix[kZigzagScan[i]] = p[b + 1 + i];
    } else {
        for (uint8_t& w : c.non_intra_quantiser_matrix) w = 16;
    }

    // Until a sequence extension follows, the stream is MPEG-1.
    c.mpeg1 = 1;
    c.picture_structure = kStructureFrame;
    c.frame_pred_frame_dct = 1;
    c.q_scale_type = 0;
    c.concealment_motion_vectors = 0;
    return 0;
}

int32_t parse_extension(HeaderState& c, const uint8_t* p) {
    switch (p[0] >> 4) {
        case kSequenceExtensionId:
            return parse_sequence_extension(c, p);
        case kQuantMatrixExtensionId:
            parse_quant_matrix_extension(c, p);
            return 0;
        case kPictureCodingExtensionId:
            parse_picture_coding_extension(c, p);
            return 0;
        default:
            return 0;  // display and other extensions carry nothing we use
    }
}

void parse_picture_header(HeaderState& c, const uint8_t* p) {
    c.temporal_reference = (p[0] << 2) | (p[1] >> 6);
    c.picture_coding_type = (p[1] >> 3) & 0x07;
    c.f_motion.f_code[1] = (p[3] >> 2) & 1;                            // full_pel_forward_vector
    // The 3-bit code straddles two bytes: low bits 01 in p[3] and a set top bit in p[4] give 3,
    // stored as 2.
    c.f_motion.f_code[0] = (((p[3] & 0x03) << 1) | (p[4] >> 7)) - 1;  // forward_f_code
    c.b_motion.f_code[1] = (p[4] >> 6) & 1;                            // full_pel_backward_vector
    c.b_motion.f_code[0] = ((p[4] >> 3) & 0x07) - 1;                  // backward_f_code
    // picture_structure still describes the previous picture here.
    if (c.picture_structure == kStructureFrame) {
        c.second_field = 0;
    } else {
        // Successive field pictures alternate 0, 1, 0; a frame before this picture restarts the
        // count at 0.
        c.second_field = c.second_field ? 0 : 1;
    }
}

}  // namespace quorvex
