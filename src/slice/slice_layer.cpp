// The slice rewriter under the fixed rules, or the rate-distortion mode's
// rewriter (D pictures: its block policy under the fixed rules' rewriter).
#include "slice/slice_layer.h"

#include "slice/fixed_rules.h"
#include "slice/rd_blocks.h"
#include "slice/rd_slice_rewriter.h"
#include "slice/slice_rewriter.h"

namespace quorvex {

void release_scratch(SliceScratch& scratch) {
    delete[] scratch.writer.buf;
    scratch.writer = BitWriter{};
}

bool rewrite_slice(const PictureParams& picture, SliceScratch& scratch, int slice_code, uint8_t* chunk,
                   std::size_t len) {
    if (picture.rd_mode != 0) [[unlikely]] {
        if (picture.picture_coding_type >= kCodingI && picture.picture_coding_type <= kCodingB) {
            return rewrite_slice_rd(picture, scratch, slice_code, chunk, len);
        }
        return rewrite_slice_with<RdBlocks>(picture, scratch, slice_code, chunk, len);
    }
    return rewrite_slice_with<FixedRules>(picture, scratch, slice_code, chunk, len);
}

}  // namespace quorvex
