// What the first bytes of an input look like.
#include "container_probe.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <set>
#include <string_view>

namespace quorvex::cli {

namespace {

// Classifies an input from its leading bytes. One pass over the bytes collects MPEG start codes
// and a first guess at the codec, then a chain of tests picks the format, with container
// signatures first, then the transport packet pattern, then the start code evidence, and last a
// look at the first NAL unit. The order carries meaning, because containers and transport packets
// can hold the same start codes as a bare stream. Once a container is recognised, a helper for
// that format may search it for a codec name. Nothing is kept between calls, and each helper
// checks the size before it reads.
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kExtension = 0xB5;
constexpr uint8_t kFirstSystemCode = 0xB9;  // program end; then pack, system header, PES stream ids
constexpr uint8_t kPackHeader = 0xBA;
constexpr uint8_t kSystemHeader = 0xBB;
constexpr uint8_t kTransportSync = 0x47;
constexpr std::size_t kTransportBody = 188;
// An MXF file may start with a run-in of up to 64 KiB before its header
// partition pack.
constexpr std::size_t kMxfRunIn = 64 * 1024;

// The size test comes first, so an input shorter than the signature is a plain mismatch and memcmp
// never reads past the end.
bool starts_with(const uint8_t* data, std::size_t size, std::string_view text) {
    return size >= text.size() && std::memcmp(data, text.data(), text.size()) == 0;
}

bool contains(const uint8_t* data, std::size_t size, std::string_view text) {
    return ::memmem(data, size, text.data(), text.size()) != nullptr;
}

// Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not fit
// in an int. The bytes 00 00 01 B3 give 435.
uint32_t big_endian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// ISO base media files start with one of these boxes. A sequence header's
// start code read as a box size (435) is not one.
bool mp4_box_at_start(const uint8_t* data, std::size_t size) {
    // The view is given its length because the literal begins with zero bytes; built from the bare
    // literal it would be empty and would match every input. Eight bytes are the size and type
    // fields of a box.
    if (size < 8 || starts_with(data, size, std::string_view("\0\0\1\xB3", 4))) return false;
    static constexpr std::array<std::string_view, 8> kTypes = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "styp"};
    const std::string_view type(reinterpret_cast<const char*>(data + 4), 4);
    const uint32_t box_size = big_endian32(data);
    // Besides a known type, the size must be possible: 0 means the box runs to the end of the
    // file, 1 means a 64-bit size follows, and any other value has to cover the 8-byte header
    // itself. A size of 5 is rejected.
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end() && (box_size == 0 || box_size == 1 || box_size >= 8);
}

bool mxf_partition_near_start(const uint8_t* data, std::size_t size) {
    static constexpr uint8_t kPartitionKey[] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01};
    // The window is the run-in plus the key's length, so a key that starts exactly at offset 65536
    // is still found whole.
    return ::memmem(data, std::min(size, kMxfRunIn + sizeof kPartitionKey), kPartitionKey, sizeof kPartitionKey) != nullptr;
}

// Transport packets: a sync byte every 188, 192 or 204 bytes from some
// offset. Eight sync bytes in a row (at least four in a short input), or
// at least two in an input that starts with a packet.
bool find_transport_packets(const uint8_t* data, std::size_t size, ProbeResult& result) {
    constexpr std::size_t kWanted = 8;
    constexpr std::size_t kFewest = 4;
    for (const std::size_t packet : {std::size_t{188}, std::size_t{192}, std::size_t{204}}) {
        // In 192-byte packets a 4-byte time stamp comes before the sync byte.
        const std::size_t lead = packet == 192 ? 4 : 0;
        // Each offset within one packet length is tried as the first sync byte. The test against
        // size also keeps the subtraction on the next line from wrapping below zero.
        for (std::size_t sync = 0; sync < packet + lead && sync < size; ++sync) {
            // For 1000 bytes, sync 0 and 188-byte packets this is 999 / 188 + 1 = 6, the positions
            // 0 to 940. Limiting the run to this count keeps the reads below inside the input.
            const std::size_t available = (size - sync - 1) / packet + 1;  // sync byte positions
            const std::size_t wanted = std::min(kWanted, available);
            // A short run is weak evidence, so two or three sync bytes count only when the input
            // begins exactly on a packet. An input of 376 bytes with sync bytes at 0 and 188
            // passes.
            if (wanted < kFewest && !(sync == lead && wanted >= 2)) continue;
            std::size_t k = 0;
            while (k < wanted && data[sync + k * packet] == kTransportSync) ++k;
            if (k < wanted) continue;
            result.packet_size = packet;
            // The offset names the start of the packet, time stamp included, not the sync byte.
            // With 192-byte packets and a sync byte at 2, the first time stamp is cut, so the
            // first whole packet starts at 2 + 192 - 4 = 190.
            result.offset = sync >= lead ? sync - lead : sync + packet - lead;
            return true;
        }
    }
    return false;
}

