// Start-code dispatcher: interprets start codes and decides which pictures
// are rewritten and which are dropped for lack of usable references.
#ifndef QUORVEX_HEADERS_DISPATCHER_H
#define QUORVEX_HEADERS_DISPATCHER_H

#include <cstdint>

#include "framing/splitter.h"

namespace quorvex {

// Handles one completed chunk (code: its value byte; chunk: its bytes after
// the value byte, state.chunk_len of them). Returns 1 when the chunk ended a
// picture (a frame or a single field), 0 otherwise. Sets state.emit_skip and
// state.slice_rewritten for the chunk's emission.
int32_t dispatch_chunk(ChunkerState& state, uint8_t code, uint8_t* chunk);

}  // namespace quorvex

#endif  // QUORVEX_HEADERS_DISPATCHER_H
