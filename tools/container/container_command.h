// The quorvex command's container path: runs the container layer between
// descriptors the command has opened, and words its report.
#ifndef QUORVEX_CONTAINER_CONTAINER_COMMAND_H
#define QUORVEX_CONTAINER_CONTAINER_COMMAND_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remux.h"

namespace quorvex::container {

struct CommandRun {
    int input_fd = -1;
    std::vector<uint8_t> already_read;  // bytes the command took from input_fd to recognise it
    int output_fd = -1;
    std::function<void(uint64_t bytes_read, uint64_t pictures)> progress;  // may be empty
    double ratio = 0;  // the rate-distortion mode's target for the video; 0: the fixed rules
    int64_t threads = 1;  // worker threads per video stream (0: one per core)
};

// Thins the container; the result says how it went.
Result run_container(const CommandRun& run);

// Totals over the video streams.
struct PictureTotals {
    uint64_t in = 0, out = 0, dropped = 0;
};
PictureTotals picture_totals(const Report& report);
// Why pictures were left out, over all video streams; empty when none were.
std::string drop_reason(const Report& report);

// The lines after the command's summary line: each video stream, the copied
// and left-out streams, the muxer's notes and the damage found.
std::vector<std::string> detail_lines(const Report& report);
// The fields a container adds to the command's JSON object, as a JSON object.
std::string detail_json(const Report& report);

}  // namespace quorvex::container

#endif
