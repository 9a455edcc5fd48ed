/*
 * Connects the command to the container layer and turns the resulting report into text and JSON.
 * run_container wraps the descriptors in a source and a sink, copies the settings into Options and
 * hands all of it to thin_container. The other functions only read the finished Report and can be
 * called in any order. Both output forms take the reason for dropped pictures from
 * stream_drop_reason, so a stream is explained in the same words in each place.
 */
#include "container_command.h"

#include <nlohmann/json.hpp>

namespace quorvex::container {
namespace {

std::string thousands(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the number of digits still to come is a multiple of three. For
        // 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567; the i > 0 test
        // prevents a leading comma for 123456.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string stream_drop_reason(const VideoStreamReport& v) {
    std::string reason;
    if (v.dropped_missing_reference > 0) {
        reason = std::to_string(v.dropped_missing_reference) +
                 " refer to pictures before the start of the file (an open GOP or a start in the middle of one) or "
                 "before a change of picture size";
    }
    if (v.dropped_reference_dropped > 0) {
        if (!reason.empty()) reason += "; ";
        reason += std::to_string(v.dropped_reference_dropped) + " refer to pictures that were left out";
    }
    // Drops counted in neither specific field are found by subtraction: 5 dropped with 2 and 1
    // explained leaves 2 for the general wording.
    const int64_t other = v.dropped - v.dropped_missing_reference - v.dropped_reference_dropped;
    if (other > 0) {
        if (!reason.empty()) reason += "; ";
        reason += std::to_string(other) + " lack their reference pictures";
    }
    return reason;
}

}  // namespace

Result run_container(const CommandRun& run) {
    // The source gets its own copy of the taken bytes, so run stays unchanged. The bytes must be
    // exactly those read from input_fd so far, since FdSource compares their count with the file
    // offset to decide whether it can seek.
    FdSource source(run.input_fd, run.already_read);
    FdSink sink(run.output_fd);
    Options options;
    options.progress = run.progress;
    options.ratio = run.ratio;
    options.threads = run.threads;
    return thin_container(source, sink, options);
}

PictureTotals picture_totals(const Report& r) {
    PictureTotals t;
    for (const VideoStreamReport& v : r.video) {
        t.in += static_cast<uint64_t>(v.pictures_in);
        t.out += static_cast<uint64_t>(v.pictures_out);
        t.dropped += static_cast<uint64_t>(v.dropped);
    }
    return t;
}

std::string drop_reason(const Report& r) {
    // The counters are summed into a single stand-alone stream report so that the per-stream
    // wording serves for the whole file too. Its other fields are not used for that.
    VideoStreamReport all;
    for (const VideoStreamReport& v : r.video) {
        all.dropped += v.dropped;
        all.dropped_missing_reference += v.dropped_missing_reference;
        all.dropped_reference_dropped += v.dropped_reference_dropped;
    }
    return all.dropped > 0 ? stream_drop_reason(all) : std::string();
}

std::vector<std::string> detail_lines(const Report& r) {
    std::vector<std::string> lines;
    for (const VideoStreamReport& v : r.video) {
        lines.push_back("  video stream " + std::to_string(v.index) + " (" + v.codec + "): " + std::to_string(v.pictures_in) +
                        " pictures in, " + std::to_string(v.pictures_out) + " out, " + std::to_string(v.dropped) +
                        " dropped; " + thousands(v.bytes_in) + " -> " + thousands(v.bytes_out) + " bytes");
    }
    if (!r.copied.empty()) {
        std::string list;
        for (const CopiedStreamReport& c : r.copied) {
            if (!list.empty()) list += ", ";
            list += std::to_string(c.index) + " " + c.type + " " + c.codec + (c.language.empty() ? "" : " " + c.language);
        }
        lines.push_back("  copied: " + list);
    }
    for (const std::string& s : r.left_out) lines.push_back("  left out: " + s);
    // The first note shares the line with the output format, and the loop below therefore starts
    // at 1. With no notes the line ends after the format name.
    lines.push_back("  written as " + r.output_format + (r.notes.empty() ? std::string() : ": " + r.notes.front()));
    for (std::size_t i = 1; i < r.notes.size(); ++i) lines.push_back("  note: " + r.notes[i]);
    for (const std::string& s : r.damage) lines.push_back("  damage: " + s);
    return lines;
}

std::string detail_json(const Report& r) {
    // The ordered variant keeps the keys in the order they are inserted, so the output reads the
    // same way on each run.
    nlohmann::ordered_json j;
    j["container"] = r.input_format;
    j["output_container"] = r.output_format;
    // Made an array explicitly: a default-constructed value would be written as null instead of []
    // when there is nothing to list.
    nlohmann::ordered_json video = nlohmann::ordered_json::array();
    for (const VideoStreamReport& v : r.video) {
        video.push_back({{"index", v.index}, {"codec", v.codec}, {"pictures_in", v.pictures_in},
                         {"pictures_out", v.pictures_out}, {"pictures_dropped", v.dropped},
                         {"drop_reason", v.dropped > 0 ? nlohmann::ordered_json(stream_drop_reason(v)) : nlohmann::ordered_json()},
                         {"input_bytes", v.bytes_in}, {"output_bytes", v.bytes_out}});
    }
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
    return j.dump();
}

}  // namespace quorvex::container
