// Test support: files, stream runs through the public interface, decoders.
#include "support/stream_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/wait.h>

#include "quorvex/quorvex.h"
#include "quorvex/quorvex_stream.h"

namespace quorvex::test {

// Feeds byte streams to the library by two routes, the quorvex_stream functions and the Compressor
// object, and collects the output in one vector. Each run creates its own object and frees it at
// the end. The runs of fixed or random size only supply the size function of run_stream. The
// decoder helpers work on files by path and go through run_command, which uses a shell.
Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out(a.size() + b.size());
    std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out.begin()));
    return out;
}

Bytes cut_at_second_picture(const Bytes& stream) {
    std::vector<std::size_t> pictures;
    std::size_t gop = 0;
    for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
        if (stream[i + 3] == 0x00) pictures.push_back(i);
        // Offset 0 stands for no GOP yet, so the GOP header must come after other bytes; the first
        // one found is kept.
        if (stream[i + 3] == 0xB8 && gop == 0) gop = i;
    }
    if (gop == 0 || pictures.size() < 2) throw std::runtime_error("fixture has no GOP or too few pictures");
    // With the GOP at 30 and pictures at 38 and 5000, bytes 0 to 29 are followed by those from
    // 5000 on, which drops the GOP header and the first picture.
    return concat(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(gop)),
                  Bytes(stream.begin() + static_cast<std::ptrdiff_t>(pictures[1]), stream.end()));
}

Bytes run_stream_api(const Bytes& input, int64_t ratio, std::size_t piece) {
    Bytes out;
    quorvex_stream* s = quorvex_create();
    if (s == nullptr) {
        ADD_FAILURE() << "quorvex_create failed";
        return out;
    }
    EXPECT_EQ(quorvex_set(s, quorvex_p_ratio, ratio), 0u);
    EXPECT_EQ(quorvex_reset(s), 0u);
    std::vector<uint8_t> buf(1 << 16);
    bool failed = false;
    // Whether to call again: output still waiting, or input left.
    auto call = [&](quorvex_in_buffer& in, quorvex_directive d) {
        quorvex_out_buffer o{buf.data(), buf.size(), 0};
        const size_t r = quorvex_process(s, &o, &in, d);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
        if (quorvex_is_error(r)) {
            ADD_FAILURE() << quorvex_error_name(r);
            // Returning false ends the inner loop; failed also ends the outer one and skips the
            // end calls, so quorvex_free is still reached.
            failed = true;
            return false;
        }
        return r > 0 || in.pos < in.size;
    };
    // piece is the step and must be above 0: 150000 bytes in pieces of 65536 give 65536, 65536 and
    // 18928.
    for (std::size_t at = 0; at < input.size() && !failed; at += piece) {
        quorvex_in_buffer in{input.data() + at, std::min(piece, input.size() - at), 0};
        while (call(in, quorvex_continue)) {
        }
    }
    quorvex_in_buffer none{nullptr, 0, 0};
    // With no input left, only a positive return value asks for another call, so this repeats
    // until the waiting output is drained.
    while (!failed && call(none, quorvex_end)) {
    }
    quorvex_free(s);
    return out;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string data_path(const std::string& name) { return std::string(QUORVEX_TEST_DATA_DIR) + "/" + name; }

std::string temp_path(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = QUORVEX_TEST_TEMP_DIR;
    // A folder per suite and test name keeps equal file names in different tests apart; outside a
    // running test the file goes straight into the base folder.
    if (info != nullptr) dir += std::string("/") + info->test_suite_name() + "." + info->name();
    for (char& ch : dir) {
        if (ch == '<' || ch == '>' || ch == ' ' || ch == ',') ch = '_';
    }
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

RunResult run_stream(const Bytes& input, const std::function<std::size_t(std::size_t)>& next_run) {
    RunResult result;
    Compressor* q = CreateQuorvex();
    if (q == nullptr) throw std::runtime_error("CreateQuorvex returned null");
    Bytes area(static_cast<std::size_t>(kOutputCapacity));
    int32_t produced = 0;
    auto take = [&] {
        q->TakeOutput(area.data(), &produced);
        if (produced > 0) result.output.insert(result.output.end(), area.begin(), area.begin() + produced);
    };
    q->Reset();
    std::size_t offset = 0;
    while (offset < input.size()) {
        std::size_t n = next_run ? next_run(offset) : input.size();
        // At least 1 byte, so that a next_run of 0 still moves offset on; at most what is left, so
        // 100 with 30 left gives 30.
        n = std::max<std::size_t>(1, std::min(n, input.size() - offset));
        result.pictures += q->Process(input.data() + offset, static_cast<int32_t>(n));
        take();
        offset += n;
    }
    q->Flush();
    take();
    q->Release();
    return result;
}

RunResult run_stream_in_runs(const Bytes& input, std::size_t run_size) {
    return run_stream(input, [run_size](std::size_t) { return run_size; });
}

RunResult run_stream_randomly(const Bytes& input, uint32_t seed, std::size_t max_run) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, max_run);
    // rng is captured by reference, so each call draws the next size of one sequence; max_run must
    // be at least 1.
    return run_stream(input, [&](std::size_t) { return size(rng); });
}

std::string run_command(const std::string& command, int* status) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int rc = pclose(pipe);
    // pclose returns a wait status, from which the exit code is unpacked; a shell ended by a
    // signal gives -1.
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

bool have_program(const std::string& name) {
    int status = 0;
    run_command("command -v " + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

std::string ffmpeg_messages(const std::string& path) {
    // ffmpeg writes its messages to standard error, while run_command captures only standard
    // output, hence the 2>&1.
    return run_command("ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -f null - 2>&1");
}

int ffprobe_frame_count(const std::string& path) {
    const std::string out = run_command(
        "ffprobe -v error -threads 1 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" + path + "' </dev/null 2>/dev/null");
    try {
        // stoi stops at the newline, so 250 and a newline give 250; empty or non-numeric output
        // throws and ends as -1.
        return std::stoi(out);
    } catch (const std::exception&) {
        return -1;
    }
}

// The shell exits with 127 when it cannot find mpeg2dec, so a missing tool also shows as a nonzero
// status.
int mpeg2dec_status(const std::string& path) {
    int status = 0;
    run_command("mpeg2dec -o null '" + path + "' >/dev/null 2>&1", &status);
    return status;
}

}  // namespace quorvex::test
