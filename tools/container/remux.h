// Thins every MPEG-1/2 video stream of a container and writes the same kind
// of container again, every other stream, the metadata, chapters and
// programs carried over with their timestamps.
#ifndef QUORVEX_CONTAINER_REMUX_H
#define QUORVEX_CONTAINER_REMUX_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "byte_io.h"

namespace quorvex::container {

struct VideoStreamReport {
    int index = 0;              // input stream index
    std::string codec;          // "mpeg2video" or "mpeg1video"
    int64_t pictures_in = 0;    // packets (coded pictures, a field pair counts once)
    int64_t pictures_out = 0;
    int64_t dropped = 0;                        // pictures left out with their packets
    int64_t dropped_missing_reference = 0;      // of them: a reference picture is absent
    int64_t dropped_reference_dropped = 0;      // of them: a reference picture was left out
    int64_t passed_before_sequence_header = 0;  // copied unthinned: no sequence header yet
    uint64_t bytes_in = 0, bytes_out = 0;
};

struct CopiedStreamReport {
    int index = 0;
    std::string type;           // "audio", "subtitle", "video", "data", "attachment"
    std::string codec;
    std::string language;       // empty when not tagged
    int64_t packets = 0;
    uint64_t bytes = 0;
};

struct Report {
    std::string input_format;   // the demuxer's name, e.g. "mpeg", "mpegts", "matroska,webm"
    std::string output_format;  // the muxer's name, e.g. "dvd", "mpegts", "matroska"
    uint64_t input_bytes = 0, output_bytes = 0;
    std::vector<VideoStreamReport> video;
    std::vector<CopiedStreamReport> copied;
    std::vector<std::string> left_out;  // streams not carried over, each with the reason
    std::vector<std::string> notes;     // what the muxer does differently
    std::vector<std::string> damage;    // what was wrong with the input
};

enum class Outcome {
    ok,
    refused,  // nothing to do or not supported: no MPEG-1/2 video, not 4:2:0, unknown format
    failed,   // read, write or muxer error
};

struct Result {
    Outcome outcome = Outcome::failed;
    std::string error;  // one line, without the program or file name
    Report report;
};

struct Options {
    // Called now and then with the input bytes read and the video pictures
    // read so far.
    std::function<void(uint64_t bytes_read, uint64_t pictures)> progress;
    // The rate-distortion mode's target for each video stream (output size /
    // input size); 0: the fixed rules.
    double ratio = 0;
    // Worker threads per video stream (0: one per core, 1: none).
    int64_t threads = 1;
};

// Reads a container from in and writes the thinned one to out. On any
// outcome but ok, what went to out is not a usable file.
Result thin_container(ByteSource& in, ByteSink& out, const Options& options = {});

}  // namespace quorvex::container

#endif
