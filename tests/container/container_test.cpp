// Each container kind thinned and checked with ffprobe and ffmpeg: the same
// format and streams, every other stream's packets byte for byte with their
// timestamps, the video's kept pictures with theirs, dropped exactly as the
// elementary-stream path drops, decoding cleanly, smaller and in sync.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "probe.h"
#include "quorvex/quorvex.h"
#include "remux.h"

namespace quorvex::container::test {
namespace {

Result thin_file(const std::string& in_path, const std::string& out_path) {
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(in, 0) << in_path;
    EXPECT_GE(out, 0) << out_path;
    FdSource source(in);
    FdSink sink(out);
    Result r = thin_container(source, sink);
    ::close(in);
    ::close(out);
    return r;
}

bool has_slice_after(const std::vector<uint8_t>& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i + 3 < to; ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] >= 0x01 && s[i + 3] <= 0xAF) return true;
    }
    return false;
}

// Pictures the elementary-stream path leaves out of video stream n of the
// file: the stream extracted by ffmpeg, thinned through the compressor object,
// and the pictures whose slices are gone counted.
int64_t elementary_drops(const std::string& path, int n, int64_t pictures_in) {
    const std::string es = temp_file("video" + std::to_string(n) + ".m2v");
    int status = 0;
    run("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:" + std::to_string(n) + " -c copy -copyinkf -f mpeg2video '" + es +
            "'",
        &status);
    EXPECT_EQ(status, 0);
    const std::vector<uint8_t> input = read_bytes(es);
    Compressor* q = CreateQuorvex();
    std::vector<uint8_t> out(kOutputCapacity), all;
    q->Reset();
    int32_t produced = 0;
    for (std::size_t at = 0; at < input.size(); at += 65536) {
        q->Process(input.data() + at, static_cast<int32_t>(std::min<std::size_t>(65536, input.size() - at)));
        q->TakeOutput(out.data(), &produced);
        all.insert(all.end(), out.begin(), out.begin() + produced);
    }
    q->Flush();
    q->TakeOutput(out.data(), &produced);
    all.insert(all.end(), out.begin(), out.begin() + produced);
    q->Release();
    std::vector<std::size_t> pictures;
    for (std::size_t i = 0; i + 3 < all.size(); ++i) {
        if (all[i] == 0 && all[i + 1] == 0 && all[i + 2] == 1 && all[i + 3] == 0) pictures.push_back(i);
    }
    int64_t kept = 0;
    for (std::size_t k = 0; k < pictures.size(); ++k) {
        kept += has_slice_after(all, pictures[k] + 4, k + 1 < pictures.size() ? pictures[k + 1] : all.size()) ? 1 : 0;
    }
    // Pictures before the first picture header cannot occur in these fixtures.
    return pictures_in - kept;
}

// MD5 of a stream's packets, concatenated in order.
std::string stream_md5(const std::string& path, int index) {
    return run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:" + std::to_string(index) + " -c copy -f md5 -");
}

double seconds(int64_t ts, const std::string& time_base) {
    const auto slash = time_base.find('/');
    return static_cast<double>(ts) * std::stod(time_base.substr(0, slash)) / std::stod(time_base.substr(slash + 1));
}

std::map<int, std::vector<Packet>> by_stream(const std::vector<Packet>& packets) {
    std::map<int, std::vector<Packet>> m;
    for (const Packet& p : packets) m[p.stream].push_back(p);
    return m;
}

bool thinned(const Json& stream) {
    const std::string codec = stream.value("codec_name", "");
    return codec == "mpeg2video" || codec == "mpeg1video";
}

