// Picture selector: interprets start codes and decides, chunk by chunk,
// which pictures are rewritten and which are dropped for lack of usable
// references. It owns the header values, the picture pool and the
// references; it neither reads nor writes output.
#ifndef QUORVEX_STREAM_PICTURE_SELECTOR_H
#define QUORVEX_STREAM_PICTURE_SELECTOR_H

#include <cstddef>
#include <cstdint>

#include "stream/header_parsers.h"
#include "stream/picture_pool.h"

namespace quorvex {

// Why a picture was left out.
enum class DropReason : int32_t {
    kNone = 0,
    kMissingReference = 1,   // a reference it needs does not exist (open GOP, start mid-GOP, size change)
    kReferenceDropped = 2,   // a reference it needs was itself left out
};

// The state of the stream's pictures: headers, references and the pool.
struct PictureState {
    HeaderState headers;
    PicturePool pool;
    PictureRecord* current_picture = nullptr;
    PictureRecord* forward_reference = nullptr;
    PictureRecord* backward_reference = nullptr;
    int32_t last_coded_width = 0;
    int32_t last_coded_height = 0;
};

// Where the stream stands between chunks.
struct SelectionFlags {
    int32_t need_sequence_header = 1;  // nothing is interpreted before a valid sequence header
    int32_t skip_picture = 0;          // the current picture is left out
    int32_t in_picture = 0;            // a slice of the current picture has been seen
    DropReason drop_reason = DropReason::kNone;  // while skip_picture is set
};

// What to do with one chunk.
struct ChunkDecision {
    bool emit = true;            // false: the chunk belongs to a dropped picture
    bool rewrite = false;        // a slice of a kept picture: rewrite it
    bool picture_ended = false;  // the chunk ended a picture (a frame or a single field)
    bool kept = true;            // with picture_ended: whether that picture is in the output
    bool second_field = false;   // the chunk is the picture header of a field pair's second field
    bool rejected = false;       // a sequence extension that is not 4:2:0 without size extensions
    int32_t chroma_format = 0;   // with rejected: the extension's chroma_format
    DropReason drop_reason = DropReason::kNone;  // with picture_ended and not kept
};

// Starts a new stream: frees every record, clears the headers and the flags.
void reset_selection(SelectionFlags& flags, PictureState& pictures);

// Decides on one completed chunk (code: its value byte; chunk: its len
// bytes after the value byte, with at least 137 writable bytes from its
// start; next_code: the value byte of the chunk that follows it). A header
// chunk shorter than its parser reads is padded with zeros in place.
ChunkDecision select_chunk(SelectionFlags& flags, PictureState& pictures, uint8_t code, uint8_t* chunk,
                           std::size_t len, uint8_t next_code);

}  // namespace quorvex

#endif  // QUORVEX_STREAM_PICTURE_SELECTOR_H
