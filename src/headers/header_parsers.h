// Header parsers: read the few header values the rewriting needs.
//
// Each parser receives the chunk as the bytes after the start code's value
// byte and reads elements at fixed positions. The chunk buffer is always
// larger than the furthest read (136 bytes), so short chunks of a damaged
// stream read whatever the buffer holds there.
#ifndef QUORVEX_HEADERS_HEADER_PARSERS_H
#define QUORVEX_HEADERS_HEADER_PARSERS_H

#include <cstdint>

#include "framing/context.h"

namespace quorvex {

// 0 when accepted; 1 (nothing changed) when the marker bit is clear.
int32_t parse_sequence_header(TranscodeContext& context, const uint8_t* chunk);
// 1 (nothing changed) for a sequence extension that is not 4:2:0 with zero
// size extensions and its marker bit set; 0 for every other extension.
int32_t parse_extension(TranscodeContext& context, const uint8_t* chunk);
void parse_picture_header(TranscodeContext& context, const uint8_t* chunk);

}  // namespace quorvex

#endif  // QUORVEX_HEADERS_HEADER_PARSERS_H