// Stream types not listed here, such as those of audio, give unknown, which the caller takes as a
// sign to try the next stream of the table.
VideoCodec codec_of_stream_type(uint8_t type) {
    switch (type) {
        case 0x01: return VideoCodec::mpeg1;
        case 0x02: return VideoCodec::mpeg2;
        case 0x10: return VideoCodec::mpeg4;
        case 0x1B: return VideoCodec::h264;
        case 0x24: return VideoCodec::hevc;
        case 0xEA: return VideoCodec::vc1;
        default: return VideoCodec::unknown;
    }
}

// The first video stream listed in a program map table whose sections fit
// in single packets, as muxers write them.
VideoCodec transport_video_codec(const uint8_t* data, std::size_t size, const ProbeResult& found) {
    const std::size_t lead = found.packet_size == 192 ? 4 : 0;
    // PIDs of the program map tables, gathered from the program association table. A map table
    // that arrives before the association table naming it is passed over.
    std::set<unsigned> map_pids;
    // Only packets whose 188 bytes are all present are looked at, so indexes into p below
    // kTransportBody are in bounds.
    for (std::size_t at = found.offset + lead; at + kTransportBody <= size; at += found.packet_size) {
        const uint8_t* p = data + at;
        if (p[0] != kTransportSync) break;
        const unsigned pid = (p[1] & 0x1Fu) << 8 | p[2];
        const bool unit_start = (p[1] & 0x40) != 0;
        const unsigned adaptation = (p[3] >> 4) & 3u;
        // A section can only begin in a packet with the unit start flag, and the low adaptation
        // bit says that there is a payload at all.
        if (!unit_start || (adaptation & 1u) == 0) continue;
        std::size_t i = 4;
        // The adaptation field's length byte does not count itself, hence the extra 1. The length
        // comes from the input, so the result is checked against the packet before p[i] is read.
        if ((adaptation & 2u) != 0) i += 1u + p[4];
        if (i >= kTransportBody) continue;
        i += 1u + p[i];  // pointer_field
        if (i + 3 > kTransportBody) continue;
        const uint8_t table_id = p[i];
        const std::size_t section_length = (p[i + 1] & 0x0Fu) << 8 | p[i + 2];
        // The section length counts the bytes after its own field, including a 4-byte CRC that
        // must not be read as entries. A length of 13 ends at i + 12, which leaves one 4-byte
        // program entry from i + 8. The inner min keeps lengths below 4 from moving the end back
        // before i + 3, and the outer one stops at the packet's end.
        const std::size_t end = std::min(kTransportBody, i + 3 + section_length - std::min<std::size_t>(section_length, 4));
        if (pid == 0 && table_id == 0x00) {
            for (std::size_t j = i + 8; j + 4 <= end; j += 4) {
                // Program number 0 points to the network information table rather than to a
                // program map, so it is left out.
                if ((p[j] << 8 | p[j + 1]) != 0) map_pids.insert((p[j + 2] & 0x1Fu) << 8 | p[j + 3]);
            }
        } else if (table_id == 0x02 && map_pids.contains(pid) && i + 12 <= end) {
            const std::size_t info_length = (p[i + 10] & 0x0Fu) << 8 | p[i + 11];
            // Skips the program descriptors, then steps over the streams: 5 fixed bytes each plus
            // that stream's descriptors. The condition j + 5 <= end covers both the type read in
            // the body and the length read in the step.
            for (std::size_t j = i + 12 + info_length; j + 5 <= end; j += 5 + ((p[j + 3] & 0x0Fu) << 8 | p[j + 4])) {
                const VideoCodec codec = codec_of_stream_type(p[j]);
                if (codec != VideoCodec::unknown) return codec;
            }
        }
    }
    return VideoCodec::unknown;
}

