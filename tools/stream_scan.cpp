// Cheap start-code scanning for the quorvex command.
#include "stream_scan.h"

#include <algorithm>
#include <cstring>

namespace quorvex::cli {

namespace {

constexpr uint8_t kPicture = 0x00;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kExtension = 0xB5;
constexpr uint8_t kGroupOfPictures = 0xB8;

// The first two are extension identifiers, compared with the top four bits of an extension's first
// byte; kFramePicture is a picture_structure, where any other value is handled as a field picture.
constexpr int kSequenceExtension = 1;
constexpr int kPictureCodingExtension = 8;
constexpr int kFramePicture = 3;

// Header bytes after the value byte that the scanners read: the sequence
// header up to vbv_buffer_size_value, the picture header's coding type,
// the sequence extension through frame_rate_extension_d (and the picture
// coding extension through progressive_frame), the GOP header's flags.
std::size_t header_bytes(uint8_t value) {
    switch (value) {
        // No entry may exceed kHeaderBytes, the size of the buffer feed() fills; this one uses all
        // of it.
        case kSequenceHeader: return 8;
        case kPicture: return 2;
        case kExtension: return 6;
        case kGroupOfPictures: return 4;
        // Zero keeps feed() in its fast search, so on_header() is not called for slices and other
        // start codes.
        default: return 0;
    }
}

// Fields of a sequence header's first bytes.
struct SequenceFields {
    int width;
    int height;
    bool marker;
};

// Unpacks two 12-bit sizes and the marker bit, so the caller must have at least 7 bytes. The bytes
// 2D 02 40 give 0x2D0 by 0x240, that is 720x576.
SequenceFields sequence_fields(const uint8_t* bytes) {
    return {bytes[0] << 4 | bytes[1] >> 4, (bytes[1] & 0x0F) << 8 | bytes[2], (bytes[6] & 0x20) != 0};
}

// Rounds up to whole 16-pixel macroblocks: 1080 becomes 1088, while 176 stays 176.
int coded(int size) { return (size + 15) & ~15; }

// The type follows the 10-bit temporal reference, which takes the first byte and the top two bits
// of the second.
int picture_coding_type(const uint8_t* bytes) { return (bytes[1] >> 3) & 0x07; }

}  // namespace

// A three-state machine: take a value byte, collect header bytes, or search for the next prefix.
// The state lives in members, so a start code or header may be split between pieces at any byte. A
// header still incomplete when the stream ends is not delivered.
void StartCodeScanner::feed(const uint8_t* data, std::size_t size) {
    // Byte k places before data[j], reaching into the previous pieces.
    const auto before = [&](std::size_t j, std::size_t k) { return j >= k ? data[j - k] : last_[2 - k + j]; };
    std::size_t i = 0;
    while (i < size) {
        if (want_value_) {
            want_value_ = false;
            start_code(data[i++]);
        } else if (want_ > 0) {
            // Header bytes are taken one at a time so that a start code
            // among them (only in a damaged stream) is not missed.
            const uint8_t b = data[i];
            if (b == 0x01 && before(i, 1) == 0 && before(i, 2) == 0) {
                // The picture value byte 00 can itself be the prefix's first zero: in 00 00 01 00
                // 00 01 only one zero was stored, so the subtraction is capped to keep have_ from
                // wrapping below zero.
                have_ -= std::min<std::size_t>(have_, 2);  // the prefix's zeros are not header bytes
                // The shortened header goes out first, because the next value byte overwrites
                // value_ and the count.
                deliver();
                want_value_ = true;
            } else {
                bytes_[have_++] = b;
                if (have_ == want_) deliver();
            }
            ++i;
        } else {
            const void* hit = std::memchr(data + i, 0x01, size - i);
            // Zeros at the end of the piece are not lost here; last_ carries them into the next
            // call.
            if (hit == nullptr) break;
            const std::size_t j = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - data);
            if (before(j, 1) == 0 && before(j, 2) == 0) want_value_ = true;
            i = j + 1;
        }
    }
    if (size >= 2) {
        last_[0] = data[size - 2];
        last_[1] = data[size - 1];
    } else if (size == 1) {
        // A one-byte piece shifts the history instead of replacing it, so feeding byte by byte
        // still finds prefixes. An empty piece leaves it as it is.
        last_[0] = last_[1];
        last_[1] = data[0];
    }
}

