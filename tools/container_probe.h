// What the first bytes of an input look like: an MPEG video elementary stream
// (recognised positively), a known container or stream format, or unknown.
#ifndef QUORVEX_TOOLS_CONTAINER_PROBE_H
#define QUORVEX_TOOLS_CONTAINER_PROBE_H

#include <cstddef>
#include <cstdint>

namespace quorvex::cli {

enum class InputFormat {
    empty,
    video_elementary,  // MPEG-1 or MPEG-2 video elementary stream
    program_stream,    // MPEG program stream (DVD .vob, .mpg)
    transport_stream,  // MPEG transport stream (.ts, .m2ts, .mts)
    pes,               // MPEG PES packets without pack headers
    matroska,          // Matroska or WebM (EBML)
    mp4,               // MP4 or QuickTime (ISO base media boxes)
    avi,               // RIFF AVI
    riff,              // another RIFF file (WAVE, ...)
    mxf,               // MXF (SMPTE KLV)
    h264_elementary,
    hevc_elementary,
    unknown,
};

// The video a container holds, as far as the probed bytes tell.
enum class VideoCodec { unknown, mpeg1, mpeg2, mpeg4, h264, hevc, vc1 };

struct ProbeResult {
    InputFormat format = InputFormat::unknown;
    VideoCodec codec = VideoCodec::unknown;
    // Transport streams: the packet size (188, 192 or 204) and the byte at
    // which the first whole packet starts (a cut stream starts mid-packet).
    std::size_t packet_size = 0;
    std::size_t offset = 0;
    bool sequence_header = false;  // a plausible MPEG video sequence header was seen
};

// The probe reads at least this much of an input (or all of a shorter one)
// and looks up to kProbeLimit for a sequence header.
inline constexpr std::size_t kProbeMinimum = 64 * 1024;
inline constexpr std::size_t kProbeLimit = 4 * 1024 * 1024;

// Judges the first `size` bytes of an input; `whole` says they are all of it.
// An elementary stream is recognised only positively: a plausible sequence
// header and, anywhere in the bytes, no start code of the system layer
// (0xB9 to 0xFF: pack, system header, PES stream ids), no transport packet
// pattern and no container signature.
ProbeResult probe_input(const uint8_t* data, std::size_t size, bool whole);

// "MPEG transport stream", "Matroska or WebM file", ...
const char* format_name(InputFormat format);
// The article that goes before the name: "a" or "an".
const char* format_article(InputFormat format);
// A stable identifier for scripts: "mpeg-ts", "matroska", ...
const char* format_id(InputFormat format);
// "MPEG-2", "H.264", ...; empty for unknown.
const char* codec_name(VideoCodec codec);

}  // namespace quorvex::cli

#endif  // QUORVEX_TOOLS_CONTAINER_PROBE_H
