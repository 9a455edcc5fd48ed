// What the command prints about each input.
#include "report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvex::cli {

namespace {

using Json = nlohmann::ordered_json;

// The pattern must hold exactly one conversion, and it must take a double. Text beyond 63
// characters is cut off rather than written past the buffer.
std::string format(const char* pattern, double value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), pattern, value);
    return text.data();
}

// The value with `decimals` decimals, as the nearest double, so that JSON
// shows it with no more digits.
double rounded(double value, int decimals) {
    // Going through decimal text and back gives the double that prints shortest: 30000/1001 with 3
    // decimals becomes the text 29.970 and then 29.97.
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return std::strtod(text.data(), nullptr);
}

// Used for the summary meant for people; json_line writes the raw output name, "-" included.
std::string shown_output(const std::string& output) { return output == "-" ? "standard output" : output; }

// Both sizes become doubles before the subtraction, because the unsigned difference would wrap
// when the output is larger. From 1000 to 1200 bytes gives -20. An empty input gives 0 instead of
// a division by zero.
double reduction_percent(uint64_t in, uint64_t out) {
    return in > 0 ? 100.0 * (static_cast<double>(in) - static_cast<double>(out)) / static_cast<double>(in) : 0.0;
}

// A megabyte here is 10^6 bytes. A time of zero gives 0 rather than infinity, which JSON could not
// represent.
double speed_mb_per_second(uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}

// The sign of the reduction picks the word and the number is printed without it: 1000 to 750 bytes
// reads "1,000 -> 750 bytes (25.0% smaller)". Equal sizes read "0.0% smaller".
std::string size_change(uint64_t in, uint64_t out) {
    const double reduction = reduction_percent(in, out);
    return with_thousands(in) + " -> " + with_thousands(out) + " bytes (" + format("%.1f%%", std::fabs(reduction)) +
           (reduction >= 0 ? " smaller)" : " larger)");
}