// Packets of a copied stream: the same bytes and timestamps. A DTS the input
// repeats comes out one tick after the one before it (muxers refuse a repeat);
// the demuxer derives the timestamps of the frames after it in the same PES
// packet from it, so those may come out one tick late too.
void expect_same_packets(const std::vector<Packet>& in, const std::vector<Packet>& out, int stream) {
    ASSERT_EQ(in.size(), out.size()) << "stream " << stream;
    bool after_repeat = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(stream) + " packet " + std::to_string(i));
        EXPECT_EQ(in[i].hash, out[i].hash);
        EXPECT_EQ(in[i].duration, out[i].duration);
        const bool repeated = i > 0 && in[i].dts != INT64_MIN && in[i].dts <= in[i - 1].dts;
        if (repeated) {
            EXPECT_EQ(out[i].dts, out[i - 1].dts + 1);
            after_repeat = true;
        } else if (after_repeat && out[i].dts == in[i].dts + 1) {
            EXPECT_EQ(out[i].pts, in[i].pts + 1);
        } else {
            EXPECT_EQ(in[i].dts, out[i].dts);
            EXPECT_EQ(in[i].pts, out[i].pts);
        }
    }
}

// Kept pictures keep pts, dts, duration and key flag; the others are gone.
// Returns the number of input packets missing from the output.
int64_t expect_subsequence(const std::vector<Packet>& in, const std::vector<Packet>& out, int stream) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < in.size() && j < out.size(); ++i) {
        const Packet& a = in[i];
        const Packet& b = out[j];
        if (a.pts == b.pts && a.dts == b.dts && a.duration == b.duration && a.key == b.key) ++j;
    }
    EXPECT_EQ(j, out.size()) << "stream " << stream << ": output picture " << j << " matches no input picture";
    return static_cast<int64_t>(in.size()) - static_cast<int64_t>(out.size());
}

void expect_same_params(const Json& a, const Json& b) {
    for (const char* key : {"codec_type", "codec_name", "id", "width", "height", "pix_fmt", "profile", "level",
                            "sample_aspect_ratio", "field_order", "sample_rate", "channels", "channel_layout",
                            "r_frame_rate", "time_base"}) {
        EXPECT_EQ(a.value(key, Json()), b.value(key, Json())) << "stream " << a.value("index", -1) << " " << key;
    }
    EXPECT_EQ(a.value("tags", Json::object()), b.value("tags", Json::object())) << "stream " << a.value("index", -1);
    // The CPB properties and any other stream side data.
    EXPECT_EQ(a.value("side_data_list", Json::array()), b.value("side_data_list", Json::array()))
        << "stream " << a.value("index", -1);
    EXPECT_EQ(a.value("disposition", Json::object()), b.value("disposition", Json::object()))
        << "stream " << a.value("index", -1);
}

