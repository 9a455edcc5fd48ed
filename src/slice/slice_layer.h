// Slice and macroblock layer: rewrites one slice chunk while reading it.
#ifndef QUORVEX_SLICE_SLICE_LAYER_H
#define QUORVEX_SLICE_SLICE_LAYER_H

#include <cstddef>
#include <cstdint>

#include "framing/context.h"

namespace quorvex {

// Rewrites the slice chunk (the bytes after its value byte, slice_code 1..175)
// into context.writer: the slice and macroblock syntax copied, every block
// thinned and re-encoded, then the rest of the chunk copied and the last byte
// completed. The chunk buffer must have 8 writable bytes behind the chunk.
//
// Returns false when the chunk must be emitted verbatim instead: the parse
// went past the chunk's end or into its closing start-code prefix (a damaged
// or cut slice), or the writer had no buffer or ran out of room.
bool rewrite_slice(TranscodeContext& context, int slice_code, uint8_t* chunk, std::size_t len);

}  // namespace quorvex

#endif  // QUORVEX_SLICE_SLICE_LAYER_H
