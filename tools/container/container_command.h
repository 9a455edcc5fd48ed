// The quorvex command's container path: runs the container layer between
// descriptors the command has opened and prints its summary.
#ifndef QUORVEX_CONTAINER_CONTAINER_COMMAND_H
#define QUORVEX_CONTAINER_CONTAINER_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include "remux.h"

namespace quorvex::container {

// Matroska (EBML header) and MP4/QuickTime (a box type at offset 4), which
// the command's program and transport stream check does not recognise.
bool looks_like_container(const uint8_t* data, std::size_t size);

struct CommandRun {
    std::string input_name;   // as shown: a path or "standard input"
    std::string output_name;  // a path or "standard output"
    int input_fd = -1;
    std::vector<uint8_t> already_read;  // bytes the command took from input_fd to recognise it
    int output_fd = -1;
    bool progress = false;    // a progress line on standard error
};

// Thins the container; on failure prints the error and returns the exit status.
int run_container(const CommandRun& run, Result& result);

// The summary lines on standard error.
void print_summary(const CommandRun& run, const Result& result, double seconds);
// The summary as one JSON object (with a newline).
std::string summary_json(const std::string& input, const std::string& output, const Result& result, double seconds);

}  // namespace quorvex::container

#endif