VideoCodec matroska_video_codec(const uint8_t* data, std::size_t size) {
    static constexpr std::pair<std::string_view, VideoCodec> kCodecIds[] = {
        {"V_MPEG2", VideoCodec::mpeg2},          {"V_MPEG1", VideoCodec::mpeg1},
        {"V_MPEG4/ISO/AVC", VideoCodec::h264},   {"V_MPEGH/ISO/HEVC", VideoCodec::hevc},
        {"V_MPEG4/ISO/", VideoCodec::mpeg4},     {"V_MS/VFW/WVC1", VideoCodec::vc1},
    };
    // The table's order decides, not the position in the file. The longer V_MPEG4/ISO/AVC must
    // stay ahead of V_MPEG4/ISO/, which is its prefix and would otherwise claim H.264 files as
    // MPEG-4 Part 2.
    for (const auto& [id, codec] : kCodecIds) {
        if (contains(data, size, id)) return codec;
    }
    return VideoCodec::unknown;
}

VideoCodec mp4_video_codec(const uint8_t* data, std::size_t size) {
    static constexpr std::pair<std::string_view, VideoCodec> kSampleEntries[] = {
        {"avc1", VideoCodec::h264}, {"avc3", VideoCodec::h264}, {"hvc1", VideoCodec::hevc},
        {"hev1", VideoCodec::hevc}, {"mp4v", VideoCodec::mpeg4}, {"vc-1", VideoCodec::vc1},
    };
    // This is a plain search of the probed bytes, without walking the boxes. When the sample
    // descriptions lie beyond those bytes, the codec can stay unknown.
    for (const auto& [entry, codec] : kSampleEntries) {
        if (contains(data, size, entry)) return codec;
    }
    return VideoCodec::unknown;
}

// The handler code of an AVI video stream header ("vids" then the code).
VideoCodec avi_video_codec(const uint8_t* data, std::size_t size) {
    const auto* vids = static_cast<const uint8_t*>(::memmem(data, size, "vids", 4));
    // The handler code is the four bytes after the tag, so a tag too near the end is treated like
    // a missing one.
    if (vids == nullptr || vids + 8 > data + size) return VideoCodec::unknown;
    std::array<char, 4> code{};
    // Lower case makes XVID and xvid the same, so the names in the table below must be written in
    // lower case to match.
    for (std::size_t i = 0; i < 4; ++i) code[i] = static_cast<char>(std::tolower(vids[4 + i]));
    const std::string_view handler(code.data(), code.size());
    static constexpr std::pair<std::string_view, VideoCodec> kHandlers[] = {
        {"mpg2", VideoCodec::mpeg2}, {"mpg1", VideoCodec::mpeg1}, {"h264", VideoCodec::h264}, {"avc1", VideoCodec::h264},
        {"x264", VideoCodec::h264},  {"hevc", VideoCodec::hevc},  {"hvc1", VideoCodec::hevc}, {"hev1", VideoCodec::hevc},
        {"h265", VideoCodec::hevc},  {"xvid", VideoCodec::mpeg4}, {"divx", VideoCodec::mpeg4}, {"dx50", VideoCodec::mpeg4},
        {"fmp4", VideoCodec::mpeg4}, {"mp4v", VideoCodec::mpeg4}, {"wvc1", VideoCodec::vc1},
    };
    for (const auto& [name, codec] : kHandlers) {
        if (handler == name) return codec;
    }
    return VideoCodec::unknown;
}

// Start codes of the probed bytes.
struct StartCodes {
    bool system_layer = false;   // pack header, system header or program end
    bool pes = false;            // a PES stream id
    VideoCodec video = VideoCodec::unknown;  // from the first confirmed sequence header
};

