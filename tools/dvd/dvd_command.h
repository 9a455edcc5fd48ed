// The command's DVD-Video form: `quorvex DIR` where DIR is or holds a
// VIDEO_TS folder writes NAME.small/VIDEO_TS (or --output-dir DIR).
#ifndef QUORVEX_DVD_DVD_COMMAND_H
#define QUORVEX_DVD_DVD_COMMAND_H

#include <cstdint>
#include <string>

namespace quorvex::dvd {

// What the command line asks of a disc.
struct DiscCommand {
    std::string input;       // a folder holding VIDEO_TS, or VIDEO_TS itself
    std::string output_dir;  // the disc folder to write (or its VIDEO_TS); empty: the default
    bool force = false, quiet = false, json = false, keep_menus = false;
    int64_t threads = 0;     // the library's thread count
    double ratio = 0;        // --ratio: the video's target share of its size; 0 the fixed rules
    uint64_t size = 0;       // --size: the whole output's target in bytes; 0 none
};

// Whether path is a folder holding a disc (VIDEO_TS.IFO in it or in its
// VIDEO_TS): the command's operand for this layer.
bool is_disc_folder(const std::string& path);

// Writes the smaller disc; returns the exit status (0, 1 failure, 2 usage).
int run_disc(const DiscCommand& command);

// The disc folder to write for input (a folder holding VIDEO_TS, or VIDEO_TS
// itself): Movie -> Movie.small, Movie/VIDEO_TS -> Movie.small.
std::string default_output_dir(const std::string& input);

}  // namespace quorvex::dvd

#endif
