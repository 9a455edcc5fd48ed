#include "probe.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cctype>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quorvex::container::test {

std::string fixture(const std::string& name) { return std::string(QUORVEX_CONTAINER_FIXTURES) + "/" + name; }

std::string temp_file(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = QUORVEX_CONTAINER_TEMP_DIR;
    if (info != nullptr) dir += std::string("/") + info->test_suite_name() + "." + info->name();
    for (char& ch : dir) {
        if (ch == '<' || ch == '>' || ch == ' ' || ch == ',') ch = '_';
    }
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string run(const std::string& command, int* status) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::array<char, 65536> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int rc = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

Json probe_file(const std::string& path) {
    const std::string out = run("ffprobe -v error -of json -show_format -show_streams -show_programs -show_chapters '" +
                                path + "' </dev/null");
    return Json::parse(out);
}

std::vector<Packet> probe_packets(const std::string& path) {
    const std::string out = run("ffprobe -v error -of json -show_data_hash MD5 -show_entries "
                                "packet=stream_index,pts,dts,duration,flags,data_hash '" + path + "' </dev/null");
    const Json j = Json::parse(out);
    std::vector<Packet> packets;
    for (const Json& p : j.value("packets", Json::array())) {
        Packet k;
        k.stream = p.value("stream_index", 0);
        k.pts = p.value("pts", INT64_MIN);
        k.dts = p.value("dts", INT64_MIN);
        k.duration = p.value("duration", int64_t{0});
        k.key = p.value("flags", std::string()).find('K') != std::string::npos;
        k.hash = p.value("data_hash", std::string());
        packets.push_back(k);
    }
    return packets;
}

std::vector<std::string> decode_messages(const std::string& path) {
    const std::string out = run("ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -f null - 2>&1");
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Last message repeated") != std::string::npos) continue;
        for (std::size_t at; (at = line.find(" @ 0x")) != std::string::npos;) {
            std::size_t end = at + 5;
            while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
            line.erase(at, end - at);
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace quorvex::container::test
