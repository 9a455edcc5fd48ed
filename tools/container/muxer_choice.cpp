/*
 * Decides from the demuxer's name, the streams and the first bytes of the input which muxer can
 * write the same kind of container, and how to set it up. choose_muxer comes first; its
 * MuxerChoice is then asked which streams to leave out, passed to set_muxer_options before the
 * output header is written, and passed to framing_damage once the input size is known. For program
 * streams the pack header found by read_pack_header settles the format, the mux rate and the
 * checks on the file's ends.
 */
#include "muxer_choice.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace quorvex::container {
namespace {

bool is_program_stream_muxer(const std::string& name) {
    return name == "mpeg" || name == "vob" || name == "dvd" || name == "vcd" || name == "svcd";
}

// One pack header at p (00 00 01 BA): MPEG-2 packs have '01' in the first
// bits after the code, MPEG-1 packs '0010'. Returns the mux rate in bits per
// second (the stored value counts 50 bytes per second), or -1.
int64_t mux_rate_at(const uint8_t* p, std::size_t avail, bool& mpeg2) {
    if (avail < 12) return -1;
    if ((p[4] & 0xC0) == 0x40) {
        if (avail < 14) return -1;
        mpeg2 = true;
        // The 22-bit rate lies across three bytes with two marker bits at the end, which the shift
        // removes. Bytes 01 89 C3 give 16384 + 8768 + 48 = 25200, and 25200 * 400 is 10080000 bits
        // per second.
        return ((int64_t{p[10]} << 14) | (int64_t{p[11]} << 6) | (p[12] >> 2)) * 400;
    }
    if ((p[4] & 0xF0) == 0x20) {
        mpeg2 = false;
        // Here a marker bit comes before the 22 bits and another after them. Bytes 80 1B 91 give 0
        // + 3456 + 72 = 3528, or 1411200 bits per second.
        return (((int64_t{p[9]} & 0x7F) << 15) | (int64_t{p[10]} << 7) | (p[11] >> 1)) * 400;
    }
    return -1;
}

}  // namespace

PackHeader read_pack_header(const std::vector<uint8_t>& head) {
    PackHeader h;
    const uint8_t* d = head.data();
    const std::size_t n = head.size();
    std::size_t first = 0;
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xBA) continue;
        bool mpeg2 = false;
        const int64_t rate = mux_rate_at(d + i, n - i, mpeg2);
        // A start code without a valid header behind it, or one cut off by the end of head, is
        // passed over and does not count as a pack.
        if (rate < 0) continue;
        if (!h.found) {
            h.found = true;
            h.mpeg2 = mpeg2;
            h.mux_rate = rate;
            first = i;
            // Together with the loop's own step this resumes 12 bytes on, past the shortest header
            // accepted above, to look for the second pack.
            i += 11;
            continue;
        }
        // The distance between the first two headers is taken as the pack size, so headers at 0
        // and 2048 give 2048. If head holds only one, the size stays 0 for unknown.
        h.pack_size = static_cast<int64_t>(i - first);
        break;
    }
    return h;
}

const char* MuxerChoice::leaves_out(const AVCodecParameters* par) const {
    // Tested before the general rules so that navigation packs get their own explanation rather
    // than the one for codecs or data streams.
    if (par->codec_id == AV_CODEC_ID_DVD_NAV) {
        return name == "dvd" ? "navigation packs: the dvd muxer writes its own (zeroed)"
                             : "navigation packs cannot pass through a muxer";
    }
    if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT || par->codec_id == AV_CODEC_ID_NONE) return nullptr;
    const AVOutputFormat* f = av_guess_format(name.c_str(), nullptr, nullptr);
    // Only a plain 0 means the codec is unsupported. A negative answer means libavformat cannot
    // tell, and the stream is then let through.
    if (f != nullptr && avformat_query_codec(f, par->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
        return "the muxer cannot carry this codec";
    }
    if (is_program_stream_muxer(name) && par->codec_type == AVMEDIA_TYPE_DATA) {
        return "program streams carry no data streams";
    }
    return nullptr;
}

