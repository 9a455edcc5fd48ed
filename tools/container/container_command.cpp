#include "container_command.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <algorithm>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

namespace quorvex::container {
namespace {

std::string thousands(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

double reduction_percent(const Report& r) {
    if (r.input_bytes == 0) return 0.0;
    return 100.0 * (static_cast<double>(r.input_bytes) - static_cast<double>(r.output_bytes)) /
           static_cast<double>(r.input_bytes);
}

std::string drop_reason(const VideoStreamReport& v) {
    std::string reason;
    if (v.dropped_missing_reference > 0) {
        reason = std::to_string(v.dropped_missing_reference) +
                 " pictures refer to pictures before the start (an open GOP, a start in the middle of a GOP) "
                 "or before a change of picture size";
    }
    if (v.dropped_reference_dropped > 0) {
        if (!reason.empty()) reason += "; ";
        reason += std::to_string(v.dropped_reference_dropped) + " pictures refer to pictures that were left out";
    }
    const int64_t other = v.dropped - v.dropped_missing_reference - v.dropped_reference_dropped;
    if (other > 0) {
        if (!reason.empty()) reason += "; ";
        reason += std::to_string(other) + " pictures lack their reference pictures";
    }
    return reason;
}

}  // namespace

bool looks_like_container(const uint8_t* d, std::size_t n) {
    if (n >= 4 && d[0] == 0x1A && d[1] == 0x45 && d[2] == 0xDF && d[3] == 0xA3) return true;
    if (n >= 8) {
        for (const char* box : {"ftyp", "moov", "mdat", "wide", "free", "skip"}) {
            if (std::memcmp(d + 4, box, 4) == 0) return true;
        }
    }
    // libavformat's own probe, for what the fixed checks miss (a transport
    // stream cut in the middle of a packet, AVI, MXF ...); the raw video
    // formats it may also name stay with the elementary-stream reader.
    std::vector<uint8_t> padded(d, d + std::min<std::size_t>(n, 1 << 20));
    padded.resize(padded.size() + AVPROBE_PADDING_SIZE, 0);
    AVProbeData probe{};
    probe.buf = padded.data();
    probe.buf_size = static_cast<int>(padded.size() - AVPROBE_PADDING_SIZE);
    int score = 0;
    const AVInputFormat* f = av_probe_input_format3(&probe, 1, &score);
    if (f == nullptr || score < AVPROBE_SCORE_EXTENSION) return false;
    for (const char* raw : {"mpegvideo", "mpeg1video", "m4v", "h264", "hevc", "h261", "h263", "cavsvideo"}) {
        if (std::strcmp(f->name, raw) == 0) return false;
    }
    return true;
}

int run_container(const CommandRun& run, Result& result) {
    FdSource source(run.input_fd, run.already_read);
    FdSink sink(run.output_fd);
    Options options;
    const int64_t total = source.size();
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    if (run.progress) {
        options.progress = [&](uint64_t done) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
            std::fprintf(stderr, "\rquorvex: ");
            if (total > 0) std::fprintf(stderr, "%3.0f%%, ", 100.0 * static_cast<double>(done) / static_cast<double>(total));
            std::fprintf(stderr, "%.1f MB, %.1f MB/s\033[K", static_cast<double>(done) / 1e6, rate / 1e6);
            shown = true;
        };
    }
    result = thin_container(source, sink, options);
    if (shown) std::fputs("\r\033[K", stderr);
    if (result.outcome == Outcome::ok) return 0;
    std::string message = run.input_name + ": " + result.error;
    if (result.outcome == Outcome::refused) message += "; no output written";
    std::fprintf(stderr, "quorvex: %s\n", message.c_str());
    for (const std::string& d : result.report.damage) std::fprintf(stderr, "quorvex: damage: %s\n", d.c_str());
    return 1;
}

void print_summary(const CommandRun& run, const Result& result, double seconds) {
    const Report& r = result.report;
    const double reduction = reduction_percent(r);
    std::fprintf(stderr, "quorvex: %s -> %s: %s -> %s bytes (%.1f%% %s), %s\n", run.input_name.c_str(),
                 run.output_name.c_str(), thousands(r.input_bytes).c_str(), thousands(r.output_bytes).c_str(),
                 reduction >= 0 ? reduction : -reduction, reduction >= 0 ? "smaller" : "larger", r.output_format.c_str());
    for (const VideoStreamReport& v : r.video) {
        std::fprintf(stderr, "quorvex: video stream %d (%s): pictures: %lld in, %lld out, %lld dropped; %s -> %s bytes\n",
                     v.index, v.codec.c_str(), static_cast<long long>(v.pictures_in), static_cast<long long>(v.pictures_out),
                     static_cast<long long>(v.dropped), thousands(v.bytes_in).c_str(), thousands(v.bytes_out).c_str());
        if (v.dropped > 0) {
            std::fprintf(stderr, "quorvex: video stream %d: dropped because %s\n", v.index, drop_reason(v).c_str());
        }
    }
    if (!r.copied.empty()) {
        std::string list;
        for (const CopiedStreamReport& c : r.copied) {
            if (!list.empty()) list += ", ";
            list += std::to_string(c.index) + " " + c.type + " " + c.codec + (c.language.empty() ? "" : " " + c.language);
        }
        std::fprintf(stderr, "quorvex: copied %zu stream%s: %s\n", r.copied.size(), r.copied.size() == 1 ? "" : "s",
                     list.c_str());
    }
    for (const std::string& s : r.left_out) std::fprintf(stderr, "quorvex: left out %s\n", s.c_str());
    for (const std::string& s : r.notes) std::fprintf(stderr, "quorvex: note: %s\n", s.c_str());
    for (const std::string& s : r.damage) std::fprintf(stderr, "quorvex: damage: %s\n", s.c_str());
    const double speed = seconds > 0 ? static_cast<double>(r.input_bytes) / seconds / 1e6 : 0.0;
    std::fprintf(stderr, "quorvex: %.2f s, %.1f MB/s\n", seconds, speed);
}

std::string summary_json(const std::string& input, const std::string& output, const Result& result, double seconds) {
    const Report& r = result.report;
    nlohmann::ordered_json j;
    j["input"] = input;
    j["output"] = output;
    j["input_format"] = r.input_format;
    j["output_format"] = r.output_format;
    j["input_bytes"] = r.input_bytes;
    j["output_bytes"] = r.output_bytes;
    j["reduction_percent"] = std::round(reduction_percent(r) * 100) / 100;
    int64_t in = 0, out = 0, dropped = 0;
    nlohmann::ordered_json video = nlohmann::ordered_json::array();
    for (const VideoStreamReport& v : r.video) {
        in += v.pictures_in;
        out += v.pictures_out;
        dropped += v.dropped;
        video.push_back({{"index", v.index}, {"codec", v.codec}, {"pictures_in", v.pictures_in},
                         {"pictures_out", v.pictures_out}, {"pictures_dropped", v.dropped},
                         {"drop_reason", v.dropped > 0 ? nlohmann::ordered_json(drop_reason(v)) : nlohmann::ordered_json()},
                         {"input_bytes", v.bytes_in}, {"output_bytes", v.bytes_out}});
    }
    j["pictures_in"] = in;
    j["pictures_out"] = out;
    j["pictures_dropped"] = dropped;
    j["video_streams_thinned"] = video;
    nlohmann::ordered_json copied = nlohmann::ordered_json::array();
    for (const CopiedStreamReport& c : r.copied) {
        copied.push_back({{"index", c.index}, {"type", c.type}, {"codec", c.codec},
                          {"language", c.language.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(c.language)},
                          {"packets", c.packets}, {"bytes", c.bytes}});
    }
    j["streams_copied"] = copied;
    j["streams_left_out"] = r.left_out;
    j["notes"] = r.notes;
    j["damage"] = r.damage;
    j["elapsed_seconds"] = std::round(seconds * 1000) / 1000;
    return j.dump() + "\n";
}

}  // namespace quorvex::container