// 25 -> "25", 30000/1001 -> "29.97", 24000/1001 -> "23.976".
std::string frame_rate_text(double rate) {
    // Three fixed decimals guarantee a decimal point, and that point stops the removal of zeros.
    // 30 goes from "30.000" to "30." to "30"; with no decimals in the text the loop would turn 30
    // into 3.
    std::string text = format("%.3f", rate);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

// The same code number means different things in the two formats, so d.mpeg2 has to be looked at
// before any table.
std::string aspect_ratio_text(const StreamDescription& d) {
    if (d.mpeg2) {
        // Table 6-3: display aspect ratios.
        static constexpr const char* kRatios[] = {"forbidden", "square pixels", "4:3", "16:9", "2.21:1"};
        // The table covers codes 0 to 4; a higher code is printed as a number, such as "reserved
        // 5", instead of indexing past its end.
        return d.aspect_ratio_code <= 4 ? kRatios[d.aspect_ratio_code] : "reserved " + std::to_string(d.aspect_ratio_code);
    }
    // MPEG-1 gives the pixel aspect ratio (height / width of a pixel).
    static constexpr double kPixel[] = {0,      1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                        0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
    // Entry 0 of the table only fills the place of an invalid code, so that codes 1 to 14 can
    // index it directly. This check has to come before the lookup.
    if (d.aspect_ratio_code < 1 || d.aspect_ratio_code > 14) return "reserved " + std::to_string(d.aspect_ratio_code);
    return "pixel aspect ratio " + format("%.4f", kPixel[d.aspect_ratio_code]);
}

// The returned pointer refers to static text, so it stays valid and nobody frees it.
const char* chroma_text(int chroma_format) {
    static constexpr const char* kFormats[] = {"reserved chroma format", "4:2:0", "4:2:2", "4:4:4"};
    // The mask keeps the index within the four entries whatever the integer holds.
    return kFormats[chroma_format & 3];
}

// profile_and_level_indication (Tables 8-2, 8-3 and 8-1's escapes).
std::string profile_text(int indication) {
    // A negative value stands for a stream without an indication. The callers here test for it
    // too, to write null in JSON or to leave the part out of the text line.
    if (indication < 0) return {};
    // With the top bit set the value does not split into profile and level, so it is matched as a
    // whole. All cases return, so the code below sees values with that bit clear.
    if ((indication & 0x80) != 0) {
        switch (indication) {
            case 0x82: return "4:2:2 Profile @ High Level";
            case 0x85: return "4:2:2 Profile @ Main Level";
            case 0x8A: return "Multi-view Profile @ High Level";
            case 0x8B: return "Multi-view Profile @ High 1440 Level";
            case 0x8D: return "Multi-view Profile @ Main Level";
            case 0x8E: return "Multi-view Profile @ Low Level";
            default: return "profile and level " + std::to_string(indication);
        }
    }
    static constexpr const char* kProfiles[] = {nullptr, "High", "Spatially Scalable", "SNR Scalable", "Main", "Simple"};
    // Bits 4 to 6 hold the profile and the low four bits the level. 0x48 gives profile 4 and level
    // 8, hence "Main Profile @ Main Level".
    const int profile = (indication >> 4) & 7;
    const int level = indication & 0x0F;
    const char* level_name = level == 4 ? "High" : level == 6 ? "High 1440" : level == 8 ? "Main" : level == 10 ? "Low" : nullptr;
    // This also keeps the null entry at index 0 of kProfiles from being used. An unknown pair is
    // shown as a decimal number: 0x49 has no named level and reads "profile and level 73".
    if (profile < 1 || profile > 5 || level_name == nullptr) return "profile and level " + std::to_string(indication);
    return std::string(kProfiles[profile]) + " Profile @ " + level_name + " Level";
}

// The most frequent key of a histogram (the larger one on a tie), 0 when empty.
uint64_t most_common(const std::map<uint64_t, uint64_t>& counts) {
    uint64_t key = 0;
    uint64_t best = 0;
    for (const auto& [value, n] : counts) {
        // The map runs through its keys in ascending order, so accepting an equal count lets the
        // larger key win: with 12 and 15 both seen five times the result is 15. A strict
        // comparison would return 12.
        if (n >= best) {
            key = value;
            best = n;
        }
    }
    return key;
}

// The text has up to three parts: the kind of scan, whether pictures are coded as frames or
// fields, and how many frames repeat a field.
std::string scan_text(const StreamDescription& d) {
    if (!d.mpeg2) return "progressive (MPEG-1)";
    std::string text;
    if (d.progressive_sequence) {
        text = "progressive";
    } else {
        // Both counts are unsigned, so this relies on field_pictures being no larger than
        // pictures.
        const uint64_t frame_pictures = d.pictures - d.field_pictures;
        // The sequence is flagged as interlaced, yet its pictures are all frame pictures marked
        // progressive. One field picture or one unmarked frame is enough to fall through to plain
        // "interlaced".
        if (frame_pictures > 0 && d.progressive_frames == frame_pictures && d.field_pictures == 0) {
            text = "interlaced sequence of progressive frames";
        } else {
            text = "interlaced";
            // The majority of the frame pictures decides the field order, and an even split counts
            // as top first: 5 of 10 gives 10 >= 10. Without frame pictures there is nothing to
            // decide from, so no order is named.
            if (frame_pictures > 0) text += d.top_field_first_frames * 2 >= frame_pictures ? ", top field first" : ", bottom field first";
        }
    }
    if (d.field_pictures == 0) {
        text += "; frame pictures";
    } else if (d.field_pictures == d.pictures) {
        text += "; field pictures";
    } else {
        text += "; " + with_thousands(d.field_pictures) + " field pictures, " + with_thousands(d.pictures - d.field_pictures) +
                " frame pictures";
    }
    if (d.repeat_first_field_frames > 0) text += "; " + with_thousands(d.repeat_first_field_frames) + " frames repeat a field";
    return text;
}

std::string gop_text(const StreamDescription& d) {
    if (d.gops == 0) return "no GOP headers";
    // The words "closed" and "open" appear when they hold for the whole stream. A mixed stream
    // gets neither here and its closed count on the next line, as in "1,200 (300 closed)".
    std::string text = with_thousands(d.gops) + (d.closed_gops == d.gops ? ", closed" : d.closed_gops == 0 ? ", open" : "");
    if (d.closed_gops > 0 && d.closed_gops < d.gops) text += " (" + with_thousands(d.closed_gops) + " closed)";
    if (!d.gop_lengths.empty()) {
        text += ", " + std::to_string(most_common(d.gop_lengths)) + " frames";
        // The keys are sorted, so the last one is the greatest length. The check for an empty map
        // above is needed, since rbegin() must not be dereferenced then.
        const uint64_t longest = d.gop_lengths.rbegin()->first;
        if (longest != most_common(d.gop_lengths)) text += " (longest " + std::to_string(longest) + ")";
    }
    if (!d.anchor_distances.empty()) {
        const uint64_t m = most_common(d.anchor_distances);
        text += m == 1 ? ", no B frames" : ", an I or P frame every " + std::to_string(m) + " frames";
    }
    return text;
}

// The keys come out in the order they are assigned here, because Json is the ordered variant.
// Values the stream does not give are written as null, so the set of keys stays the same for every
// stream.
Json facts_json(const StreamDescription& d) {
    Json j;
    j["format"] = d.mpeg2 ? "MPEG-2" : "MPEG-1";
    j["width"] = d.width;
    j["height"] = d.height;
    j["aspect_ratio"] = aspect_ratio_text(d);
    j["chroma_format"] = chroma_text(d.chroma_format);
    j["profile_level"] = d.profile_and_level >= 0 ? Json(profile_text(d.profile_and_level)) : Json();
    j["frame_rate"] = rounded(d.frame_rate(), 3);
    // A bit rate of 0 stands for one that is not given; fact_lines prints the same case as
    // "variable (not given)".
    j["bit_rate"] = d.bit_rate > 0 ? Json(d.bit_rate) : Json();
    j["vbv_buffer_bits"] = d.vbv_buffer_bits;
    j["pictures"] = d.pictures;
    // The index is the picture coding type: 1 for I, 2 for P, 3 for B and 4 for D.
    j["i_pictures"] = d.pictures_by_type[1];
    j["p_pictures"] = d.pictures_by_type[2];
    j["b_pictures"] = d.pictures_by_type[3];
    j["d_pictures"] = d.pictures_by_type[4];
    j["frames"] = d.frames;
    j["field_pictures"] = d.field_pictures;
    // MPEG-1 has no interlaced coding, so it is reported as progressive whatever the flag holds,
    // in line with scan_text.
    j["progressive_sequence"] = d.progressive_sequence || !d.mpeg2;
    j["progressive_frames"] = d.progressive_frames;
    j["top_field_first_frames"] = d.top_field_first_frames;
    j["repeat_first_field_frames"] = d.repeat_first_field_frames;
    j["duration_seconds"] = rounded(d.duration_seconds(), 3);
    j["gops"] = d.gops;
    j["closed_gops"] = d.closed_gops;
    j["gop_frames"] = d.gop_lengths.empty() ? Json() : Json(most_common(d.gop_lengths));
    j["longest_gop_frames"] = d.gop_lengths.empty() ? Json() : Json(d.gop_lengths.rbegin()->first);
    j["anchor_distance"] = d.anchor_distances.empty() ? Json() : Json(most_common(d.anchor_distances));
    j["size_changes"] = d.size_changes;
    return j;
}

// Where a report's output lies against its target (met without one).
TargetSide output_side(const InputReport& r) {
    // Besides the case without a target, an empty input counts as met, which also keeps the
    // division below from having a zero divisor.
    if (r.target_ratio <= 0 || r.counts.input_bytes == 0) return TargetSide::met;
    return target_side(r.target_ratio,
                       static_cast<double>(r.counts.output_bytes) / static_cast<double>(r.counts.input_bytes),
                       r.target_is_size);
}

// An indent of -1 keeps the object on one line and the added newline ends it, so the output can be
// read line by line. Line breaks inside strings are escaped by the library.
std::string dump(const Json& j) {
    // Names that are not UTF-8 get U+FFFD rather than making the line invalid.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string with_thousands(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the number of digits still to come is a multiple of three,
        // except in front of the first. For 1234567 that is at i = 1 with 6 left and at i = 4 with
        // 3 left, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string summary_line(const InputReport& r) {
    const ThinningCounts& c = r.counts;
    // The counts are unsigned, so more pictures out than in would wrap to a huge number; it is
    // shown as 0 instead.
    const uint64_t dropped = c.pictures_in > c.pictures_out ? c.pictures_in - c.pictures_out : 0;
    std::string line = "quorvex: " + r.name + " -> " + shown_output(r.output) + ": " + size_change(c.input_bytes, c.output_bytes) +
                       "; pictures: " + with_thousands(c.pictures_in) + " in, " + with_thousands(c.pictures_out) + " out, " +
                       with_thousands(dropped) + " dropped";
    if (!r.drop_reason.empty()) line += " (" + r.drop_reason + ")";
    // Ratios are fractions of the input size and are shown as percentages, so 0.7 reads "target
    // 70.0%". An undershoot adds text twice: the verdict comes before the number of passes and the
    // explanation after it.
    if (r.target_ratio > 0) {
        line += format("; target %.1f%%", 100 * r.target_ratio);
        const TargetSide side = output_side(r);
        if (side == TargetSide::above) line += " not reached";
        if (side == TargetSide::below) line += " undershot";
        if (r.passes > 1) line += " after " + std::to_string(r.passes) + " passes, aimed at " + format("%.2f%%", 100 * r.ratio_used);
        if (side == TargetSide::below) line += " (the stream gave more than asked)";
    }
    return line + "; " + format("%.2f s, ", r.seconds) + format("%.1f MB/s", speed_mb_per_second(c.input_bytes, r.seconds));
}

TargetSide target_side(double target, double got, bool size) {
    // The rate controller's tolerance.
    constexpr double kTolerance = 0.03;
    // A size target is a ceiling, so the tolerance applies only below it. With a target of 0.5, a
    // ratio target accepts about 0.485 to 0.515 and a size target 0.485 to 0.5.
    if (got > target * (size ? 1.0 : 1 + kTolerance)) return TargetSide::above;
    if (got < target * (1 - kTolerance)) return TargetSide::below;
    return TargetSide::met;
}

// True as well for a report without a target or with an empty input. An undershoot beyond the
// tolerance gives false, just like an overshoot.
bool target_reached(const InputReport& r) { return output_side(r) == TargetSide::met; }

// Compares two outputs, not two ratios, in three steps: within tolerance first, then the right
// side of a size target, then closeness. Equal outputs give false in both directions.
bool RatioSearch::better(double a, double b) const {
    const bool meets_a = target_side(target_, a, size_) == TargetSide::met;
    const bool meets_b = target_side(target_, b, size_) == TargetSide::met;
    if (meets_a != meets_b) return meets_a;
    // For a size target, an output that fits beats one that does not, however near the latter is:
    // with a target of 0.5, 0.40 is better than 0.51.
    if (size_ && (a <= target_) != (b <= target_)) return a <= target_;
    return std::fabs(a - target_) < std::fabs(b - target_);
}

// Returns whether this run is now the best one. The run is kept either way, since next() uses poor
// runs for its bracket and its secant.
bool RatioSearch::record(double ratio, double got) {
    runs_.emplace_back(ratio, got);
    // The first run becomes the best without a comparison. Later ones must be strictly better, so
    // of two equal outputs the earlier run stays.
    if (runs_.size() > 1 && !better(got, runs_[best_].second)) return false;
    best_ = runs_.size() - 1;
    return true;
}

// Picks the ratio for the next run from those recorded, and returns nothing when the search should
// end: a run already met the target, kMaxRuns is reached, or no new ratio can be found. At least
// one run must be recorded first.
std::optional<double> RatioSearch::next() const {
    if (runs_.empty() || runs() >= kMaxRuns || target_side(target_, runs_[best_].second, size_) == TargetSide::met) {
        return std::nullopt;
    }
    // For a size target it aims 1% lower, because the slightest excess fails while up to 3% under
    // is accepted. A target of 0.5 gives an aim of 0.495, inside 0.485 to 0.5.
    const double aim = size_ ? 0.99 * target_ : target_;
    // The nearest runs below and above the aim, else the bounds 0 and 1.
    std::pair<double, double> low{0, 0};
    std::pair<double, double> high{1, 1};
    // This takes the output to grow with the ratio: low becomes the highest ratio that gave too
    // little, high the lowest that gave enough. If the runs contradict that, low can end up at or
    // above high, and the bracket is then not used below.
    for (const auto& run : runs_) {
        if (run.second < aim && run.first >= low.first) low = run;
        if (run.second >= aim && run.first <= high.first) high = run;
    }
    // The secant through the last two runs (through 0 after the first), on
    // the scale -ln(1 - x) of ratio and output.
    const auto scale = [](double x) { return -std::log1p(-x); };
    // After one run at ratio 0.5 with output 0.6 and an aim of 0.5, the scaled values are 0.693
    // for 0.5 and 0.916 for 0.6. The step is u = 0.693 * 0.693 / 0.916 = 0.524, and 1 -
    // exp(-0.524) gives a ratio of about 0.408.
    const std::pair<double, double> last = runs_.back();
    const std::pair<double, double> before = runs_.size() > 1 ? runs_[runs_.size() - 2] : std::pair<double, double>{0, 0};
    // Stays negative when the secant cannot be computed, which the checks below treat like a step
    // that went wrong.
    double ratio = -1;
    // An output of 1 or more has no finite value on the scale, and two equal outputs would make
    // the divisor zero.
    if (last.second < 1 && before.second < 1 && last.second != before.second) {
        const double u = scale(before.first) + (scale(aim) - scale(before.second)) * (scale(last.first) - scale(before.first)) /
                                                   (scale(last.second) - scale(before.second));
        ratio = -std::expm1(-u);
    }
    // A step out of the bracket: the straight secant of its ends.
    if (low.first < high.first && low.second < high.second && !(ratio > low.first && ratio < high.first)) {
        // The condition is written as a negation so that NaN, which fails every comparison, also
        // lands here. With the bracket (0, 0) to (0.5, 0.6) and an aim of 0.5 this gives 0.5 * 0.5
        // / 0.6, about 0.417.
        ratio = low.first + (aim - low.second) * (high.first - low.first) / (high.second - low.second);
    }
    // Reached with no usable step when the bracket did not help either; NaN is caught here too.
    // The last ratio is then scaled in proportion, so 0.4 with output 0.8 and an aim of 0.5 gives
    // 0.25. An output of zero leaves nothing to scale by.
    if (!(ratio > 0)) {
        if (last.second <= 0) return std::nullopt;
        ratio = last.first * aim / last.second;
    }
    // In the library's unit; a run that would repeat one gives nothing new.
    ratio = std::clamp(std::round(ratio * 10000) / 10000, kLeastRatio, 1.0);
    // Ratios are compared as whole ten-thousandths, since recorded ones may carry more digits:
    // 0.40812 and 0.4081 are both 4081. This also ends the search when the clamp returns a limit
    // that was already tried.
    for (const auto& run : runs_) {
        if (std::round(run.first * 10000) == std::round(ratio * 10000)) return std::nullopt;
    }
    return ratio;
}

std::string total_line(const std::vector<InputReport>& reports, double seconds) {
    uint64_t in = 0;
    uint64_t out = 0;
    std::size_t written = 0;
    for (const InputReport& r : reports) {
        // Failed inputs add no bytes, so the size change and the speed describe the written ones
        // alone.
        if (r.status != 0) continue;
        ++written;
        in += r.counts.input_bytes;
        out += r.counts.output_bytes;
    }
    // Whatever was not written counts as failed, so the two numbers add up to the number of
    // inputs.
    const std::size_t failed = reports.size() - written;
    // The time is the caller's figure and not the sum of the reports' own seconds.
    return "quorvex: " + std::to_string(reports.size()) + " inputs, " + std::to_string(written) + " written" +
           (failed > 0 ? ", " + std::to_string(failed) + " failed" : std::string()) + ": " + size_change(in, out) + "; " +
           format("%.2f s, ", seconds) + format("%.1f MB/s", speed_mb_per_second(in, seconds));
}

// The labels are padded to one width so that the values line up; a new label has to keep that
// column.
std::vector<std::string> fact_lines(const StreamDescription& d) {
    std::vector<std::string> lines;
    std::string format_line = std::string(d.mpeg2 ? "MPEG-2" : "MPEG-1") + " video, " + chroma_text(d.chroma_format);
    if (d.profile_and_level >= 0) format_line += ", " + profile_text(d.profile_and_level);
    lines.push_back("  format:     " + format_line);
    lines.push_back("  picture:    " + std::to_string(d.width) + "x" + std::to_string(d.height) + ", " + aspect_ratio_text(d) +
                    (d.size_changes > 0 ? "; the size changes " + std::to_string(d.size_changes) + " times" : ""));
    // A rate of 0 means the code has no known rate, so the code itself is shown.
    lines.push_back("  frame rate: " + (d.frame_rate() > 0 ? frame_rate_text(d.frame_rate()) + " frames/s"
                                                            : "reserved code " + std::to_string(d.frame_rate_code)));
    lines.push_back("  bit rate:   " + (d.bit_rate > 0 ? with_thousands(d.bit_rate) + " bit/s (the maximum the sequence header declares)"
                                                        : std::string("variable (not given)")) +
                    ", VBV buffer " + with_thousands(d.vbv_buffer_bits) + " bits");
    // D pictures are mentioned only if there are some, whereas I, P and B are listed even at zero.
    lines.push_back("  pictures:   " + with_thousands(d.pictures) + " (" + with_thousands(d.pictures_by_type[1]) + " I, " +
                    with_thousands(d.pictures_by_type[2]) + " P, " + with_thousands(d.pictures_by_type[3]) + " B" +
                    (d.pictures_by_type[4] > 0 ? ", " + with_thousands(d.pictures_by_type[4]) + " D" : "") + "), " +
                    with_thousands(d.frames) + " frames, " + format("%.2f s", d.duration_seconds()));
    lines.push_back("  scan:       " + scan_text(d));
    lines.push_back("  GOPs:       " + gop_text(d));
    return lines;
}

// With info set, the line describes the input alone: the output key, the thinning counts and the
// target are left out.
std::string json_line(const InputReport& r, bool info) {
    Json j;
    j["input"] = r.input;
    if (!info) j["output"] = r.output.empty() ? Json() : Json(r.output);
    j["status"] = r.status;
    // A failed input ends here with its error, so none of the result keys appear. The hint, format
    // and codec are added when known, and readers must treat those keys as optional.
    if (r.status != 0) {
        j["error"] = r.error;
        if (!r.hint.empty()) j["hint"] = r.hint;
        if (r.probe) j["input_format"] = format_id(r.probe->format);
        if (r.probe && r.probe->codec != VideoCodec::unknown) j["video_codec"] = codec_name(r.probe->codec);
        return dump(j);
    }
    if (info) {
        j["input_bytes"] = r.input_bytes;
    } else {
        const ThinningCounts& c = r.counts;
        const uint64_t dropped = c.pictures_in > c.pictures_out ? c.pictures_in - c.pictures_out : 0;
        j["input_bytes"] = c.input_bytes;
        j["output_bytes"] = c.output_bytes;
        j["reduction_percent"] = rounded(reduction_percent(c.input_bytes, c.output_bytes), 2);
        j["pictures_ended"] = c.pictures_ended;
        j["pictures_in"] = c.pictures_in;
        j["pictures_out"] = c.pictures_out;
        j["pictures_dropped"] = dropped;
        j["drop_reason"] = r.drop_reason.empty() ? Json() : Json(r.drop_reason);
        // These keys are missing without a target. With one, target_side is null when the target
        // is met, so null and absent mean different things.
        if (r.target_ratio > 0) {
            j["target_ratio"] = rounded(r.target_ratio, 6);
            const TargetSide side = output_side(r);
            j["target_reached"] = side == TargetSide::met;
            j["target_side"] = side == TargetSide::above ? Json("above") : side == TargetSide::below ? Json("below") : Json();
            j["passes"] = r.passes;
            j["ratio_used"] = rounded(r.ratio_used, 4);
        }
        j["elapsed_seconds"] = rounded(r.seconds, 3);
        j["speed_mb_per_second"] = rounded(speed_mb_per_second(c.input_bytes, r.seconds), 1);
        // The text must be a valid JSON object, as parse throws on malformed input. Its members
        // are copied to the top level, where one with the same name as a key above replaces that
        // value.
        if (!r.container_json.empty()) {
            const Json container = Json::parse(r.container_json);
            for (const auto& [key, value] : container.items()) j[key] = value;
        }
    }
    if (r.facts) j["stream"] = facts_json(*r.facts);
    return dump(j);
}

// Uses the same "error" and "status" keys as a failed input in json_line, but has no "input", as
// no input is involved.
std::string json_usage_error(const std::string& message, int status) {
    Json j;
    j["error"] = message;
    j["status"] = status;
    return dump(j);
}

// The columns must stay in the order in which stats_line joins its CSV fields.
std::string stats_csv_header() {
    return "input,picture,type,temporal_reference,structure,kept,bits_in,bits_out,quantiser_in,quantiser_out\n";
}

namespace {

// A mean quantiser_scale with two decimals; none without macroblocks.
std::optional<double> mean_quantiser(uint64_t sum, uint32_t count) {
    if (count == 0) return std::nullopt;
    // The cast avoids integer division: a sum of 25 over 2 macroblocks gives 12.5 and not 12.
    return rounded(static_cast<double>(sum) / count, 2);
}

// A missing mean becomes an empty field, so the row keeps its number of columns.
std::string csv_field(std::optional<double> value) {
    if (!value) return {};
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.2f", *value);
    return text.data();
}

// The JSON counterpart of csv_field: a missing mean is null, so the key stays present.
Json json_value(std::optional<double> value) { return value ? Json(*value) : Json(); }

}  // namespace

std::string stats_line(bool csv, const std::string& input, uint64_t picture, const PictureStat& stat) {
    static constexpr const char* kTypes[] = {"?", "I", "P", "B", "D"};
    static constexpr const char* kStructures[] = {"?", "top", "bottom", "frame"};
    // A coding type outside 1 to 4 falls back to entry 0, "?", which keeps the index inside the
    // table. The structure below is handled the same way for 1 to 3.
    const char* type = kTypes[stat.coding_type >= 1 && stat.coding_type <= 4 ? stat.coding_type : 0];
    const char* structure = kStructures[stat.picture_structure >= 1 && stat.picture_structure <= 3 ? stat.picture_structure : 0];
    const std::optional<double> q_in = mean_quantiser(stat.quantiser_in_sum, stat.quantiser_in_count);
    const std::optional<double> q_out = mean_quantiser(stat.quantiser_out_sum, stat.quantiser_out_count);
    if (csv) {
        // A name with a comma, quote or line break is quoted, its quotes doubled.
        std::string name = input;
        // A name such as a,"b" becomes "a,""b""". Names without these characters are written as
        // they are.
        if (name.find_first_of(",\"\r\n") != std::string::npos) {
            std::string quoted = "\"";
            for (const char c : name) {
                if (c == '"') quoted += '"';
                quoted += c;
            }
            name = quoted + "\"";
        }
        // Sizes are kept in bytes and written in bits, hence the factor 8 here and in the JSON
        // form. The kept flag is 1 or 0 here but true or false in JSON.
        return name + "," + std::to_string(picture) + "," + type + "," + std::to_string(stat.temporal_reference) + "," +
               structure + "," + (stat.kept ? "1" : "0") + "," + std::to_string(8 * stat.input_bytes) + "," +
               std::to_string(8 * stat.output_bytes) + "," + csv_field(q_in) + "," + csv_field(q_out) + "\n";
    }
    Json j;
    j["input"] = input;
    j["picture"] = picture;
    j["type"] = type;
    j["temporal_reference"] = stat.temporal_reference;
    j["structure"] = structure;
    j["kept"] = stat.kept;
    j["bits_in"] = 8 * stat.input_bytes;
    j["bits_out"] = 8 * stat.output_bytes;
    j["quantiser_in"] = json_value(q_in);
    j["quantiser_out"] = json_value(q_out);
    return dump(j);
}

}  // namespace quorvex::cli