void StartCodeScanner::start_code(uint8_t value) {
    // Counted at the value byte, before any header bytes arrive, so a picture with a cut-off
    // header counts too.
    if (value == kPicture) ++pictures_;
    if (value == kSequenceHeader) sequence_header_seen_ = true;
    if (!headers_) return;
    value_ = value;
    want_ = header_bytes(value);
    have_ = 0;
}

void StartCodeScanner::deliver() {
    on_header(value_, bytes_, have_);
    want_ = 0;
    have_ = 0;
}

void StreamFacts::on_header(uint8_t value, const uint8_t* bytes, std::size_t size) {
    switch (value) {
        case kSequenceHeader: sequence_header(bytes, size); break;
        case kPicture: picture_header(bytes, size); break;
        case kExtension: extension(bytes, size); break;
        default: break;
    }
}

void StreamFacts::sequence_header(const uint8_t* bytes, std::size_t size) {
    // The marker bit is in the seventh byte.
    if (size < 7) return;
    const auto [width, height, marker] = sequence_fields(bytes);
    if (!marker) return;  // the library refuses a header without its marker bit
    const int coded_width = coded(width);
    const int coded_height = coded(height);
    // Repeated headers keep the references. So does a change from 1920x1080 to 1920x1088, since
    // both are coded as 1920x1088.
    if (have_size_ && coded_width == coded_width_ && coded_height == coded_height_) return;
    if (have_size_) {
        // Only the first change is described, though all are counted.
        if (size_changes_++ == 0) {
            size_change_ = std::to_string(width_) + "x" + std::to_string(height_) + " to " + std::to_string(width) +
                           "x" + std::to_string(height);
        }
    }
    have_size_ = true;
    coded_width_ = coded_width;
    coded_height_ = coded_height;
    width_ = width;
    height_ = height;
    forward_ = {};
    backward_ = {};
}

void StreamFacts::picture_header(const uint8_t* bytes, std::size_t size) {
    if (!have_size_ || size < 2) return;  // the library ignores pictures before the first sequence header
    const int type = picture_coding_type(bytes);
    // Must be read before field_pending_ is cleared; extension() later uses it to tell a first
    // field from a second.
    current_second_field_ = field_pending_;
    field_pending_ = false;  // until a picture coding extension says it is a first field
    bool dropped = current_dropped_;
    if (!current_second_field_) {
        // The second field of a frame follows the first field's fate and
        // shares its reference.
        if (first_picture_type_ == 0) first_picture_type_ = type;
        if (type == 2) {
            dropped = !backward_.present || backward_.dropped;
        } else if (type == 3) {
            dropped = !forward_.present || forward_.dropped || !backward_.present || backward_.dropped;
        } else {
            dropped = false;
        }
        if (type != 3) {
            forward_ = backward_;
            backward_ = {true, dropped};
        }
        current_dropped_ = dropped;
    }
    // Each field counts, so a dropped pair of fields adds two.
    if (dropped) ++(size_changes_ == 0 ? dropped_at_start_ : dropped_after_size_change_);
}

void StreamFacts::extension(const uint8_t* bytes, std::size_t size) {
    if (size >= 3 && bytes[0] >> 4 == kPictureCodingExtension) {
        const int picture_structure = bytes[2] & 0x03;
        // A second field must not set this again, or the first field of the next frame would be
        // taken as its partner.
        if (picture_structure != kFramePicture && !current_second_field_) field_pending_ = true;
    }
}

std::string StreamFacts::drop_reason() const {
    std::string reason;
    if (dropped_at_start_ > 0) {
        if (first_picture_type_ == 2 || first_picture_type_ == 3) {
            reason = "the stream starts in the middle of a GOP (with a ";
            reason += first_picture_type_ == 2 ? "P" : "B";
            reason += " picture), so the pictures before its first I picture and the B pictures right after that "
                      "lack their reference pictures";
        } else {
            reason = "the stream starts with an open GOP, whose first B pictures refer to a picture before the start";
        }
    }
    if (dropped_after_size_change_ > 0) {
        if (!reason.empty()) reason += "; ";
        reason += "the picture size changes from " + size_change_ +
                  ", and pictures after the change that refer to pictures before it are left out";
    }
    return reason;
}