struct Case {
    const char* file;
    int video_streams;
    bool decode_errors;  // the input does not decode cleanly: the output may repeat its messages
    bool damage;         // the report must name damage
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class EveryContainer : public ::testing::TestWithParam<Case> {};

TEST_P(EveryContainer, ThinsTheVideoAndKeepsEverythingElseInSync) {
    const Case& c = GetParam();
    const std::string in = fixture(c.file);
    const std::string out = temp_file(std::string("small.") + c.file);
    const Result r = thin_file(in, out);
    ASSERT_EQ(r.outcome, Outcome::ok) << r.error;
    ASSERT_EQ(static_cast<int>(r.report.video.size()), c.video_streams);

    const Json pi = probe_file(in), po = probe_file(out);
    EXPECT_EQ(pi["format"]["format_name"], po["format"]["format_name"]);
    Json tags_in = pi["format"].value("tags", Json::object()), tags_out = po["format"].value("tags", Json::object());
    tags_in.erase("encoder");
    tags_out.erase("encoder");
    EXPECT_EQ(tags_in, tags_out);
    EXPECT_EQ(pi.value("chapters", Json::array()), po.value("chapters", Json::array()));
    const Json programs_in = pi.value("programs", Json::array()), programs_out = po.value("programs", Json::array());
    ASSERT_EQ(programs_in.size(), programs_out.size());
    for (std::size_t p = 0; p < programs_in.size(); ++p) {
        for (const char* key : {"program_id", "program_num", "pmt_pid", "tags"}) {
            EXPECT_EQ(programs_in[p].value(key, Json()), programs_out[p].value(key, Json())) << "program " << p << " " << key;
        }
        std::vector<int> si, so;
        for (const Json& s : programs_in[p]["streams"]) si.push_back(s["index"]);
        for (const Json& s : programs_out[p]["streams"]) so.push_back(s["index"]);
        EXPECT_EQ(si, so) << "program " << p;
    }

    const Json& streams_in = pi["streams"];
    const Json& streams_out = po["streams"];
    ASSERT_EQ(streams_in.size(), streams_out.size());
    for (std::size_t s = 0; s < streams_in.size(); ++s) expect_same_params(streams_in[s], streams_out[s]);

    auto packets_in = by_stream(probe_packets(in));
    auto packets_out = by_stream(probe_packets(out));
    double frame = 0.04;
    for (std::size_t s = 0; s < streams_in.size(); ++s) {
        const Json& st = streams_in[s];
        const int index = st["index"];
        if (st.value("codec_name", "") == "dvd_nav_packet") continue;  // the dvd muxer writes its own
        if (st.value("codec_name", "") == "pcm_dvd" && pi["format"]["format_name"] == "mpeg") {
            // Program stream muxers cut LPCM into packets of their own: the
            // same samples (the stream's bytes in order) from the same time.
            EXPECT_EQ(stream_md5(in, index), stream_md5(out, index));
            ASSERT_FALSE(packets_out[index].empty());
            EXPECT_EQ(packets_in[index].front().pts, packets_out[index].front().pts);
            continue;
        }
        if (!thinned(st)) {
            expect_same_packets(packets_in[index], packets_out[index], index);
            continue;
        }
        const auto rate = st.value("r_frame_rate", std::string("25/1"));
        frame = 1.0 / (std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1)));
        const int64_t dropped = expect_subsequence(packets_in[index], packets_out[index], index);
        EXPECT_EQ(dropped, elementary_drops(in, index, static_cast<int64_t>(packets_in[index].size())))
            << "stream " << index;
        const auto report = std::find_if(r.report.video.begin(), r.report.video.end(),
                                         [&](const VideoStreamReport& v) { return v.index == index; });
        ASSERT_NE(report, r.report.video.end());
        EXPECT_EQ(report->dropped, dropped);
        // Open GOPs and starts in the middle of a GOP: the references are absent.
        EXPECT_EQ(report->dropped_missing_reference, dropped);
        EXPECT_EQ(report->pictures_out, static_cast<int64_t>(packets_out[index].size()));
        EXPECT_LT(report->bytes_out, report->bytes_in);
    }

    // Audio and video start and end within one frame of where they did.
    for (std::size_t s = 0; s < streams_in.size(); ++s) {
        const int index = streams_in[s]["index"];
        if (packets_in[index].empty() || streams_in[s].value("codec_name", "") == "dvd_nav_packet") continue;
        const std::string tb = streams_in[s]["time_base"];
        const std::string tb_out = streams_out[s]["time_base"];
        auto end_of = [](const std::vector<Packet>& v, const std::string& base) {
            double e = -1e9;
            for (const Packet& p : v) e = std::max(e, seconds(p.pts + p.duration, base));
            return e;
        };
        EXPECT_NEAR(std::stod(streams_in[s].value("start_time", std::string("0"))),
                    std::stod(streams_out[s].value("start_time", std::string("0"))), frame)
            << "start of stream " << index;
        EXPECT_NEAR(end_of(packets_in[index], tb), end_of(packets_out[index], tb_out), frame) << "end of stream " << index;
    }

    const std::vector<std::string> messages_in = decode_messages(in), messages_out = decode_messages(out);
    EXPECT_EQ(r.report.damage.empty(), !c.damage) << (r.report.damage.empty() ? "" : r.report.damage.front());
    if (c.decode_errors) {
        const std::set<std::string> allowed(messages_in.begin(), messages_in.end());
        for (const std::string& m : messages_out) EXPECT_TRUE(allowed.count(m) > 0) << m;
    } else {
        EXPECT_TRUE(messages_in.empty());
        EXPECT_TRUE(messages_out.empty()) << messages_out.front();
        const Json frames = Json::parse(run("ffprobe -v error -threads 1 -count_frames -select_streams v -show_entries "
                                            "stream=nb_read_frames -of json '" + out + "'"));
        int64_t kept = 0;
        for (const VideoStreamReport& v : r.report.video) kept += v.pictures_out;
        int64_t decoded = 0;
        for (const Json& st : frames["streams"]) decoded += std::stoll(st.value("nb_read_frames", std::string("0")));
        EXPECT_EQ(decoded, kept);
    }
    EXPECT_LT(std::filesystem::file_size(out), std::filesystem::file_size(in));
    EXPECT_EQ(r.report.output_bytes, std::filesystem::file_size(out));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryContainer,
    // The second VOB part starts with the tail of an AC-3 frame, as cut parts do;
    // the joined recording's continuity counters break at the join.
    ::testing::Values(Case{"pal_ac3.vob", 1, false, false}, Case{"ntsc_lpcm.vob", 1, false, false},
                      Case{"open_gop_part2.vob", 1, true, false}, Case{"vcd.mpg", 1, false, false},
                      Case{"two_programs.ts", 2, false, false}, Case{"bluray.m2ts", 1, false, false},
                      Case{"movie.mkv", 1, false, false}, Case{"camera.mp4", 1, false, false},
                      Case{"xdcam.mov", 1, false, false}, Case{"signal_gap.ts", 1, false, true},
                      Case{"cut_mid_gop.ts", 1, true, true}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
        std::string name = param_info.param.file;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

bool contains(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& marker) {
    return std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end();
}

// The mux rate field of the first pack header (22 bits, in 50 bytes/s).
uint32_t first_mux_rate(const std::vector<uint8_t>& b) {
    const std::vector<uint8_t> pack = {0x00, 0x00, 0x01, 0xBA};
    const auto at = static_cast<std::size_t>(std::search(b.begin(), b.end(), pack.begin(), pack.end()) - b.begin());
    if (at + 14 > b.size()) return 0;
    const uint8_t* p = b.data() + at;
    if ((p[4] & 0xC0) == 0x40) return (uint32_t{p[10]} << 14) | (uint32_t{p[11]} << 6) | (p[12] >> 2);
    return ((uint32_t{p[9]} & 0x7F) << 15) | (uint32_t{p[10]} << 7) | (p[11] >> 1);
}

// What each muxer was told to keep: the program stream's mux rate and pack
// size, DVD navigation packs, 192-byte transport packets, Matroska cues and
// the MP4 edit list.
TEST(MuxerSettings, EachContainerKeepsItsFraming) {
    const struct {
        const char* file;
        std::size_t unit;           // the output's length is a multiple of it (0: any)
        std::size_t sync_at;        // offset of the first 0x47 sync byte (transport streams)
        std::vector<uint8_t> marker;  // bytes the output must contain (empty: none)
        bool mux_rate;
    } cases[] = {
        {"pal_ac3.vob", 2048, 0, {0x00, 0x00, 0x01, 0xBF}, true},
        {"ntsc_lpcm.vob", 2048, 0, {0x00, 0x00, 0x01, 0xBF}, true},
        {"vcd.mpg", 2324, 0, {}, true},
        {"two_programs.ts", 188, 0, {}, false},
        {"bluray.m2ts", 192, 4, {}, false},
        {"movie.mkv", 0, 0, {0x1C, 0x53, 0xBB, 0x6B}, false},  // Cues
        {"camera.mp4", 0, 0, {'e', 'l', 's', 't'}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string out = temp_file(std::string("small.") + c.file);
        ASSERT_EQ(thin_file(fixture(c.file), out).outcome, Outcome::ok);
        const std::vector<uint8_t> in_bytes = read_bytes(fixture(c.file)), out_bytes = read_bytes(out);
        if (c.unit > 0) {
            EXPECT_EQ(out_bytes.size() % c.unit, 0u);
        }
        if (c.sync_at > 0 || c.unit == 188) {
            for (std::size_t at = c.sync_at; at < out_bytes.size(); at += c.unit) ASSERT_EQ(out_bytes[at], 0x47) << at;
        }
        if (!c.marker.empty()) {
            EXPECT_TRUE(contains(in_bytes, c.marker));
            EXPECT_TRUE(contains(out_bytes, c.marker));
        }
        if (c.mux_rate) {
            EXPECT_EQ(first_mux_rate(out_bytes), first_mux_rate(in_bytes));
        }
    }
}

}  // namespace
}  // namespace quorvex::container::test
