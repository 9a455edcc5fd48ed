// libFuzzer target: the slice layer alone, one slice chunk under picture
// parameters taken from the input, so every macroblock and block path is
// reached without a valid stream around it.
//
// Input: nine parameter bytes, then the chunk (the bytes after the slice's
// value byte, up to and including the first start-code prefix if any).
//   0: picture_coding_type (bits 0-2, 0..7), picture_structure (bits 3-4),
//      frame_pred_frame_dct (5), concealment_motion_vectors (6), mpeg1 (7)
//   1: q_scale_type (0), intra_vlc_format (1), alternate scan (2),
//      intra matrix from byte 8 (3), non-intra matrix from byte 8 (4)
//   2, 3: forward and backward f_code pairs, one per nibble, stored minus 1
//      (0 and 15 included)
//   4, 5: coded_width and coded_height in macroblocks (0..255)
//   6: slice_code - 1 (mod 175)
//   7: the rate-distortion mode (bit 0) and its lambda ((byte >> 1)^2 / 4)
//   8: constant matrix entry for the matrices chosen in byte 1
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/splitter.h"
#include "slice/picture_params.h"
#include "slice/slice_layer.h"
#include "syntax/scan_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kParameterBytes = 9;
// The slice layer may use this many bytes behind the chunk (the real chunk
// buffer has a larger margin; a tight one lets the sanitizer see overruns).
constexpr std::size_t kTailRoom = 8;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_slice: %s\n", what);
    std::abort();
}

void set_parameters(quorvex::PictureParams& c, const uint8_t* p) {
    c = quorvex::PictureParams{};
    c.picture_coding_type = p[0] & 7;
    c.picture_structure = (p[0] >> 3) & 3;
    c.frame_pred_frame_dct = (p[0] >> 5) & 1;
    c.concealment_motion_vectors = (p[0] >> 6) & 1;
    c.mpeg1 = p[0] >> 7;
    c.q_scale_type = p[1] & 1;
    c.intra_vlc_format = (p[1] >> 1) & 1;
    c.scan = (p[1] & 4) ? quorvex::kAlternateScan.data() : quorvex::kZigzagScan.data();
    for (std::size_t i = 0; i < 64; ++i) {
        c.intra_quantiser_matrix[quorvex::kZigzagScan[i]] = (p[1] & 8) ? p[8] : quorvex::kDefaultIntraMatrix[i];
        c.non_intra_quantiser_matrix[i] = (p[1] & 16) ? p[8] : 16;
    }
    c.f_motion.f_code[0] = (p[2] & 15) - 1;
    c.f_motion.f_code[1] = (p[2] >> 4) - 1;
    c.b_motion.f_code[0] = (p[3] & 15) - 1;
    c.b_motion.f_code[1] = (p[3] >> 4) - 1;
    c.coded_width = 16 * p[4];
    c.coded_height = 16 * p[5];
    c.rd_mode = p[7] & 1;
    c.rd_lambda = (p[7] >> 1) * (p[7] >> 1) / 4.0;
}

bool ends_with_prefix(const Bytes& b) {
    return b.size() >= 3 && b[b.size() - 3] == 0 && b[b.size() - 2] == 0 && b[b.size() - 1] == 1;
}

// A start-code prefix starting before byte `limit`.
bool prefix_before(const Bytes& b, std::size_t limit) {
    for (std::size_t i = 0; i + 3 <= b.size() && i < limit; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return true;
    }
    return false;
}

// True when every bit of `bytes` from bit `from` up to bit `to` is zero.
bool zero_bits(const uint8_t* bytes, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) {
        if ((bytes[i / 8] >> (7 - i % 8)) & 1) return false;
    }
    return true;
}

// Rewrites `chunk` from a buffer with exactly kTailRoom bytes behind it.
// False when the slice layer refused; else `out` holds the writer's bytes
// and `consumed` the number of chunk bits the parse read.
bool rewrite(quorvex::SliceScratch& scratch, const uint8_t* parameters, int slice_code, const Bytes& chunk,
             Bytes& out, uint64_t& consumed) {
    quorvex::PictureParams c;
    set_parameters(c, parameters);
    std::vector<uint8_t> buffer(chunk.size() + kTailRoom, 0xA5);  // the slice layer zeroes its padding
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    const bool ok = quorvex::rewrite_slice(c, scratch, slice_code, buffer.data(), chunk.size());
    const quorvex::BitWriter& w = scratch.writer;
    check(std::equal(chunk.begin(), chunk.end(), buffer.begin()), "the chunk was modified");
    check(!w.overflow, "the writer overflowed");
    check(w.bytes <= quorvex::kWriterBufferSize, "the writer's count passed its buffer");
    if (ok) out.assign(w.buf, w.buf + w.bytes);
    consumed = scratch.consumed;
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < kParameterBytes) return -1;
    if (size - kParameterBytes > quorvex::kChunkLimit) return -1;
    static quorvex::SliceScratch scratch;  // keeps the writer's buffer across inputs
    const uint8_t* parameters = data;
    const int slice_code = 1 + data[6] % 175;
    // A chunk ends at the first start-code prefix, as the splitter cuts it.
    Bytes chunk(data + kParameterBytes, data + size);
    for (std::size_t i = 0; i + 3 <= chunk.size(); ++i) {
        if (chunk[i] == 0 && chunk[i + 1] == 0 && chunk[i + 2] == 1) {
            chunk.resize(i + 3);
            break;
        }
    }

    Bytes first;
    uint64_t consumed = 0;
    if (!rewrite(scratch, parameters, slice_code, chunk, first, consumed)) return 0;
    const bool closed = ends_with_prefix(chunk);
    // The one start code an accepted slice may hold is the one that closes it.
    if (closed) check(ends_with_prefix(first), "rewritten slice lost its closing prefix");
    check(!prefix_before(first, closed ? first.size() - 3 : first.size()), "rewritten slice holds a start code");

    // A second pass must give the same bytes, but only for a slice that was
    // read to its proper end: the parse stopped before the closing prefix and
    // only zero stuffing follows it. In a damaged slice the codes after the
    // first error are read as something else, and their re-encoding need not
    // read back the same way.
    if (!closed || !zero_bits(chunk.data(), consumed, (uint64_t{chunk.size()} - 3) * 8)) return 0;
    if (first.size() > quorvex::kChunkLimit) return 0;
    // Kept levels are written unchanged and the thinning rules depend only on
    // the position and magnitude of a level, so a rewritten slice rewrites to
    // itself: the writer's codes must read back as what was written. The
    // rate-distortion mode may give up more on a second pass, but its output
    // must still read within its end (its second output may then be refused
    // for a start code that the garbage copied around new codes makes).
    Bytes second;
    uint64_t consumed_again = 0;
    const bool again = rewrite(scratch, parameters, slice_code, first, second, consumed_again);
    if ((parameters[7] & 1) != 0) {
        check(consumed_again <= (uint64_t{first.size()} - 3) * 8, "rewritten slice reads past its end");
        return 0;
    }
    check(again, "rewritten slice refused on a second pass");
    check(second == first, "rewritten slice changes on a second pass");
    return 0;
}
