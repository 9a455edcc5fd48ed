// Test support: files, running streams through the library's public
// interface, and the external decoders used as oracles.
#ifndef QUORVEX_TESTS_SUPPORT_STREAM_RUNNER_H
#define QUORVEX_TESTS_SUPPORT_STREAM_RUNNER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvex::test {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path);
// a followed by b.
Bytes concat(const Bytes& a, const Bytes& b);
// The fixture up to its first GOP header, then from its second picture on:
// a stream that starts in the middle of a GOP, with a P picture.
Bytes cut_at_second_picture(const Bytes& stream);
void write_file(const std::string& path, const Bytes& bytes);
// Path of a fixture in tests/data.
std::string data_path(const std::string& name);
// A fresh path under the test's temporary folder.
std::string temp_path(const std::string& name);

// Result of feeding one stream through a compressor object.
struct RunResult {
    Bytes output;             // concatenation of every TakeOutput
    int32_t pictures = 0;     // sum of the Process results
};

// Feeds `input` through CreateQuorvex/Reset/Process/TakeOutput/Flush/
// TakeOutput/Release. next_run(offset) gives the size of the next run
// (clamped to what is left); the default feeds everything in one run.
RunResult run_stream(const Bytes& input, const std::function<std::size_t(std::size_t)>& next_run = {});
// The same, in runs of a fixed size.
RunResult run_stream_in_runs(const Bytes& input, std::size_t run_size);
// The same, in runs of pseudo-random sizes 1..max_run from a fixed seed.
RunResult run_stream_randomly(const Bytes& input, uint32_t seed, std::size_t max_run = 100000);

// Feeds `input` through the streaming interface in pieces of `piece` bytes
// (quorvex_continue, then quorvex_end) with quorvex_p_ratio set to `ratio`
// (0: the fixed rules); the output, or a test failure on an error.
Bytes run_stream_api(const Bytes& input, int64_t ratio, std::size_t piece = 65536);

// True when the tool is on PATH.
bool have_program(const std::string& name);
// What `ffmpeg -nostdin -v error -threads 1 -i PATH -f null -` prints (empty
// for a clean decode).
std::string ffmpeg_messages(const std::string& path);
// Pictures ffprobe decodes from the file (-1 when it cannot tell).
int ffprobe_frame_count(const std::string& path);
// Exit status of `mpeg2dec -o null PATH`.
int mpeg2dec_status(const std::string& path);
// Runs a shell command; returns its standard output, stores its exit status.
std::string run_command(const std::string& command, int* status = nullptr);

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_SUPPORT_STREAM_RUNNER_H
