// Picture selector: start codes and picture dropping.
#include "stream/picture_selector.h"

#include <cstring>

#include "syntax/start_codes.h"

namespace quorvex {

namespace {

// The furthest byte any header parser reads (a sequence header with both
// matrices), plus one.
constexpr std::size_t kHeaderReadSpan = 137;

// A header chunk cut short by damage is read as if zeros followed it, so
// that no parser sees bytes left in the chunk buffer by earlier chunks.
void pad_short_header(uint8_t* chunk, std::size_t len) {
    if (len < kHeaderReadSpan) std::memset(chunk + len, 0, kHeaderReadSpan - len);
}

bool unusable(const PictureRecord* r) { return r == nullptr || r->dropped; }

DropReason reason_for(const PictureRecord* r) {
    return r == nullptr ? DropReason::kMissingReference : DropReason::kReferenceDropped;
}

void skip(SelectionFlags& f, DropReason reason) {
    f.skip_picture = 1;
    f.drop_reason = reason;
}

// At a picture header: whether the references it needs are usable. Returns
// true for the header of a second field.
bool picture_decision(SelectionFlags& f, const PictureState& p) {
    const HeaderState& h = p.headers;
    if (h.second_field) return true;
    f.skip_picture = 0;
    f.drop_reason = DropReason::kNone;
    switch (h.picture_coding_type) {
        case kCodingP:
            if (unusable(p.backward_reference)) skip(f, reason_for(p.backward_reference));
            break;
        case kCodingB:
            if (unusable(p.forward_reference)) {
                skip(f, reason_for(p.forward_reference));
            } else if (unusable(p.backward_reference)) {
                skip(f, reason_for(p.backward_reference));
            }
            break;
        default:
            break;  // I never; other types at their first slice
    }
    return false;
}

void sequence_header(SelectionFlags& f, PictureState& p, const uint8_t* chunk) {
    HeaderState& h = p.headers;
    if (parse_sequence_header(h, chunk) == 0 &&
        (f.need_sequence_header || h.coded_width != p.last_coded_width || h.coded_height != p.last_coded_height)) {
        release_picture(p.forward_reference);
        release_picture(p.backward_reference);
        p.forward_reference = nullptr;
        p.backward_reference = nullptr;
        f.need_sequence_header = 0;
        p.last_coded_width = h.coded_width;
        p.last_coded_height = h.coded_height;
    }
    f.skip_picture = 0;
}

// First slice of a picture: take a record, rotate the references and test
// that the references exist. Returns false when the stream had to be reset.
bool begin_picture(SelectionFlags& f, PictureState& p) {
    const HeaderState& h = p.headers;
    f.in_picture = 1;
    if (h.second_field) {
        if (p.current_picture == nullptr) {
            skip(f, DropReason::kMissingReference);
        } else if (h.picture_coding_type == kCodingP && p.current_picture->coding_type == kCodingI &&
                   !p.current_picture->dropped) {
            return true;  // P field predicted from its kept I field
        }
    } else {
        if (p.current_picture != nullptr && p.current_picture->coding_type == kCodingB) {
            // A B first field whose second field never came.
            p.current_picture->dropped = 1;
            release_picture(p.current_picture);
        }
        PictureRecord* record = acquire_picture(p.pool);
        if (record == nullptr) {
            reset_selection(f, p);
            return false;
        }
        p.current_picture = record;
        if (h.picture_coding_type != kCodingB) {
            release_picture(p.forward_reference);
            p.forward_reference = p.backward_reference;
            p.backward_reference = record;
        }
        record->dropped = f.skip_picture;
        record->coding_type = h.picture_coding_type;
    }
    if (h.picture_coding_type > kCodingI && (p.forward_reference == nullptr || p.backward_reference == nullptr)) {
        if (!f.skip_picture) skip(f, DropReason::kMissingReference);
        if (p.current_picture != nullptr) p.current_picture->dropped = 1;
    }
    return true;
}

}  // namespace

void reset_selection(SelectionFlags& f, PictureState& p) {
    f = SelectionFlags{};
    p = PictureState{};
}

ChunkDecision select_chunk(SelectionFlags& f, PictureState& p, uint8_t code, uint8_t* chunk, std::size_t len,
                           uint8_t next_code) {
    HeaderState& h = p.headers;
    ChunkDecision d;
    if (code == kPictureStartCode || code == kSequenceHeaderCode || code == kExtensionStartCode) {
        pad_short_header(chunk, len);
    }
    if (f.need_sequence_header && code != kSequenceHeaderCode) {
        d.emit = !f.skip_picture;
        return d;
    }

    if (is_slice_code(code)) {
        if (!f.in_picture && !begin_picture(f, p)) return d;  // emitted unchanged
        d.rewrite = !f.skip_picture;
    } else {
        switch (code) {
            case kPictureStartCode:
                parse_picture_header(h, chunk);
                d.second_field = picture_decision(f, p);
                break;
            case kSequenceHeaderCode:
                sequence_header(f, p, chunk);
                break;
            case kExtensionStartCode:
                if (parse_extension(h, chunk) != 0) {
                    d.rejected = true;
                    d.emit = false;
                    d.chroma_format = sequence_extension_chroma_format(chunk);
                    return d;
                }
                break;
            case kGroupStartCode:
            case kSequenceEndCode:  // neither belongs to a picture, even after a lone dropped first field
                f.skip_picture = 0;
                break;
            default:
                break;  // user data never changes skip_picture
        }
    }

    d.emit = !f.skip_picture;
    // End of picture: the chunk that follows is not a slice.
    if (f.in_picture && !is_slice_code(next_code)) {
        f.in_picture = 0;
        d.picture_ended = true;
        d.kept = !f.skip_picture;
        d.drop_reason = f.skip_picture ? f.drop_reason : DropReason::kNone;
        const bool first_field = h.picture_structure != kStructureFrame && !h.second_field;
        if (!first_field) f.skip_picture = 0;  // a dropped first field takes its second field along
        if (p.current_picture != nullptr && !first_field && p.current_picture->coding_type == kCodingB) {
            release_picture(p.current_picture);
            p.current_picture = nullptr;
        }
    }
    return d;
}

}  // namespace quorvex