MuxerChoice choose_muxer(const AVFormatContext* in, const std::vector<uint8_t>& head) {
    MuxerChoice c;
    const std::string demuxer = in->iformat->name;
    if (demuxer == "mpeg") {
        c.pack = read_pack_header(head);
        bool nav = false;
        bool lpcm = false;
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            nav = nav || in->streams[i]->codecpar->codec_id == AV_CODEC_ID_DVD_NAV;
            lpcm = lpcm || in->streams[i]->codecpar->codec_id == AV_CODEC_ID_PCM_DVD;
        }
        const bool video_cd_packs = c.pack.pack_size == 2324;
        // mpeg2 is also false when no pack header was found, so such an input is written by one of
        // the MPEG-1 muxers. Navigation streams affect the choice for MPEG-2 only.
        if (!c.pack.mpeg2) {
            c.name = video_cd_packs ? "vcd" : "mpeg";
        } else if (nav) {
            c.name = "dvd";
            c.notes.push_back("a playable VOB file, not a DVD-Video structure: the navigation packs are written anew, zeroed");
        } else {
            c.name = video_cd_packs ? "svcd" : "vob";
        }
        if (video_cd_packs) c.packet_size = 2324;
        if (lpcm) c.notes.push_back("LPCM audio may come out cut into other packets by the muxer (the same samples)");
        if (!c.pack.found) c.notes.push_back("no pack header found: the muxer chose the mux rate");
        return c;
    }
    if (demuxer == "mpegts") {
        c.name = "mpegts";
        int64_t size = 188;
        // The packet size is an option of the demuxer's private context, hence the search through
        // child objects. The fallback is set again because a failed call need not leave size
        // alone.
        if (av_opt_get_int(const_cast<AVFormatContext*>(in), "ts_packetsize", AV_OPT_SEARCH_CHILDREN, &size) < 0) size = 188;
        c.ts_packet_size = static_cast<int>(size);
        c.notes.push_back("transport stream written at a variable bit rate: no padding packets");
        return c;
    }
    // Demuxer names can be comma-separated lists, such as matroska,webm, so the start of the name
    // is compared instead of the whole.
    if (demuxer.rfind("matroska", 0) == 0) {
        c.name = "matroska";
        return c;
    }
    if (demuxer.rfind("mov,", 0) == 0) {
        const AVDictionaryEntry* brand = av_dict_get(in->metadata, "major_brand", nullptr, 0);
        // QuickTime files carry a major brand beginning with qt. A file without a brand is written
        // as mp4.
        c.name = brand != nullptr && std::strncmp(brand->value, "qt", 2) == 0 ? "mov" : "mp4";
        return c;
    }
    // Any other format libavformat can also write under the same name.
    const std::string first = demuxer.substr(0, demuxer.find(','));
    // Without a matching muxer the name stays empty, which makes the remuxer refuse the input.
    if (av_guess_format(first.c_str(), nullptr, nullptr) != nullptr) c.name = first;
    return c;
}

std::vector<std::string> framing_damage(const MuxerChoice& c, const std::vector<uint8_t>& head, uint64_t size) {
    std::vector<std::string> damage;
    if (c.name == "mpegts" && c.ts_packet_size > 0) {
        // In 192-byte packets a 4-byte timestamp comes before the sync byte 0x47.
        const std::size_t sync = c.ts_packet_size == 192 ? 4 : 0;
        if (head.size() > sync && head[sync] != 0x47) damage.push_back("starts in the middle of a transport packet");
        if (size % static_cast<uint64_t>(c.ts_packet_size) != 0) damage.push_back("ends in the middle of a transport packet");
    } else if (is_program_stream_muxer(c.name) && c.pack.found) {
        const bool starts_with_pack = head.size() >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA;
        if (!starts_with_pack) damage.push_back("starts in the middle of a pack");
        // DVD and video CD packs all have one size.
        const bool fixed_packs = c.name == "dvd" || c.pack.pack_size == 2324;
        // The size tells something about the end only if packs have one fixed length and are
        // counted from byte 0. With 2048-byte packs, 10000 bytes leave a remainder of 1808, so the
        // last pack is cut. Testing pack_size > 0 avoids a division by zero.
        if (starts_with_pack && fixed_packs && c.pack.pack_size > 0 && size % static_cast<uint64_t>(c.pack.pack_size) != 0) {
            damage.push_back("ends in the middle of a pack");
        }
    }
    return damage;
}

void set_muxer_options(const MuxerChoice& c, const AVFormatContext* in, int64_t first_dts, AVDictionary** opts) {
    if (is_program_stream_muxer(c.name)) {
        // The input's mux rate: computed ones come out too low for the peaks.
        if (c.pack.mux_rate > 0) av_dict_set_int(opts, "muxrate", c.pack.mux_rate, 0);
        // A preload equal to the first DTS keeps every timestamp where it was
        // (the muxer otherwise moves the first DTS to the preload).
        if (first_dts != AV_NOPTS_VALUE && first_dts >= 0) av_dict_set_int(opts, "preload", first_dts, 0);
        return;
    }
    if (c.name == "mpegts") {
        av_dict_set_int(opts, "mpegts_copyts", 1, 0);
        av_dict_set_int(opts, "mpegts_m2ts_mode", c.ts_packet_size == 192 ? 1 : 0, 0);
        int pmt = 0;
        int64_t tsid = 0;
        for (unsigned p = 0; p < in->nb_programs; ++p) {
            const int pid = in->programs[p]->pmt_pid;
            // The muxer numbers its PMT PIDs upwards from one start value, so the lowest usable
            // PID of the input is chosen: 0x100 and 0x20 give 0x20. PIDs outside the range are
            // reserved or mark null packets.
            if (pid >= 0x10 && pid < 0x1FFF && (pmt == 0 || pid < pmt)) pmt = pid;
        }
        if (pmt > 0) av_dict_set_int(opts, "mpegts_pmt_start_pid", pmt, 0);
        if (av_opt_get_int(const_cast<AVFormatContext*>(in), "ts_id", AV_OPT_SEARCH_CHILDREN, &tsid) >= 0 && tsid > 0) {
            av_dict_set_int(opts, "mpegts_transport_stream_id", tsid, 0);
        }
    }
}

}  // namespace quorvex::container