double StreamDescription::frame_rate() const {
    // Table 6-4: frame_rate_code 1..8.
    static constexpr double kRates[] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    if (frame_rate_code < 1 || frame_rate_code > 8) return 0;
    // Both extension values are stored less one: code 5 with n = 1 and d = 2 gives 30 * 2 / 3 =
    // 20.
    return kRates[frame_rate_code] * (frame_rate_extension_n + 1) / (frame_rate_extension_d + 1);
}

double StreamDescription::duration_seconds() const {
    const double rate = frame_rate();
    // Two fields make a frame period: 50 fields at 25 frames per second last one second.
    return rate > 0 ? static_cast<double>(display_fields) / 2.0 / rate : 0.0;
}

void StreamInfo::on_header(uint8_t value, const uint8_t* bytes, std::size_t size) {
    // The flag lasts for one delivered header only, so it is saved before being cleared;
    // sequence_header() may set it again below.
    const bool expected = extension_expected_;
    extension_expected_ = false;
    switch (value) {
        case kSequenceHeader: sequence_header(bytes, size); break;
        case kPicture: picture_header(bytes, size); break;
        case kGroupOfPictures:
            if (!d_.sequence_header || size < 4) break;
            // A GOP's length is known only when the next one starts. A GOP header with no frames
            // after it adds no length.
            if (d_.gops > 0 && gop_frames_ > 0) ++d_.gop_lengths[gop_frames_];
            gop_frames_ = 0;
            ++d_.gops;
            if ((bytes[3] & 0x40) != 0) ++d_.closed_gops;  // closed_gop
            break;
        case kExtension:
            if (size < 1 || !d_.sequence_header) break;
            if (bytes[0] >> 4 == kSequenceExtension && expected) sequence_extension(bytes, size);
            if (bytes[0] >> 4 == kPictureCodingExtension) picture_coding_extension(bytes, size);
            break;
        default: break;
    }
}

void StreamInfo::sequence_header(const uint8_t* bytes, std::size_t size) {
    if (size < 8) return;
    const auto [width, height, marker] = sequence_fields(bytes);
    if (!marker) return;
    // Later headers only update the size comparison; the format stays that of the first. Going
    // from one size to another and back counts as two changes.
    if (d_.sequence_header) {
        if (coded(width) != coded_width_ || coded(height) != coded_height_) ++d_.size_changes;
        coded_width_ = coded(width);
        coded_height_ = coded(height);
        return;
    }
    d_.sequence_header = true;
    d_.width = width;
    d_.height = height;
    coded_width_ = coded(width);
    coded_height_ = coded(height);
    d_.aspect_ratio_code = bytes[3] >> 4;
    d_.frame_rate_code = bytes[3] & 0x0F;
    // An 18-bit value in units of 400 bit/s: the bytes 09 C4 and two zero bits give 10,000, or
    // 4,000,000 bit/s.
    const uint64_t bit_rate_value = static_cast<uint64_t>(bytes[4]) << 10 | static_cast<uint64_t>(bytes[5]) << 2 | bytes[6] >> 6;
    d_.variable_bit_rate = bit_rate_value == 0x3FFFF;  // MPEG-1 only; a sequence extension clears it
    d_.bit_rate = bit_rate_value * 400;
    d_.vbv_buffer_bits = static_cast<uint64_t>((bytes[6] & 0x1F) << 5 | bytes[7] >> 3) * 16384;
    extension_expected_ = true;
}

