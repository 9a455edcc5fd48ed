// The slice rewriter under the fixed rules.
#include "slice/slice_layer.h"

#include "slice/fixed_rules.h"
#include "slice/slice_rewriter.h"

namespace quorvex {

void release_scratch(SliceScratch& scratch) {
    delete[] scratch.writer.buf;
    scratch.writer = BitWriter{};
}

bool rewrite_slice(const PictureParams& picture, SliceScratch& scratch, int slice_code, uint8_t* chunk,
                   std::size_t len) {
    return rewrite_slice_with<FixedRules>(picture, scratch, slice_code, chunk, len);
}

}  // namespace quorvex
