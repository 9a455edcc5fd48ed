// Which muxer writes the same kind of container as the input, and the
// settings that make it write what the input had.
#ifndef QUORVEX_CONTAINER_MUXER_CHOICE_H
#define QUORVEX_CONTAINER_MUXER_CHOICE_H

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace quorvex::container {

struct PackHeader {
    bool found = false;
    bool mpeg2 = false;
    int64_t mux_rate = 0;   // bits per second
    int64_t pack_size = 0;  // bytes from the first pack header to the second, 0 when unknown
};

// The first pack header of a program stream in bytes from its start.
PackHeader read_pack_header(const std::vector<uint8_t>& head);

struct MuxerChoice {
    std::string name;             // empty: no muxer writes this kind of container
    PackHeader pack;              // program streams
    int packet_size = 0;          // AVFormatContext.packet_size, 0 for the default
    int ts_packet_size = 0;       // transport streams: 188 or 192
    std::vector<std::string> notes;
    // Why the muxer cannot carry a stream, or null when it can.
    const char* leaves_out(const AVCodecParameters* par) const;
};

MuxerChoice choose_muxer(const AVFormatContext* in, const std::vector<uint8_t>& head);

// What the framing of a transport or program stream says about its ends: a
// file that starts or stops in the middle of a packet or pack.
std::vector<std::string> framing_damage(const MuxerChoice& choice, const std::vector<uint8_t>& head, uint64_t size);

// Options for avformat_write_header; first_dts is the earliest DTS the muxer
// will see, in microseconds (AV_NOPTS_VALUE when unknown).
void set_muxer_options(const MuxerChoice& choice, const AVFormatContext* in, int64_t first_dts, AVDictionary** opts);

}  // namespace quorvex::container

#endif
