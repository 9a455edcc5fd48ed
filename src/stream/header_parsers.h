// Header parsers: read the few header values the rewriting needs.
//
// Each parser receives the chunk as the bytes after the start code's value
// byte and reads elements at fixed positions. The chunk buffer is always
// larger than the furthest read (136 bytes), so short chunks of a damaged
// stream read whatever the buffer holds there.
#ifndef QUORVEX_STREAM_HEADER_PARSERS_H
#define QUORVEX_STREAM_HEADER_PARSERS_H

#include <cstdint>

#include "slice/picture_params.h"

namespace quorvex {

// The header values of the stream so far: the parameters its slices are
// rewritten under and what the picture selector needs besides.
struct HeaderState : PictureParams {
    int32_t second_field = 0;        // the current picture header is a field pair's second
    int32_t temporal_reference = 0;  // of the current picture header
};

// Clears every value; the scan is the zigzag scan.
void reset_headers(HeaderState& headers);

// chroma_format (1 4:2:0, 2 4:2:2, 3 4:4:4) of a sequence extension.
int32_t sequence_extension_chroma_format(const uint8_t* chunk);

// 0 when accepted; 1 (nothing changed) when the marker bit is clear.
int32_t parse_sequence_header(HeaderState& headers, const uint8_t* chunk);
// 1 (nothing changed) for a sequence extension that is not 4:2:0 with zero
// size extensions and its marker bit set; 0 for every other extension.
int32_t parse_extension(HeaderState& headers, const uint8_t* chunk);
void parse_picture_header(HeaderState& headers, const uint8_t* chunk);

}  // namespace quorvex

#endif  // QUORVEX_STREAM_HEADER_PARSERS_H
