// A whole DVD-Video folder: every title set's and the video manager's VOB
// spaces rewritten (or copied where that is not safe), their IFOs and BUPs
// patched for the new layout, written to a new VIDEO_TS folder.
#ifndef QUORVEX_DVD_DVD_DISC_H
#define QUORVEX_DVD_DVD_DISC_H

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "vob_space.h"

namespace quorvex::dvd {

struct DiscSettings {
    bool keep_menus = false;  // menu VOBs copied as they are
    int64_t threads = 1;      // the library's thread count (quorvex_p_threads)
    double ratio = 0;         // above 0: the rate-distortion mode aiming each space's video at this share
    const volatile std::sig_atomic_t* stop = nullptr;  // non-zero: stop reading (a signal came)
};

// One VOB space as the summary tells it.
struct SpaceReport {
    std::string name;          // e.g. "VTS_01 titles", "VIDEO_TS menus"
    uint64_t sectors_in = 0, sectors_out = 0;
    bool copied = false;       // copied unchanged
    std::string why_copied;    // empty when asked for (--keep-menus) or when the space is empty
    SpaceStats stats;
};

struct DiscReport {
    uint64_t bytes_in = 0, bytes_out = 0;  // all files of the folder
    std::vector<SpaceReport> spaces;
    std::vector<std::string> other_files;  // files of the folder that are not part of the disc structure, copied
};

// The VIDEO_TS folder for a command operand: DIR itself when it holds
// VIDEO_TS.IFO, else DIR/VIDEO_TS when that does; empty when neither.
std::string find_video_ts(const std::string& dir);

// What a target size for the whole folder can act on: the bytes of all its
// files, and those of the video packs of the spaces settings lets rewrite.
bool measure_disc(const std::string& video_ts, const DiscSettings& settings, uint64_t& folder_bytes,
                  uint64_t& video_pack_bytes, std::string& error);

// Reads the disc in video_ts (a VIDEO_TS folder) and writes the new one into
// out_dir, an existing empty folder. False with error set when the disc is
// refused; out_dir may then hold partial files, which the caller removes.
bool shrink_disc(const std::string& video_ts, const std::string& out_dir, const DiscSettings& settings,
                 DiscReport& report, std::string& error);

}  // namespace quorvex::dvd

#endif
