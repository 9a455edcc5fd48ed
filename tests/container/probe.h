// ffprobe and ffmpeg as independent readers of the container tests' files.
#ifndef QUORVEX_TESTS_CONTAINER_PROBE_H
#define QUORVEX_TESTS_CONTAINER_PROBE_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvex::container::test {

using Json = nlohmann::json;

std::string fixture(const std::string& name);
std::string temp_file(const std::string& name);
std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string run(const std::string& command, int* status = nullptr);

// ffprobe's JSON for the file: format (with tags), streams (with tags and
// dispositions), programs and chapters.
Json probe_file(const std::string& path);

struct Packet {
    int stream = 0;
    int64_t pts = INT64_MIN, dts = INT64_MIN, duration = 0;
    bool key = false;
    std::string hash;
};
std::vector<Packet> probe_packets(const std::string& path);

// What ffmpeg prints decoding the file, one message per line, with the
// addresses taken out so that two runs compare.
std::vector<std::string> decode_messages(const std::string& path);

}  // namespace quorvex::container::test

#endif
