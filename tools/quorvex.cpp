// The quorvex command: runs an MPEG video elementary stream through the
// library's public interface and writes the thinner stream, safely.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli_options.h"
#include "quorvex/quorvex.h"
#include "stream_scan.h"
#if QUORVEX_HAVE_CONTAINERS
#include "container_command.h"
#endif
#if QUORVEX_HAVE_DVD
#include "dvd_command.h"
#endif

namespace quorvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// One Process call gets at most this much input, so that its output stays
// within the TakeOutput buffer's capacity.
constexpr std::size_t kRunSize = 64 * 1024;
constexpr std::size_t kReadSize = 1024 * 1024;
constexpr std::size_t kWriteBufferSize = 4 * 1024 * 1024;
// A sequence header must appear this early for the input to count as an
// MPEG video elementary stream.
constexpr std::size_t kProbeLimit = 4 * 1024 * 1024;
constexpr std::size_t kProbeMinimum = 4096;  // enough to recognise a container
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// What the exit handler and the signal handlers need. The library ends the
// process with exit(1) when it rejects a stream, so cleaning up cannot wait
// for main to return.
struct ExitState {
    std::array<char, 4096> temp_path{};
    volatile std::sig_atomic_t temp_active = 0;
    bool in_library = false;      // an exit now comes from the library
    bool progress_shown = false;  // a progress line waits to be cleared
    bool stream_to_stdout = false;
    std::string input_name;
    const StreamFacts* facts = nullptr;
};
ExitState g_exit;

// Kept in static storage so that a leak checker run at the library's exit
// finds them reachable.
Compressor* g_compressor = nullptr;
// Left uninitialised: most of the probe area is never touched.
std::unique_ptr<uint8_t[]> g_read_buffer;
std::unique_ptr<uint8_t[]> g_write_buffer;

void print_error(const std::string& message) { std::fprintf(stderr, "quorvex: %s\n", message.c_str()); }

void clear_progress() {
    if (!g_exit.progress_shown) return;
    std::fputs("\r\033[K", stderr);
    g_exit.progress_shown = false;
}

void remove_temp_file() {
    if (g_exit.temp_active) {
        ::unlink(g_exit.temp_path.data());
        g_exit.temp_active = 0;
    }
}

void at_exit() {
    remove_temp_file();
    if (!g_exit.in_library) return;
    clear_progress();
    // The library has printed its own message and chosen status 1.
    std::string reason = g_exit.facts != nullptr ? g_exit.facts->rejection_reason() : std::string();
    if (reason.empty()) reason = "only 4:2:0 streams are supported";
    print_error(g_exit.input_name + ": stream rejected: " + reason +
                (g_exit.stream_to_stdout ? "; the stream on standard output is incomplete" : "; no output written"));
}

