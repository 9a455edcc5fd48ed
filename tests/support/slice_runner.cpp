// Test helpers: slice chunks through the slice layer.
#include "support/slice_runner.h"

#include <cstring>
#include <vector>

#include "syntax/scan_tables.h"
#include "slice/slice_layer.h"
#include "support/bit_strings.h"

namespace quorvex::test {

// Turns a bit string into a byte chunk, runs rewrite_slice on it under the settings of a Picture,
// and hands back the chunk and the output as bit strings beside the scratch's counters. The output
// buffer is one static vector shared by the calls, so two calls must not overlap in time; the
// result holds its own copy of the bytes. completed works on bit strings alone and rounds them up
// to whole bytes.
SliceResult run_slice(const Picture& p, const std::string& slice_bits, int slice_code, bool cut) {
    static std::vector<uint8_t> writer_buffer(kWriterBufferSize);
    PictureParams c;
    SliceScratch scratch;
    scratch.writer.buf = writer_buffer.data();
    c.picture_coding_type = p.coding_type;
    c.picture_structure = p.structure;
    c.frame_pred_frame_dct = p.fpfd;
    c.concealment_motion_vectors = p.concealment;
    c.q_scale_type = p.q_scale_type;
    c.intra_vlc_format = p.intra_vlc;
    c.rd_intra_vlc_format = p.rd_intra_vlc ? 1 : 0;
    c.coded_width = p.width;
    c.coded_height = p.height;
    c.mpeg1 = p.mpeg1 ? 1 : 0;
    c.f_motion.f_code[0] = p.f_motion[0];
    c.f_motion.f_code[1] = p.f_motion[1];
    c.b_motion.f_code[0] = p.b_motion[0];
    c.b_motion.f_code[1] = p.b_motion[1];
    c.scan = kZigzagScan.data();
    c.rd_mode = p.rd ? 1 : 0;
    c.rd_lambda = p.lambda;
    std::memset(c.intra_quantiser_matrix, p.weight, 64);
    std::memset(c.non_intra_quantiser_matrix, p.weight, 64);

    std::vector<uint8_t> chunk = to_bytes(slice_bits);
    if (!cut) {
        const auto prefix = to_bytes(bits(kPrefix));
        chunk.insert(chunk.end(), prefix.begin(), prefix.end());
    }
    const std::size_t len = chunk.size();
    // len is fixed before this padding, so rewrite_slice is told the chunk's own length while
    // eight more bytes stay addressable behind it.
    chunk.resize(len + 8, 0xAA);

    SliceResult r;
    r.rewritten = rewrite_slice(c, scratch, slice_code, chunk.data(), len);
    r.consumed = scratch.consumed;
    r.chunk = from_bytes(chunk.data(), len);
    r.out = from_bytes(scratch.writer.buf, scratch.writer.bytes);
    r.quantizer_scale = scratch.quantizer_scale;
    r.v_offset = scratch.v_offset;
    return r;
}

std::string completed(const std::string& s) {
    const std::size_t whole = s.size() - s.size() % 8;
    std::string out = s.substr(0, whole);
    // For 20 bits, the first 16 are kept and bits 12 to 19 appended, giving 24; a string that is
    // not whole bytes needs at least 8 bits.
    if (s.size() % 8 != 0) out += s.substr(s.size() - 8);
    return out;
}

}  // namespace quorvex::test
