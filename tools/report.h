// What the command prints about each input: summary lines, the stream's
// facts, the total, and the same as JSON objects for scripts.
#ifndef QUORVEX_TOOLS_REPORT_H
#define QUORVEX_TOOLS_REPORT_H

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "container_probe.h"
#include "stream_scan.h"
#include "stream_thinner.h"

namespace quorvex::cli {

// What became of one input.
struct InputReport {
    std::string input;   // the operand; "-" is standard input
    std::string name;    // as shown: the operand, or "standard input"
    std::string output;  // the output path, "-" standard output, empty when none was chosen
    int status = 0;
    std::string error;   // when status != 0: the message, without "quorvex: "
    std::string hint;    // a command that helps, e.g. one that extracts the video
    std::optional<ProbeResult> probe;
    uint64_t input_bytes = 0;     // --info: the input's size
    ThinningCounts counts;        // a run: its figures
    std::string drop_reason;
    // The rate-distortion mode's target (output size / input size) for an
    // elementary stream; 0 with the fixed rules. From --size the target is a
    // capacity: an output above it misses.
    double target_ratio = 0;
    bool target_is_size = false;
    int passes = 1;          // runs over the input: a file that missed its target is run again
    double ratio_used = 0;   // the ratio the kept run aimed at
    double seconds = 0;
    std::optional<StreamDescription> facts;  // with --verbose and --info
    // A container: the lines after the summary line and the fields its JSON
    // object adds (a JSON object's text), from the container layer.
    std::vector<std::string> container_lines;
    std::string container_json;
};

// "1,235,410"
std::string with_thousands(uint64_t value);

// The summary of a successful run, one line without its newline:
// "quorvex: a.m2v -> a.small.m2v: 1,000 -> 330 bytes (67.0% smaller); ...".
std::string summary_line(const InputReport& report);
// Where an output of the rate-distortion mode lies against its target:
// within 3% of it (for a size, within 3% below it and not above), above or
// below.
enum class TargetSide { met, above, below };
TargetSide target_side(double target, double got, bool size);
// Whether an output met its target (true without a target).
bool target_reached(const InputReport& report);

// The runs of the rate-distortion mode over one input file and the ratio
// each next one aims at: the secant through the last two runs (through 0
// after the first) on the scale -ln(1 - x) of ratio and output, on which the
// output of short streams grows nearly in proportion to the ratio up to
// about 0.9, where plain proportion overshoots or stops short by far. A
// ratio of 0 gives nothing and 1 the input back, so with the runs nearest
// the aim they bracket it; a step out of the bracket takes the straight
// secant of its ends instead. A size is aimed at 1% inside it, so that the
// output fits.
class RatioSearch {
public:
    static constexpr int kMaxRuns = 3;
    // The library's least ratio (it counts in ten-thousandths).
    static constexpr double kLeastRatio = 1e-4;

    RatioSearch(double target, bool size) : target_(target), size_(size) {}
    // A run at `ratio` gave `got` (output / input); true when it is the best
    // so far: one that meets the target, else for a size one that fits, else
    // the one nearest the target.
    bool record(double ratio, double got);
    // The ratio of the next run; none when the best met its target, the runs
    // are used up or the next would repeat one.
    std::optional<double> next() const;
    int runs() const { return static_cast<int>(runs_.size()); }
    double best_ratio() const { return runs_.empty() ? 0 : runs_[best_].first; }

private:
    bool better(double a, double b) const;  // a is a better result than b

    double target_;
    bool size_;
    std::vector<std::pair<double, double>> runs_;  // ratio, what it gave
    std::size_t best_ = 0;
};
// The total after several inputs, one line.
std::string total_line(const std::vector<InputReport>& reports, double seconds);
// The stream's facts, one "  label: text" line each.
std::vector<std::string> fact_lines(const StreamDescription& facts);

// One JSON object on one line, with its newline: the figures of a run, or
// the facts of --info, or "error" and "status" for a failed input.
std::string json_line(const InputReport& report, bool info);
// The JSON object for a command line that could not be run.
std::string json_usage_error(const std::string& message, int status);

// --stats: the first line of a CSV file, and one picture's line (with its
// newline) as CSV or JSON: the input's name, the picture's place in coded
// order (from 0), type, temporal reference, structure, whether it was kept,
// bits in and out, and the mean quantiser_scale in and out (two decimals;
// an empty field or null for a picture without a macroblock that has blocks).
std::string stats_csv_header();
std::string stats_line(bool csv, const std::string& input, uint64_t picture, const PictureStat& stat);

}  // namespace quorvex::cli

#endif  // QUORVEX_TOOLS_REPORT_H