void on_signal(int signal_number) {
    if (g_exit.temp_active) ::unlink(g_exit.temp_path.data());
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string os_error(int error) { return std::strerror(error); }

std::string with_thousands(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string format(const char* pattern, double value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), pattern, value);
    return text.data();
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            std::array<char, 8> escape{};
            std::snprintf(escape.data(), escape.size(), "\\u%04x", c);
            out += escape.data();
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Quotes a path for the shell command shown in a hint.
std::string shell_quote(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+,:@%") ==
                             std::string::npos) {
        return text;
    }
    std::string out = "'";
    for (const char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads up to `size` bytes, retrying after signals. Returns -1 on error.
ssize_t read_some(int fd, uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool write_all(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The output side: collects TakeOutput straight into a large buffer,
// counts its pictures and writes it in large pieces.
class OutputSink {
public:
    explicit OutputSink(int fd) : fd_(fd), scanner_(false) { g_write_buffer.reset(new uint8_t[kWriteBufferSize]); }

    // Takes the library's pending output. False after a write error.
    bool take(Compressor& compressor) {
        if (kWriteBufferSize - used_ < static_cast<std::size_t>(kOutputCapacity) && !flush()) return false;
        int32_t produced = 0;
        compressor.TakeOutput(g_write_buffer.get() + used_, &produced);
        if (produced > 0) {
            scanner_.feed(g_write_buffer.get() + used_, static_cast<std::size_t>(produced));
            used_ += static_cast<std::size_t>(produced);
            bytes_ += static_cast<uint64_t>(produced);
        }
        return true;
    }

    bool flush() {
        if (used_ > 0 && !write_all(fd_, g_write_buffer.get(), used_)) {
            error_ = errno;
            return false;
        }
        used_ = 0;
        return true;
    }

    uint64_t bytes() const { return bytes_; }
    uint64_t pictures() const { return scanner_.pictures(); }
    int error() const { return error_; }

private:
    int fd_;
    std::size_t used_ = 0;
    uint64_t bytes_ = 0;
    int error_ = 0;
    StartCodeScanner scanner_;
};

// The progress line on standard error, at most ten times a second.
class Progress {
public:
    Progress(bool enabled, int64_t input_size, Clock::time_point start)
        : enabled_(enabled), input_size_(input_size), start_(start), last_(start) {}

    void update(uint64_t done, int64_t pictures) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < kProgressInterval) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
        std::string line = "\rquorvex: ";
        if (input_size_ > 0) line += format("%3.0f%%, ", 100.0 * static_cast<double>(done) / static_cast<double>(input_size_));
        line += format("%.1f MB, ", static_cast<double>(done) / 1e6) + format("%.1f MB/s, ", rate / 1e6) +
                std::to_string(pictures) + " pictures";
        if (input_size_ > 0 && rate > 0 && static_cast<uint64_t>(input_size_) > done) {
            const auto left = static_cast<int64_t>(static_cast<double>(static_cast<uint64_t>(input_size_) - done) / rate + 0.5);
            line += ", " + std::to_string(left / 60) + ":" + (left % 60 < 10 ? "0" : "") + std::to_string(left % 60) + " left";
        }
        line += "\033[K";
        std::fputs(line.c_str(), stderr);
        g_exit.progress_shown = true;
    }

private:
    bool enabled_;
    int64_t input_size_;  // -1 when unknown
    Clock::time_point start_;
    Clock::time_point last_;
};

bool has_sequence_header(const uint8_t* data, std::size_t size) {
    static constexpr uint8_t kCode[] = {0x00, 0x00, 0x01, 0xB3};
    return size >= 4 && std::search(data, data + size, kCode, kCode + 4) != data + size;
}

// Explains an input that is not an elementary stream. Returns the status.
int not_elementary(const std::string& name, const std::string& input, InputKind kind, std::size_t probed, bool at_end) {
    if (kind == InputKind::elementary_or_unknown) {
        if (probed == 0) {
            print_error(name + ": the input is empty, not an MPEG video elementary stream");
        } else {
            print_error(name + ": not an MPEG video elementary stream: no sequence header " +
                        (at_end ? std::string("found") : "in its first " + std::to_string(kProbeLimit >> 20) + " MiB"));
        }
        return kExitFailure;
    }
    const bool program = kind == InputKind::program_stream;
    print_error(name + ": this is an MPEG " + (program ? "program stream (such as a DVD .vob or .mpg file)" : "transport stream (such as a .ts file)") +
                ", not a video elementary stream, and container support was not built into this quorvex "
                "(FFmpeg's libavformat development files were missing); extract its video first, for example with");
    const std::string source = input == "-" ? std::string(program ? "in.vob" : "in.ts") : input;
    std::string target = "in.m2v";
    if (input != "-") {
        // movie.vob -> movie.m2v, keeping clear of the input's own name.
        const std::size_t slash = input.rfind('/');
        const std::size_t dot = input.rfind('.');
        const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? input.substr(0, dot) : input;
        target = stem + ".m2v" == input ? stem + ".video.m2v" : stem + ".m2v";
    }
    std::fprintf(stderr, "  ffmpeg -i %s -map 0:v:0 -c copy -f mpeg2video %s\n", shell_quote(source).c_str(),
                 shell_quote(target).c_str());
    return kExitFailure;
}

int usage_error(const std::string& message) {
    print_error(message);
    std::fputs("Try 'quorvex --help' for more information.\n", stderr);
    return kExitUsage;
}

// A refusal that protects a file: a usage status, but no hint about options.
int refuse(const std::string& message) {
    print_error(message);
    return kExitUsage;
}

#if QUORVEX_HAVE_CONTAINERS
// A container: the container layer thins it between the descriptors opened
// by run(), which are finished here as for an elementary stream.
int run_container_input(const CliOptions& options, int in_fd, std::size_t probed, int out_fd, int json_fd,
                        Clock::time_point start) {
    const bool write_stdout = options.output == "-";
    container::CommandRun cr;
    cr.input_name = g_exit.input_name;
    cr.output_name = write_stdout ? "standard output" : options.output;
    cr.input_fd = in_fd;
    cr.already_read.assign(g_read_buffer.get(), g_read_buffer.get() + probed);
    g_read_buffer.reset();
    cr.output_fd = out_fd;
    cr.progress = !options.quiet && ::isatty(STDERR_FILENO);
    container::Result result;
    if (const int status = container::run_container(cr, result); status != 0) return status;
    if (::close(out_fd) != 0) {
        print_error("cannot write " + cr.output_name + ": " + os_error(errno));
        return kExitFailure;
    }
    if (g_exit.temp_active) {
        if (::rename(g_exit.temp_path.data(), options.output.c_str()) != 0) {
            print_error("cannot write " + options.output + ": " + os_error(errno));
            return kExitFailure;
        }
        g_exit.temp_active = 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (options.json) {
        const std::string json = container::summary_json(options.input, options.output, result, seconds);
        if (!write_all(json_fd, reinterpret_cast<const uint8_t*>(json.data()), json.size())) {
            print_error("standard output: " + os_error(errno));
            return kExitFailure;
        }
    } else if (!options.quiet) {
        container::print_summary(cr, result, seconds);
    }
    return kExitSuccess;
}
#endif

int run(const CliOptions& options) {
    const Clock::time_point start = Clock::now();
    const bool read_stdin = options.input == "-";
    const bool write_stdout = options.output == "-";
    const std::string in_name = read_stdin ? "standard input" : options.input;
    g_exit.input_name = in_name;
    g_exit.stream_to_stdout = write_stdout;

    // Input.
    const int in_fd = read_stdin ? STDIN_FILENO : ::open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) {
        print_error("cannot open " + in_name + ": " + os_error(errno));
        return kExitFailure;
    }
    struct stat in_stat {};
    if (::fstat(in_fd, &in_stat) != 0) {
        print_error("cannot read " + in_name + ": " + os_error(errno));
        return kExitFailure;
    }
    if (S_ISDIR(in_stat.st_mode)) {
        print_error(in_name + ": " + os_error(EISDIR));
        return kExitFailure;
    }
    const int64_t input_size = S_ISREG(in_stat.st_mode) ? static_cast<int64_t>(in_stat.st_size) : -1;

    // Output checks, before anything is read or written.
    bool direct_output = write_stdout;  // written in place, without a temporary file
    if (write_stdout) {
        struct stat out_stat {};
        if (::fstat(STDOUT_FILENO, &out_stat) != 0) {
            print_error("standard output: " + os_error(errno));
            return kExitFailure;
        }
        if (same_file(in_stat, out_stat) && S_ISREG(out_stat.st_mode)) {
            return refuse("standard output is the input file " + in_name + "; refusing to overwrite it");
        }
        if (::isatty(STDOUT_FILENO) && !options.force) {
            return refuse("refusing to write the stream to a terminal (redirect standard output, give an OUTPUT file, or use --force)");
        }
    } else {
        struct stat link_stat {};
        if (::lstat(options.output.c_str(), &link_stat) == 0) {
            struct stat out_stat {};
            const bool target_exists = ::stat(options.output.c_str(), &out_stat) == 0;
            if (target_exists && same_file(in_stat, out_stat)) {
                return refuse(options.output + " is the input file" +
                                   (options.output == options.input ? std::string() : " " + in_name) +
                                   "; refusing to overwrite it");
            }
            if (target_exists && S_ISDIR(out_stat.st_mode)) {
                print_error(options.output + ": " + os_error(EISDIR));
                return kExitFailure;
            }
            if (target_exists && !S_ISREG(out_stat.st_mode)) {
                direct_output = true;  // a device or a FIFO: write to it, never replace it
            } else if (!options.force) {
                return refuse(options.output + " exists; use -f (--force) to overwrite it");
            }
        } else if (errno != ENOENT) {
            print_error("cannot write " + options.output + ": " + os_error(errno));
            return kExitFailure;
        }
    }

    // Probe: the input must look like an elementary stream before any
    // output appears.
    g_read_buffer.reset(new uint8_t[kProbeLimit + kReadSize]);
    std::size_t probed = 0;
    bool at_end = false;
    bool sequence_header = false;
    while (!at_end && probed < kProbeLimit && !(sequence_header && probed >= kProbeMinimum)) {
        const ssize_t n = read_some(in_fd, g_read_buffer.get() + probed, kReadSize);
        if (n < 0) {
            print_error("cannot read " + in_name + ": " + os_error(errno));
            return kExitFailure;
        }
        if (n == 0) at_end = true;
        const std::size_t from = probed >= 3 ? probed - 3 : 0;
        probed += static_cast<std::size_t>(n);
        sequence_header = sequence_header || has_sequence_header(g_read_buffer.get() + from, probed - from);
    }
    const InputKind kind = detect_container(g_read_buffer.get(), probed);
#if QUORVEX_HAVE_CONTAINERS
    // Containers go to libavformat; a video elementary stream keeps its own reader.
    const bool container_input = kind != InputKind::elementary_or_unknown ||
                                 container::looks_like_container(g_read_buffer.get(), probed);
#else
    const bool container_input = false;
#endif
    if (!container_input && (kind != InputKind::elementary_or_unknown || !sequence_header)) {
        return not_elementary(in_name, options.input, kind, probed, at_end);
    }

    // Output destination.
    int out_fd = -1;
    if (write_stdout) {
        // The stream goes to a duplicate of standard output, and descriptor 1
        // (where the library prints its notices) to standard error.
        out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (out_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            print_error("standard output: " + os_error(errno));
            return kExitFailure;
        }
    } else if (direct_output) {
        out_fd = ::open(options.output.c_str(), O_WRONLY | O_CLOEXEC);
        if (out_fd < 0) {
            print_error("cannot write " + options.output + ": " + os_error(errno));
            return kExitFailure;
        }
    } else {
        const std::size_t slash = options.output.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : options.output.substr(0, slash + 1);
        const std::string base = options.output.substr(slash == std::string::npos ? 0 : slash + 1);
        const std::string temp = folder + "." + base.substr(0, 200) + ".XXXXXX";
        if (temp.size() >= g_exit.temp_path.size()) {
            print_error("cannot write " + options.output + ": " + os_error(ENAMETOOLONG));
            return kExitFailure;
        }
        std::memcpy(g_exit.temp_path.data(), temp.c_str(), temp.size() + 1);
        out_fd = ::mkostemp(g_exit.temp_path.data(), O_CLOEXEC);
        if (out_fd < 0) {
            print_error("cannot write " + options.output + ": " + os_error(errno));
            return kExitFailure;
        }
        g_exit.temp_active = 1;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(out_fd, 0666 & ~mask);
    }
    int json_fd = -1;
    if (options.json) {
        // Only the JSON object goes to standard output; notices go to
        // standard error.
        json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (json_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            print_error("standard output: " + os_error(errno));
            return kExitFailure;
        }
    }
    if (write_stdout || options.json) std::setvbuf(stdout, nullptr, _IOLBF, 0);

#if QUORVEX_HAVE_CONTAINERS
    if (container_input) return run_container_input(options, in_fd, probed, out_fd, json_fd, start);
#endif

    // The run.
    g_compressor = CreateQuorvex();
    if (g_compressor == nullptr) {
        print_error("cannot create the compressor: out of memory");
        return kExitFailure;
    }
    Compressor& compressor = *g_compressor;
    StreamFacts facts;
    g_exit.facts = &facts;
    OutputSink sink(out_fd);
    Progress progress(!options.quiet && ::isatty(STDERR_FILENO), input_size, start);
    uint64_t input_bytes = 0;
    int64_t pictures_ended = 0;
    bool write_failed = false;

    compressor.Reset();
    const auto process = [&](const uint8_t* data, std::size_t size) {
        for (std::size_t at = 0; at < size && !write_failed; at += kRunSize) {
            const std::size_t n = std::min(kRunSize, size - at);
            facts.feed(data + at, n);
            g_exit.in_library = true;
            pictures_ended += compressor.Process(data + at, static_cast<int32_t>(n));
            g_exit.in_library = false;
            write_failed = !sink.take(compressor);
            input_bytes += n;
            progress.update(input_bytes, pictures_ended);
        }
    };
    process(g_read_buffer.get(), probed);
    while (!at_end && !write_failed) {
        const ssize_t n = read_some(in_fd, g_read_buffer.get(), kReadSize);
        if (n < 0) {
            clear_progress();
            print_error("cannot read " + in_name + ": " + os_error(errno));
            return kExitFailure;
        }
        if (n == 0) break;
        process(g_read_buffer.get(), static_cast<std::size_t>(n));
    }
    if (!write_failed) {
        g_exit.in_library = true;
        compressor.Flush();
        g_exit.in_library = false;
        write_failed = !sink.take(compressor) || !sink.flush();
    }
    compressor.Release();
    g_compressor = nullptr;
    clear_progress();
    const std::string out_name = write_stdout ? "standard output" : options.output;
    if (write_failed) {
        print_error("cannot write " + out_name + ": " + os_error(sink.error()));
        return kExitFailure;
    }
    if (::close(out_fd) != 0) {
        print_error("cannot write " + out_name + ": " + os_error(errno));
        return kExitFailure;
    }
    if (g_exit.temp_active) {
        if (::rename(g_exit.temp_path.data(), options.output.c_str()) != 0) {
            print_error("cannot write " + options.output + ": " + os_error(errno));
            return kExitFailure;
        }
        g_exit.temp_active = 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Summary.
    const uint64_t output_bytes = sink.bytes();
    const uint64_t pictures_in = facts.pictures();
    const uint64_t pictures_out = sink.pictures();
    const uint64_t dropped = pictures_in > pictures_out ? pictures_in - pictures_out : 0;
    const std::string reason = dropped > 0 ? facts.drop_reason() : std::string();
    const double reduction = input_bytes > 0 ? 100.0 * (static_cast<double>(input_bytes) - static_cast<double>(output_bytes)) /
                                                   static_cast<double>(input_bytes)
                                             : 0.0;
    const double speed = seconds > 0 ? static_cast<double>(input_bytes) / seconds / 1e6 : 0.0;
    if (options.json) {
        std::string json = "{\"input\": " + json_string(options.input) + ", \"output\": " + json_string(options.output) +
                           ", \"input_bytes\": " + std::to_string(input_bytes) +
                           ", \"output_bytes\": " + std::to_string(output_bytes) +
                           ", \"reduction_percent\": " + format("%.2f", reduction) +
                           ", \"pictures_ended\": " + std::to_string(pictures_ended) +
                           ", \"pictures_in\": " + std::to_string(pictures_in) +
                           ", \"pictures_out\": " + std::to_string(pictures_out) +
                           ", \"pictures_dropped\": " + std::to_string(dropped) +
                           ", \"drop_reason\": " + (reason.empty() ? std::string("null") : json_string(reason)) +
                           ", \"elapsed_seconds\": " + format("%.3f", seconds) +
                           ", \"speed_mb_per_second\": " + format("%.1f", speed) + "}\n";
        if (!write_all(json_fd, reinterpret_cast<const uint8_t*>(json.data()), json.size())) {
            print_error("standard output: " + os_error(errno));
            return kExitFailure;
        }
    } else if (!options.quiet) {
        std::fprintf(stderr, "quorvex: %s -> %s: %s -> %s bytes (%s %s)\n", in_name.c_str(), out_name.c_str(),
                     with_thousands(input_bytes).c_str(), with_thousands(output_bytes).c_str(),
                     format("%.1f%%", reduction >= 0 ? reduction : -reduction).c_str(),
                     reduction >= 0 ? "smaller" : "larger");
        std::fprintf(stderr, "quorvex: pictures: %llu in, %llu out, %llu dropped, %lld ended; %s s, %s MB/s\n",
                     static_cast<unsigned long long>(pictures_in), static_cast<unsigned long long>(pictures_out),
                     static_cast<unsigned long long>(dropped), static_cast<long long>(pictures_ended),
                     format("%.2f", seconds).c_str(), format("%.1f", speed).c_str());
        if (!reason.empty()) std::fprintf(stderr, "quorvex: dropped because %s\n", reason.c_str());
    }
    return kExitSuccess;
}

}  // namespace
}  // namespace quorvex::cli

int main(int argc, char** argv) {
    using namespace quorvex::cli;
#if QUORVEX_HAVE_DVD
    // A folder (a DVD-Video VIDEO_TS) goes to the disc layer.
    if (const int status = quorvex::dvd::dvd_main(std::vector<std::string>(argv + 1, argv + argc)); status >= 0) return status;
#endif
    const CommandLine command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (command_line.action) {
        case Action::help: std::fputs(help_text().c_str(), stdout); return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
        case Action::version: std::fputs(version_text().c_str(), stdout); return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
        case Action::usage_error: return usage_error(command_line.error);
        case Action::run: break;
    }
    std::atexit(at_exit);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal_number, on_signal);
    return run(command_line.options);
}
