// The command's DVD-Video form: `quorvex DIR` where DIR is or holds a
// VIDEO_TS folder writes NAME.small/VIDEO_TS (or --output-dir DIR).
#ifndef QUORVEX_DVD_DVD_COMMAND_H
#define QUORVEX_DVD_DVD_COMMAND_H

#include <string>
#include <vector>

namespace quorvex::dvd {

// Runs the command for args (after the program name) when its first operand
// is a folder; returns the exit status, or -1 when args are not for a folder
// (the command goes on as for files).
int dvd_main(const std::vector<std::string>& args);

// The disc folder to write for input (a folder holding VIDEO_TS, or VIDEO_TS
// itself): Movie -> Movie.small, Movie/VIDEO_TS -> Movie.small.
std::string default_output_dir(const std::string& input);

}  // namespace quorvex::dvd

#endif
