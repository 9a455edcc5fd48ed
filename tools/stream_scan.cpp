// Cheap start-code scanning for the quorvex command.
#include "stream_scan.h"

#include <algorithm>
#include <cstring>

namespace quorvex::cli {

namespace {

constexpr uint8_t kPicture = 0x00;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kExtension = 0xB5;
constexpr uint8_t kPackHeader = 0xBA;
constexpr uint8_t kTransportSync = 0x47;
constexpr std::size_t kTransportPacket = 188;

// Header bytes after the value byte that the facts need: the sequence
// header's sizes and marker bit, the picture header's coding type, the
// sequence extension's format fields and marker bit, the picture coding
// extension's picture_structure.
std::size_t header_bytes(uint8_t value) {
    switch (value) {
        case kSequenceHeader: return 7;
        case kPicture: return 2;
        case kExtension: return 4;
        default: return 0;
    }
}

}  // namespace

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
                have_ -= std::min<std::size_t>(have_, 2);  // the prefix's zeros are not header bytes
                deliver();
                want_value_ = true;
            } else {
                bytes_[have_++] = b;
                if (have_ == want_) deliver();
            }
            ++i;
        } else {
            const void* hit = std::memchr(data + i, 0x01, size - i);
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
        last_[0] = last_[1];
        last_[1] = data[0];
    }
}

void StartCodeScanner::start_code(uint8_t value) {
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
    if (size < 7 || (bytes[6] & 0x20) == 0) return;  // the library refuses a header without its marker bit
    const int width = (bytes[0] << 4) | (bytes[1] >> 4);
    const int height = ((bytes[1] & 0x0F) << 8) | bytes[2];
    const int coded_width = (width + 15) & ~15;
    const int coded_height = (height + 15) & ~15;
    if (have_size_ && coded_width == coded_width_ && coded_height == coded_height_) return;
    if (have_size_) {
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
    const int type = (bytes[1] >> 3) & 0x07;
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
    if (dropped) ++(size_changes_ == 0 ? dropped_at_start_ : dropped_after_size_change_);
}

void StreamFacts::extension(const uint8_t* bytes, std::size_t size) {
    if (size < 3) return;
    const int id = bytes[0] >> 4;
    if (id == 1 && size >= 4) {  // sequence extension
        chroma_format_ = (bytes[1] >> 1) & 0x03;
        size_extension_ = (bytes[1] & 0x01) != 0 || (bytes[2] & 0xE0) != 0;
        extension_marker_ = (bytes[3] & 0x01) != 0;
    } else if (id == 8) {  // picture coding extension
        const int picture_structure = bytes[2] & 0x03;
        if (picture_structure != 3 && !current_second_field_) field_pending_ = true;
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

std::string StreamFacts::rejection_reason() const {
    if (chroma_format_ != 1) {
        static const char* const kFormats[] = {"uses the reserved chroma format 0", "is 4:2:0", "is 4:2:2",
                                               "is 4:4:4"};
        return std::string("only 4:2:0 streams are supported, and this one ") + kFormats[chroma_format_];
    }
    if (size_extension_) {
        return "only 4:2:0 streams with picture sizes below 4096 are supported, and this one's sequence extension "
               "extends the size";
    }
    if (!extension_marker_) {
        return "only 4:2:0 streams with well-formed sequence extensions are supported, and this one's lacks its "
               "marker bit";
    }
    return {};
}

InputKind detect_container(const uint8_t* data, std::size_t size) {
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == kPackHeader) {
        return InputKind::program_stream;
    }
    // At least two packets, and every sync byte within the first eight.
    const std::size_t packets = std::min<std::size_t>(8, (size + kTransportPacket - 1) / kTransportPacket);
    if (packets < 2) return InputKind::elementary_or_unknown;
    for (std::size_t k = 0; k < packets; ++k) {
        if (data[k * kTransportPacket] != kTransportSync) return InputKind::elementary_or_unknown;
    }
    return InputKind::transport_stream;
}

}  // namespace quorvex::cli