// Adds the high bits of values that sequence_header() has already stored, so it must run once,
// after it.
void StreamInfo::sequence_extension(const uint8_t* e, std::size_t size) {
    if (size < 6) return;
    d_.mpeg2 = true;
    d_.variable_bit_rate = false;
    d_.profile_and_level = (e[0] & 0x0F) << 4 | e[1] >> 4;
    d_.progressive_sequence = (e[1] & 0x08) != 0;
    d_.chroma_format = (e[1] >> 1) & 0x03;
    // Bits 12 and 13 of the width: a low part of 4 with an extension of 1 gives 4100.
    d_.width |= ((e[1] & 0x01) << 1 | e[2] >> 7) << 12;
    d_.height |= ((e[2] >> 5) & 0x03) << 12;
    // These bits stand above the 18 of the header. The stored rate is already in bit/s, so they
    // are scaled by 400 before being added.
    d_.bit_rate += (static_cast<uint64_t>((e[2] & 0x1F) << 7 | e[3] >> 1) << 18) * 400;  // bit_rate_extension
    d_.vbv_buffer_bits += static_cast<uint64_t>(e[4]) << 10 << 14;
    d_.low_delay = (e[5] & 0x80) != 0;
    d_.frame_rate_extension_n = (e[5] >> 5) & 0x03;
    d_.frame_rate_extension_d = e[5] & 0x1F;
}

void StreamInfo::picture_header(const uint8_t* bytes, std::size_t size) {
    if (!d_.sequence_header || size < 2) return;
    picture_type_ = picture_coding_type(bytes);
    ++d_.pictures;
    if (picture_type_ >= 1 && picture_type_ <= 4) ++d_.pictures_by_type[picture_type_];
    // In MPEG-2 the frame is counted by picture_coding_extension(), which knows whether this is a
    // frame or a field.
    if (!d_.mpeg2) {
        // MPEG-1: every picture is a frame shown for one frame period.
        start_frame(picture_type_);
        d_.display_fields += 2;
    }
}

void StreamInfo::picture_coding_extension(const uint8_t* e, std::size_t size) {
    // A type of 0 means no picture header is waiting, so a repeated extension does not count the
    // picture twice.
    if (size < 5 || picture_type_ == 0) return;
    const int structure = e[2] & 0x03;
    const bool top_field_first = (e[3] & 0x80) != 0;
    const bool repeat_first_field = (e[3] & 0x02) != 0;
    if (structure == kFramePicture) {
        // A frame picture ends any wait for a second field, so an unpaired field does not upset
        // later pairs.
        second_field_next_ = false;
        start_frame(picture_type_);
        if ((e[4] & 0x80) != 0) ++d_.progressive_frames;
        if (top_field_first) ++d_.top_field_first_frames;
        if (repeat_first_field) ++d_.repeat_first_field_frames;
        // Frame periods shown (in fields): a progressive sequence repeats
        // whole frames, an interlaced one the first field.
        if (d_.progressive_sequence) {
            // Shown three times, twice or once, at two fields each.
            d_.display_fields += repeat_first_field ? (top_field_first ? 6 : 4) : 2;
        } else {
            // Frames alternating between 3 and 2 fields fill five frame periods with four frames.
            d_.display_fields += repeat_first_field ? 3 : 2;
        }
    } else {
        ++d_.field_pictures;
        ++d_.display_fields;
        if (!second_field_next_) start_frame(picture_type_);
        second_field_next_ = !second_field_next_;
    }
    picture_type_ = 0;
}

void StreamInfo::start_frame(int type) {
    ++d_.frames;
    if (d_.gops > 0) ++gop_frames_;
    if (type == 3) {
        ++since_anchor_;
        return;
    }
    // Works in coded order: I P B B P records distances 1 and 3. The first anchor has no
    // predecessor and records none.
    if (anchor_seen_) ++d_.anchor_distances[since_anchor_ + 1];
    anchor_seen_ = true;
    since_anchor_ = 0;
}

StreamDescription StreamInfo::description() const {
    StreamDescription d = d_;
    // The all-ones rate was kept until now because a sequence extension can still make it a real
    // one.
    if (d.variable_bit_rate) d.bit_rate = 0;
    // The open GOP is added to the copy only, so this can be called in mid-stream without counting
    // it twice later.
    if (d.gops > 0 && gop_frames_ > 0) ++d.gop_lengths[gop_frames_];
    return d;
}

}  // namespace quorvex::cli
