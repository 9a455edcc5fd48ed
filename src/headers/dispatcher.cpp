// Start-code dispatcher and picture dropping.
#include "headers/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "headers/header_parsers.h"
#include "headers/picture_pool.h"
#include "slice/slice_layer.h"

namespace quorvex {

namespace {

enum StartCode : uint8_t {
    kPicture = 0x00,
    kLastSlice = 0xAF,
    kUserData = 0xB2,
    kSequenceHeader = 0xB3,
    kExtension = 0xB5,
    kSequenceEnd = 0xB7,
    kGroupOfPictures = 0xB8,
};

enum CodingType : int32_t { kI = 1, kP = 2, kB = 3 };

// The furthest byte any header parser reads (a sequence header with both
// matrices), plus one.
constexpr std::size_t kHeaderReadSpan = 137;

bool is_slice(uint8_t code) { return code >= 0x01 && code <= kLastSlice; }

// A header chunk cut short by damage is read as if zeros followed it, so
// that no parser sees bytes left in the chunk buffer by earlier chunks.
void pad_short_header(uint8_t* chunk, std::size_t len) {
    if (len < kHeaderReadSpan) std::memset(chunk + len, 0, kHeaderReadSpan - len);
}

bool unusable(const PictureRecord* r) { return r == nullptr || r->dropped; }

[[noreturn]] void reject_extension() {
    std::fputs("bad extension\n", stderr);
    std::fflush(stderr);
    std::exit(1);
}

void picture_decision(ChunkerState& s, TranscodeContext& c) {
    if (c.second_field) {
        std::fputs("Notice!\n", stdout);
        std::fflush(stdout);
        return;
    }
    s.skip_picture = 0;
    switch (c.picture_coding_type) {
        case kP:
            s.skip_picture = unusable(c.backward_reference);
            break;
        case kB:
            s.skip_picture = unusable(c.forward_reference) || unusable(c.backward_reference);
            break;
        default:
            break;  // I never; other types at their first slice
    }
}

void sequence_header(ChunkerState& s, TranscodeContext& c, const uint8_t* chunk) {
    if (parse_sequence_header(c, chunk) == 0 &&
        (s.need_sequence_header || c.coded_width != c.last_coded_width ||
         c.coded_height != c.last_coded_height)) {
        release_picture(c.forward_reference);
        release_picture(c.backward_reference);
        c.forward_reference = nullptr;
        c.backward_reference = nullptr;
        s.need_sequence_header = 0;
        c.last_coded_width = c.coded_width;
        c.last_coded_height = c.coded_height;
    }
    s.skip_picture = 0;
}

// First slice of a picture: take a record, rotate the references and test
// that the references exist. Returns false when the stream had to be reset.
bool begin_picture(ChunkerState& s, TranscodeContext& c) {
    s.in_picture = 1;
    if (c.second_field) {
        if (c.current_picture == nullptr) {
            s.skip_picture = 1;
        } else if (c.picture_coding_type == kP && c.current_picture->coding_type == kI &&
                   !c.current_picture->dropped) {
            return true;  // P field predicted from its kept I field
        }
    } else {
        if (c.current_picture != nullptr && c.current_picture->coding_type == kB) {
            // A B first field whose second field never came.
            c.current_picture->dropped = 1;
            release_picture(c.current_picture);
        }
        PictureRecord* record = acquire_picture();
        if (record == nullptr) {
            reset_stream(s, true);
            return false;
        }
        c.current_picture = record;
        if (c.picture_coding_type != kB) {
            release_picture(c.forward_reference);
            c.forward_reference = c.backward_reference;
            c.backward_reference = record;
        }
        record->dropped = s.skip_picture;
        record->coding_type = c.picture_coding_type;
    }
    if (c.picture_coding_type > kI && (c.forward_reference == nullptr || c.backward_reference == nullptr)) {
        s.skip_picture = 1;
        if (c.current_picture != nullptr) c.current_picture->dropped = 1;
    }
    return true;
}

}  // namespace

int32_t dispatch_chunk(ChunkerState& s, uint8_t code, uint8_t* chunk) {
    TranscodeContext& c = *s.context;
    if (code == kPicture || code == kSequenceHeader || code == kExtension) {
        pad_short_header(chunk, static_cast<std::size_t>(s.chunk_len));
    }
    if (s.need_sequence_header && code != kSequenceHeader) {
        s.emit_skip = s.skip_picture;
        return 0;
    }

    if (is_slice(code)) {
        if (!s.in_picture && !begin_picture(s, c)) {
            s.emit_skip = 0;
            return 0;
        }
        if (!s.skip_picture) {
            s.slice_rewritten =
                rewrite_slice(c, code, chunk, static_cast<std::size_t>(s.chunk_len)) ? 1 : 0;
        }
    } else {
        switch (code) {
            case kPicture:
                parse_picture_header(c, chunk);
                picture_decision(s, c);
                break;
            case kSequenceHeader:
                sequence_header(s, c, chunk);
                break;
            case kExtension:
                if (parse_extension(c, chunk) != 0) reject_extension();
                break;
            case kGroupOfPictures:
            case kSequenceEnd:  // neither belongs to a picture, even after a lone dropped first field
                s.skip_picture = 0;
                break;
            default:
                break;  // user data never changes skip_picture
        }
    }

    s.emit_skip = s.skip_picture;
    // End of picture: the chunk that follows is not a slice.
    if (s.in_picture && !is_slice(s.chunk_code)) {
        s.in_picture = 0;
        const bool first_field = c.picture_structure != 3 && !c.second_field;
        if (!first_field) s.skip_picture = 0;  // a dropped first field takes its second field along
        if (c.current_picture != nullptr && !first_field && c.current_picture->coding_type == kB) {
            release_picture(c.current_picture);
            c.current_picture = nullptr;
        }
        return 1;
    }
    return 0;
}

}  // namespace quorvex