// A sequence header whose fields are in range and which the next start code
// confirms: a sequence extension (MPEG-2), or a GOP header, user data or a
// picture (MPEG-1). `next` is the value byte of the next start code, or -1
// when the bytes end first. Returns the stream's codec, or unknown.
VideoCodec judge_sequence_header(const uint8_t* header, std::size_t left, int next, int next_extension_id, bool whole) {
    // The fixed part of a sequence header is 8 bytes, and the marker bit tested below lies in the
    // seventh.
    if (left < 8) return VideoCodec::unknown;
    // Width and height are 12 bits each and share the second byte. The bytes 2D 02 40 give 0x2D0 =
    // 720 and 0x240 = 576.
    const int width = header[0] << 4 | header[1] >> 4;
    const int height = (header[1] & 0x0F) << 8 | header[2];
    const int aspect = header[3] >> 4;
    const int frame_rate = header[3] & 0x0F;
    const bool marker = (header[6] & 0x20) != 0;
    if (width == 0 || height == 0 || aspect == 0 || aspect == 15 || frame_rate == 0 || frame_rate > 8 || !marker) {
        return VideoCodec::unknown;
    }
    if (next == kExtension) return next_extension_id == 1 ? VideoCodec::mpeg2 : VideoCodec::unknown;
    if (next == 0x00 || next == 0xB2 || next == 0xB8) return VideoCodec::mpeg1;
    // A header that nothing follows is accepted only when the input really ends there. In a
    // partial read the confirming code may lie just past the bytes, so the answer stays unknown.
    if (next < 0 && whole) return VideoCodec::mpeg1;
    return VideoCodec::unknown;
}

StartCodes scan_start_codes(const uint8_t* data, std::size_t size, bool whole) {
    StartCodes codes;
    std::size_t pending_header = SIZE_MAX;  // position of a sequence header's value byte awaiting its next code
    // Here i stands on the 01 of a 00 00 01 prefix. Starting at 2 and stopping one short of the
    // end keeps both zeros and the value byte within the data.
    for (std::size_t i = 2; i + 1 < size; ++i) {
        if (data[i] != 0x01 || data[i - 1] != 0 || data[i - 2] != 0) continue;
        const uint8_t value = data[i + 1];
        // Any start code settles the waiting header, even another sequence header, which rejects
        // it and then takes its place below. After one header has been confirmed, later ones no
        // longer change the codec.
        if (pending_header != SIZE_MAX && codes.video == VideoCodec::unknown) {
            const int extension_id = i + 2 < size ? data[i + 2] >> 4 : -1;
            codes.video = judge_sequence_header(data + pending_header + 1, size - pending_header - 1, value, extension_id, whole);
            pending_header = SIZE_MAX;
        }
        if (value == kSequenceHeader) pending_header = i + 1;
        if (value == kFirstSystemCode || value == kPackHeader || value == kSystemHeader) codes.system_layer = true;
        if (value > kSystemHeader) codes.pes = true;
        // Steps over the value byte as well. It follows a 01, so it cannot be the last byte of
        // another prefix.
        ++i;
    }
    // The last header had no start code after it, which is passed on as -1.
    if (pending_header != SIZE_MAX && codes.video == VideoCodec::unknown) {
        codes.video = judge_sequence_header(data + pending_header + 1, size - pending_header - 1, -1, -1, whole);
    }
    return codes;
}

// An H.264 or HEVC elementary stream starts with a start code and a NAL
// unit header: H.264 an access unit delimiter or sequence parameter set,
// HEVC an access unit delimiter, video or sequence parameter set.
InputFormat newer_elementary(const uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    if (starts_with(data, size, std::string_view("\0\0\0\1", 4))) {
        at = 4;
    } else if (starts_with(data, size, std::string_view("\0\0\1", 3))) {
        at = 3;
    } else {
        return InputFormat::unknown;
    }
    if (at + 2 > size) return InputFormat::unknown;
    const uint8_t first = data[at];
    const uint8_t second = data[at + 1];
    // The HEVC type sits in the six bits above the lowest, so 0x40, 0x42 and 0x46 are types 32, 33
    // and 35. None of them has 7 or 9 in its low five bits, so this test takes nothing from the
    // H.264 one below.
    if ((first == 0x40 || first == 0x42 || first == 0x46) && second == 0x01) return InputFormat::hevc_elementary;
    // The top bit must be zero, and the low five bits are the type: 0x67 gives 7, a sequence
    // parameter set, and 0x09 gives 9, a delimiter.
    if ((first & 0x80) == 0 && ((first & 0x1F) == 7 || (first & 0x1F) == 9)) return InputFormat::h264_elementary;
    return InputFormat::unknown;
}

struct FormatNames {
    InputFormat format;
    const char* id;
    const char* name;
    const char* article;
};

