// Slice layer: rewrites one slice chunk while reading it.
#ifndef QUORVEX_SLICE_SLICE_LAYER_H
#define QUORVEX_SLICE_SLICE_LAYER_H

#include <cstddef>
#include <cstdint>

#include "bits/bit_writer.h"
#include "slice/picture_params.h"

namespace quorvex {

// The working area of one slice rewriter, one per thread that rewrites
// slices. After a call the writer holds the rewritten slice and the other
// fields describe where the parse ended.
// The quantiser of the macroblocks that carry blocks (intra ones, and those
// with a coded_block_pattern): the sum of their quantiser_scale (1..112) and
// their count, as read and as written.
struct SliceQuantisers {
    uint64_t in_sum = 0;
    uint32_t in_count = 0;
    uint64_t out_sum = 0;
    uint32_t out_count = 0;
};

struct SliceScratch {
    BitWriter writer;             // its buffer is obtained at the first slice and kept
    uint64_t consumed = 0;        // bits of the chunk that the parse read
    int32_t quantizer_scale = 0;  // at the end of the slice
    int32_t v_offset = 0;         // vertical position of the last macroblock row, in samples
    SliceQuantisers quantisers;   // of the macroblocks parsed
};

// Frees the writer's buffer.
void release_scratch(SliceScratch& scratch);

// Rewrites the slice chunk (the bytes after its value byte, slice_code 1..175)
// into scratch.writer under the fixed rules (or, with picture.rd_mode, the
// rate-distortion mode's level choice): the slice and macroblock syntax
// copied, every block thinned and re-encoded, then the rest of the chunk
// copied and the last byte completed. The chunk buffer must have 8 writable
// bytes behind the chunk.
//
// Returns false when the chunk must be emitted verbatim instead: the parse
// went past the chunk's end or into its closing start-code prefix (a damaged
// or cut slice), or the writer had no buffer or ran out of room.
bool rewrite_slice(const PictureParams& picture, SliceScratch& scratch, int slice_code, uint8_t* chunk,
                   std::size_t len);

}  // namespace quorvex

#endif  // QUORVEX_SLICE_SLICE_LAYER_H