// The entry for unknown has to stay last, because names_of falls back to the final row for a
// format it does not find.
constexpr FormatNames kFormatNames[] = {
    {InputFormat::empty, "empty", "empty input", "an"},
    {InputFormat::video_elementary, "mpeg-video", "MPEG video elementary stream", "an"},
    {InputFormat::program_stream, "mpeg-ps", "MPEG program stream (such as a DVD .vob or .mpg file)", "an"},
    {InputFormat::transport_stream, "mpeg-ts", "MPEG transport stream", "an"},
    {InputFormat::pes, "mpeg-pes", "stream of MPEG PES packets", "a"},
    {InputFormat::matroska, "matroska", "Matroska or WebM file", "a"},
    {InputFormat::mp4, "mp4", "MP4 or QuickTime file", "an"},
    {InputFormat::avi, "avi", "AVI file", "an"},
    {InputFormat::riff, "riff", "RIFF file", "a"},
    {InputFormat::mxf, "mxf", "MXF file", "an"},
    {InputFormat::h264_elementary, "h264", "H.264 video elementary stream", "an"},
    {InputFormat::hevc_elementary, "hevc", "HEVC video elementary stream", "an"},
    {InputFormat::unknown, "unknown", "input of unknown format", "an"},
};

const FormatNames& names_of(InputFormat format) {
    for (const FormatNames& names : kFormatNames) {
        if (names.format == format) return names;
    }
    return kFormatNames[std::size(kFormatNames) - 1];
}

}  // namespace

ProbeResult probe_input(const uint8_t* data, std::size_t size, bool whole) {
    ProbeResult result;
    if (size == 0) {
        // No bytes mean an empty input only if they are the whole of it; otherwise nothing has
        // been learned yet.
        result.format = whole ? InputFormat::empty : InputFormat::unknown;
        return result;
    }
    const StartCodes codes = scan_start_codes(data, size, whole);
    // Set for containers too, if their bytes hold a confirmed header, so this flag alone does not
    // mean an elementary stream.
    result.sequence_header = codes.video != VideoCodec::unknown;
    result.codec = codes.video;

    if (starts_with(data, size, "\x1A\x45\xDF\xA3")) {
        result.format = InputFormat::matroska;
        if (result.codec == VideoCodec::unknown) result.codec = matroska_video_codec(data, size);
    } else if (starts_with(data, size, "RIFF") && size >= 12) {
        // The form type at bytes 8 to 11 tells AVI from other RIFF files, which is why the branch
        // asks for 12 bytes.
        const bool avi = std::memcmp(data + 8, "AVI ", 4) == 0;
        result.format = avi ? InputFormat::avi : InputFormat::riff;
        if (avi && result.codec == VideoCodec::unknown) result.codec = avi_video_codec(data, size);
    } else if (mp4_box_at_start(data, size)) {
        result.format = InputFormat::mp4;
        if (result.codec == VideoCodec::unknown) result.codec = mp4_video_codec(data, size);
    } else if (mxf_partition_near_start(data, size)) {
        result.format = InputFormat::mxf;
    } else if (find_transport_packets(data, size, result)) {
        result.format = InputFormat::transport_stream;
        // Needs the packet size and offset that find_transport_packets has just stored in result.
        // A codec listed in the program map replaces the one guessed from start codes.
        const VideoCodec listed = transport_video_codec(data, size, result);
        if (listed != VideoCodec::unknown) result.codec = listed;
    } else if (codes.system_layer) {
        // A single system code anywhere is enough and outranks a confirmed sequence header, since
        // a program stream carries such headers in its payload.
        result.format = InputFormat::program_stream;
    } else if (codes.pes) {
        result.format = InputFormat::pes;
    } else if (result.sequence_header) {
        result.format = InputFormat::video_elementary;
    } else {
        result.format = newer_elementary(data, size);
        if (result.format == InputFormat::h264_elementary) result.codec = VideoCodec::h264;
        if (result.format == InputFormat::hevc_elementary) result.codec = VideoCodec::hevc;
    }
    return result;
}

const char* format_name(InputFormat format) { return names_of(format).name; }

const char* format_id(InputFormat format) { return names_of(format).id; }

const char* format_article(InputFormat format) { return names_of(format).article; }

const char* codec_name(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::mpeg1: return "MPEG-1";
        case VideoCodec::mpeg2: return "MPEG-2";
        case VideoCodec::mpeg4: return "MPEG-4 Part 2";
        case VideoCodec::h264: return "H.264";
        case VideoCodec::hevc: return "HEVC";
        case VideoCodec::vc1: return "VC-1";
        case VideoCodec::unknown: break;
    }
    // Reached for unknown, so callers get an empty string and not a null pointer.
    return "";
}

}  // namespace quorvex::cli
