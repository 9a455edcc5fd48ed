// The quorvex command: thins MPEG video elementary streams through the
// library and writes each output safely.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_options.h"
#include "container_probe.h"
#if QUORVEX_HAVE_CONTAINERS
#include "container_command.h"
#endif
#if QUORVEX_HAVE_DVD
#include "dvd_command.h"
#endif
#include "report.h"
#include "stream_scan.h"
#include "stream_thinner.h"

namespace quorvex::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 1024 * 1024;
// This caps what one call of OutputSink::room() can hand out, so a single request for room must
// fit within 4 MiB.
constexpr std::size_t kWriteBufferSize = 4 * 1024 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// What the signal handlers need: the temporary file of the output being
// written, and the one of an earlier pass kept while another runs.
struct ExitState {
    // A fixed array, not a std::string, because the signal handler may read it at any moment: a
    // string could be caught halfway through a reallocation. The path must stay unchanged while
    // its flag is set.
    std::array<char, 4096> temp_path{};
    // The handler trusts the path when this flag is set. So the flag goes up after the file exists
    // under that path, and comes down after the file was unlinked, renamed or handed over to
    // kept_path.
    volatile std::sig_atomic_t temp_active = 0;
    std::array<char, 4096> kept_path{};
    volatile std::sig_atomic_t kept_active = 0;
    bool progress_shown = false;  // a progress line waits to be cleared
};
ExitState g_exit;

void print_error(const std::string& message) { std::fprintf(stderr, "quorvex: %s\n", message.c_str()); }

void clear_progress() {
    if (!g_exit.progress_shown) return;
    // The carriage return goes back to the first column and the escape sequence erases to the end
    // of the line, so the next message starts on an empty line instead of running into the rest of
    // the progress text.
    std::fputs("\r\033[K", stderr);
    g_exit.progress_shown = false;
}

void remove_current_temp_file() {
    if (g_exit.temp_active) {
        ::unlink(g_exit.temp_path.data());
        // Cleared after the unlink, not before: a signal between the two makes the handler unlink
        // a second time, which merely fails, while the reverse order could leave the file behind.
        g_exit.temp_active = 0;
    }
}

void remove_temp_file() {
    // Used when an input is given up altogether. Between passes, remove_current_temp_file() is the
    // one to call, because the best run so far lives in the kept file and must survive.
    remove_current_temp_file();
    if (g_exit.kept_active) {
        ::unlink(g_exit.kept_path.data());
        g_exit.kept_active = 0;
    }
}

// The temporary file just written becomes the kept one, in place of any
// kept before. Both stay known to the signal handler throughout.
void keep_temp_file() {
    if (g_exit.kept_active) {
        ::unlink(g_exit.kept_path.data());
        g_exit.kept_active = 0;
    }
    // The flag is down here, so the handler cannot see a half-copied path. Then kept_active goes
    // up before temp_active comes down: for a moment both name the same file, and a signal then
    // unlinks it twice, which does no harm. The other order would leave a moment in which neither
    // flag covers the file.
    g_exit.kept_path = g_exit.temp_path;
    g_exit.kept_active = 1;
    g_exit.temp_active = 0;
}

// The kept temporary file becomes the one to finish.
void restore_kept_file() {
    if (!g_exit.kept_active) return;
    // temp_active must be 0 on entry, as it is after keep_temp_file() or
    // remove_current_temp_file(), since the path is overwritten here. finish_output() renames
    // temp_path, so the kept run has to move back into it first.
    g_exit.temp_path = g_exit.kept_path;
    g_exit.temp_active = 1;
    g_exit.kept_active = 0;
}

// The handler keeps to calls that are allowed in signal context: unlink, signal and raise.
// Restoring the default action and raising the signal again makes the process end by that signal,
// so a calling shell sees an interruption and not an ordinary exit.
void on_signal(int signal_number) {
    if (g_exit.temp_active) ::unlink(g_exit.temp_path.data());
    if (g_exit.kept_active) ::unlink(g_exit.kept_path.data());
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

std::string os_error(int error) { return std::strerror(error); }

// A write may take less than it was given, for instance to a pipe: if 4 of 10 bytes go out, the
// loop moves on by 4 and tries the other 6. On false, errno still holds the cause and must be read
// before another call changes it; part of the data may already be out.
bool write_all(int fd, const void* bytes, std::size_t size) {
    const auto* data = static_cast<const uint8_t*>(bytes);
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

// Reads up to `size` bytes, retrying after signals. Returns -1 on error.
ssize_t read_some(int fd, uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        // A result of 0 means end of input. A short read is passed on as it is, so a caller that
        // needs more has to loop.
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The device and inode numbers together identify a file whatever path led to it, so hard links,
// symbolic links and different spellings of one path are recognised, which a comparison of names
// would miss.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Quotes a path for the shell command shown in a hint.
std::string shell_quote(const std::string& text) {
    // An empty text has to be quoted too, as '' in the result, or the shell would drop the
    // argument.
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+,:@%") ==
                             std::string::npos) {
        return text;
    }
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote is added and the quoting is opened again: it's.m2v becomes 'it'\''s.m2v'.
    for (const char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// Records a failure in a report; returns false for the caller to pass on.
bool fail(InputReport& report, int status, std::string message, std::string hint = {}) {
    report.status = status;
    report.error = std::move(message);
    report.hint = std::move(hint);
    return false;
}

// The output side: the library writes straight into a large buffer, which
// goes out in large pieces.
class OutputSink : public OutputArea {
public:
    OutputSink(int fd, uint8_t* buffer) : fd_(fd), buffer_(buffer) {}

    // The span is the whole free tail of the buffer, which may be larger than asked. An empty span
    // means that a write failed, with its cause in error(). What was written into the span counts
    // once commit() is called.
    std::span<uint8_t> room(std::size_t size) override {
        // With 4,194,000 bytes used and 1,000 asked for, the 304 bytes left are too few, so the
        // buffer is written out and the full 4 MiB is handed out again.
        if (kWriteBufferSize - used_ < size && !flush()) return {};
        return {buffer_ + used_, kWriteBufferSize - used_};
    }
    // The size must lie within the span that room() last returned; nothing here checks it.
    void commit(std::size_t size) override { used_ += size; }

    // Needed once more after the last commit, because room() writes out the buffer only when it
    // runs short. An empty buffer counts as success.
    bool flush() {
        if (used_ > 0 && !write_all(fd_, buffer_, used_)) {
            // Saved at once, because run_pass() closes the file before it builds its message, and
            // that close may change errno.
            error_ = errno;
            return false;
        }
        used_ = 0;
        return true;
    }
    int error() const { return error_; }

private:
    int fd_;
    uint8_t* buffer_;
    std::size_t used_ = 0;
    int error_ = 0;
};

std::string clock_text(int64_t seconds) {
    // Minutes are not carried into hours: 3,725 seconds give 62:05. The added zero keeps the
    // seconds at two digits.
    return std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") + std::to_string(seconds % 60);
}

// The progress line on standard error, at most ten times a second: the
// current input and, with several, all of them.
class Progress {
public:
    Progress(bool enabled, std::size_t inputs, int64_t total_bytes)
        : enabled_(enabled), inputs_(inputs), total_bytes_(total_bytes), start_(Clock::now()) {}

    void start_input(std::size_t index, const std::string& name, int64_t size) {
        index_ = index;
        name_ = name;
        size_ = size;
        input_start_ = Clock::now();
        // Counting the interval from the start of the input means that one finished within a tenth
        // of a second shows no progress line at all.
        last_ = input_start_;
        pass_ = 1;
    }

    // A further run over the current input.
    void start_pass(int pass) {
        pass_ = pass;
        // The byte count of update() starts from zero again in a new pass, so the clock must
        // restart with it or the rate would come out too low.
        input_start_ = Clock::now();
    }

    void update(uint64_t done, uint64_t pictures) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < kProgressInterval) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - input_start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
        std::string line = "\rquorvex: ";
        if (inputs_ > 1) line += std::to_string(index_ + 1) + "/" + std::to_string(inputs_) + " " + name_ + ": ";
        if (pass_ > 1) line += "pass " + std::to_string(pass_) + ", ";
        if (size_ > 0) line += percent(done, size_) + ", ";
        line += format_mb(static_cast<double>(done)) + " MB, " + format_mb(rate) + " MB/s, " + std::to_string(pictures) + " pictures";
        if (inputs_ > 1) {
            if (total_bytes_ > 0) {
                // Bytes of finished inputs plus those of the current one. In a further pass done
                // starts over, so this share falls back to where the current input began.
                const uint64_t all = done_before_ + done;
                const double all_seconds = std::chrono::duration<double>(now - start_).count();
                const double all_rate = all_seconds > 0 ? static_cast<double>(all) / all_seconds : 0.0;
                line += "; all: " + percent(all, total_bytes_) + left(all, total_bytes_, all_rate);
            }
        } else if (size_ > 0) {
            line += left(done, size_, rate);
        }
        // Erases what is left of a longer earlier line, since the new text is written over the old
        // one from the first column.
        line += "\033[K";
        std::fputs(line.c_str(), stderr);
        g_exit.progress_shown = true;
    }

    // Takes the bytes of one pass, not the sum over passes, so that an input read several times
    // still counts once against the total size.
    void end_input(uint64_t done) { done_before_ += done; }

private:
    static std::string format_mb(double bytes) {
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "%.1f", bytes / 1e6);
        return text.data();
    }
    static std::string percent(uint64_t done, int64_t total) {
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "%3.0f%%", 100.0 * static_cast<double>(done) / static_cast<double>(total));
        return text.data();
    }
    static std::string left(uint64_t done, int64_t total, double rate) {
        // Without a rate there is nothing to divide by. The second test covers an input that has
        // grown past its recorded size, where the unsigned subtraction below would wrap around to
        // a huge number.
        if (rate <= 0 || static_cast<uint64_t>(total) <= done) return {};
        // The added half rounds to the nearest second: 60 MB left at 8 MB/s is 7.5 seconds and
        // shows as 0:08.
        return ", " + clock_text(static_cast<int64_t>(static_cast<double>(static_cast<uint64_t>(total) - done) / rate + 0.5)) +
               " left";
    }

    bool enabled_;
    std::size_t inputs_;
    int64_t total_bytes_;  // -1 when a size is unknown
    Clock::time_point start_;
    std::size_t index_ = 0;
    std::string name_;
    int64_t size_ = -1;
    uint64_t done_before_ = 0;
    int pass_ = 1;
    Clock::time_point input_start_;
    Clock::time_point last_;
};

// An input opened and probed.
struct OpenInput {
    // Stays -1 until opened. The clean-up code closes descriptors above STDIN_FILENO, which leaves
    // out both an input that was not opened and standard input.
    int fd = -1;
    struct stat st {};
    std::size_t probed = 0;  // bytes in the read buffer
    // Set when the probe reached the end of the input: the read buffer then holds all of it and
    // the reading loops are skipped.
    bool at_end = false;
    bool container = false;  // goes to the container layer
};

// Containers that libavformat reads and writes again; the container layer
// says what it finds in them (and refuses those without MPEG-1/2 video).
bool container_layer_takes(InputFormat format) {
#if QUORVEX_HAVE_CONTAINERS
    switch (format) {
        case InputFormat::program_stream:
        case InputFormat::transport_stream:
        case InputFormat::matroska:
        case InputFormat::mp4:
        case InputFormat::avi:
        case InputFormat::mxf:
            return true;
        default:
            return false;
    }
#else
    (void)format;
    return false;
#endif
}

// Runs one command line. preflight() settles the output names and the ratio, then run() takes the
// inputs in order through thin() or describe() and hands each report to emit(). The buffers, the
// thinner and the progress line are shared by all inputs, so inputs cannot be handled in parallel
// on one object.
class Command {
public:
    explicit Command(CliOptions options) : options_(std::move(options)) {}

    int run();

private:
    // Checks that concern the whole command line; a status and a message
    // when it cannot run.
    std::pair<int, std::string> preflight();
    InputReport thin(std::size_t index);
#if QUORVEX_HAVE_CONTAINERS
    // The rest of thin() for a container, its output opened.
    InputReport thin_container(std::size_t index, InputReport report, OpenInput& in, int out_fd, bool temporary,
                               Clock::time_point start);
#endif
    InputReport describe(std::size_t index);
    // Opens and probes an input; false with the report's error set.
    bool open_and_probe(InputReport& report, OpenInput& in);
    // Checks that the output may be written; false with the report's error
    // set. `direct`: a device or FIFO, written in place.
    bool check_output(InputReport& report, const OpenInput& in, bool& direct);
    // Opens the output (a temporary file unless `direct`); -1 with the
    // report's error set.
    int open_output(InputReport& report, bool direct);
    bool finish_output(InputReport& report, int fd, const OpenInput& in);
    void emit(const InputReport& report);
    bool write_stdout(const std::string& text);

    CliOptions options_;
    // Runs parallel to options_.inputs: the same index gives an input and its output. The entries
    // are empty with --info.
    std::vector<std::string> outputs_;
    std::vector<struct stat> input_files_;  // the named inputs that exist
    // Becomes -1 as soon as one input cannot be sized by name, such as standard input, and stays
    // there. Progress then leaves out the overall share and --size is refused.
    int64_t total_bytes_ = 0;
    // Holds the probed start of an input first and is then reused for its reads, so the probed
    // bytes must be consumed before the next read overwrites them.
    std::unique_ptr<uint8_t[]> read_buffer_;
    std::unique_ptr<uint8_t[]> write_buffer_;
    // Made once and used again for later inputs; it stays null with --info.
    std::unique_ptr<StreamThinner> thinner_;
    std::unique_ptr<Progress> progress_;
    std::FILE* stats_ = nullptr;  // --stats
    bool stats_csv_ = false;
};

std::pair<int, std::string> Command::preflight() {
    const std::vector<std::string>& inputs = options_.inputs;
    for (const std::string& input : inputs) outputs_.push_back(options_.info ? std::string() : output_path(options_, input));

    // The former `quorvex INPUT OUTPUT`: a second operand that does not exist
    // is most likely meant as the output.
    struct stat st {};
    // lstat is used so that a dangling symbolic link counts as existing. errno is tested right
    // after it, before the stat of the first operand can change it. That last test keeps the hint
    // to cases where the first operand really is an input.
    if (inputs.size() == 2 && options_.output.empty() && options_.output_dir.empty() && !options_.to_stdout && !options_.info &&
        inputs[1] != "-" && ::lstat(inputs[1].c_str(), &st) != 0 && errno == ENOENT &&
        (inputs[0] == "-" || ::stat(inputs[0].c_str(), &st) == 0)) {
        return {kExitUsage, inputs[1] + ": " + os_error(ENOENT) + "; every FILE is an input (to name the output file, use -o " +
                                shell_quote(inputs[1]) + ")"};
    }
    // The former `quorvex INPUT -`, which wrote standard output.
    if (inputs.size() == 2 && inputs[1] == "-" && inputs[0] != "-" && options_.output.empty() && options_.output_dir.empty() &&
        !options_.to_stdout && !options_.info) {
        return {kExitUsage, "'-' after " + inputs[0] + " would read standard input as a second input (to write " + inputs[0] +
                                "'s output to standard output, use -c)"};
    }
    const bool reads_stdin = std::find(inputs.begin(), inputs.end(), "-") != inputs.end();
    if (reads_stdin && ::isatty(STDIN_FILENO) && !options_.force) {
        return {kExitUsage, "refusing to read the stream from a terminal (give a FILE, redirect standard input, or use --force)"};
    }
    const bool stream_to_stdout = std::find(outputs_.begin(), outputs_.end(), "-") != outputs_.end();
    if (stream_to_stdout && ::isatty(STDOUT_FILENO) && !options_.force) {
        return {kExitUsage, "refusing to write the stream to a terminal (redirect standard output, name an output with -o, or use --force)"};
    }
    if (!options_.output_dir.empty()) {
        if (::stat(options_.output_dir.c_str(), &st) != 0) {
            return {kExitFailure, "cannot write to " + options_.output_dir + ": " + os_error(errno)};
        }
        if (!S_ISDIR(st.st_mode)) {
            return {kExitFailure, "cannot write to " + options_.output_dir + ": " + os_error(ENOTDIR)};
        }
    }
    // Two inputs must not share an output: the second would replace the first.
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, std::size_t>> targets;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Several inputs may go to standard output one after another, so "-" is not held to be a
        // clash.
        if (outputs_[i].empty() || outputs_[i] == "-") continue;
        std::error_code error;
        // Resolves links and dots in the part of the path that exists, so out/../a.m2v and a.m2v
        // compare equal even before the file is there. If that fails, the path is compared by its
        // text alone.
        fs::path target = fs::weakly_canonical(fs::absolute(outputs_[i], error), error);
        if (error) target = fs::absolute(outputs_[i]).lexically_normal();
        for (const auto& [other, j] : targets) {
            if (other != target) continue;
            return {kExitUsage, inputs[j] == inputs[i] ? inputs[i] + " is given twice"
                                               : inputs[j] + " and " + inputs[i] + " would both be written to " + outputs_[i]};
        }
        targets.emplace_back(std::move(target), i);
    }
    // The statistics file is opened for writing before the first input is read, which empties it.
    // If it were an input, its contents would be gone by then; if it were an output, one would
    // replace the other.
    if (!options_.stats.empty() && options_.stats != "-") {
        std::error_code error;
        fs::path target = fs::weakly_canonical(fs::absolute(options_.stats, error), error);
        if (error) target = fs::absolute(options_.stats).lexically_normal();
        for (const auto& [other, j] : targets) {
            if (other == target) return {kExitUsage, "--stats " + options_.stats + " is the output of " + inputs[j]};
        }
        for (const std::string& input : inputs) {
            if (input == "-") continue;
            fs::path in = fs::weakly_canonical(fs::absolute(input, error), error);
            if (!error && in == target) return {kExitUsage, "--stats " + options_.stats + " is an input"};
        }
    }
    for (const std::string& input : inputs) {
        if (input != "-" && ::stat(input.c_str(), &st) == 0) {
            // check_output() compares each output with this list, so that an early input's output
            // cannot replace a file that is still to be read as a later input.
            input_files_.push_back(st);
            if (S_ISREG(st.st_mode) && total_bytes_ >= 0) total_bytes_ += st.st_size;
        } else {
            total_bytes_ = -1;
        }
    }
    // --size is the ratio that brings all inputs together to that size.
    if (options_.size > 0) {
        // The ratio is worked out against the sum of all sizes, so one input without a fixed size
        // makes the target meaningless.
        if (total_bytes_ < 0 || input_files_.size() != inputs.size() ||
            std::any_of(input_files_.begin(), input_files_.end(), [](const struct stat& f) { return !S_ISREG(f.st_mode); })) {
            return {kExitUsage, "--size needs input files whose size is known (not standard input or a pipe); "
                                "use --ratio"};
        }
        const uint64_t total = static_cast<uint64_t>(total_bytes_);
        if (options_.size > total) {
            return {kExitUsage, "--size " + with_thousands(options_.size) + " bytes is larger than the input" +
                                    (inputs.size() > 1 ? "s' " : "'s ") + with_thousands(total) +
                                    " bytes; a target above 100% cannot be met"};
        }
        // One ratio serves all inputs: 3,000,000 bytes wanted from inputs of 4,000,000 in total
        // give 0.75 for each. From here on the code works with the ratio; options_.size above zero
        // still marks that a size was asked for.
        options_.ratio = static_cast<double>(options_.size) / static_cast<double>(total);
        // The library counts in ten-thousandths: a ratio below one unit is its least.
        options_.ratio = std::max(options_.ratio, 1e-4);
    }
    return {kExitSuccess, {}};
}

int Command::run() {
    // preflight() has to come first, as it fills outputs_ and total_bytes_ and turns --size into
    // the ratio with which the thinner is created below. The status is reused afterwards for the
    // highest one of any input.
    auto [status, message] = preflight();
    if (status != kExitSuccess) {
        print_error(message);
        if (options_.json) write_stdout(json_usage_error(message, status));
        return status;
    }
    const Clock::time_point start = Clock::now();
    // Left uninitialised: most of the probe area is never touched.
    read_buffer_.reset(new uint8_t[kProbeLimit + kReadSize]);
    if (!options_.info) {
        write_buffer_.reset(new uint8_t[kWriteBufferSize]);
        thinner_ = StreamThinner::create(options_.threads, options_.ratio);
        if (thinner_ == nullptr) {
            print_error("cannot create the compressor: out of memory");
            return kExitFailure;
        }
    }
    if (!options_.stats.empty()) {
        stats_ = options_.stats == "-" ? stdout : std::fopen(options_.stats.c_str(), "w");
        if (stats_ == nullptr) {
            print_error("cannot write " + options_.stats + ": " + os_error(errno));
            return kExitFailure;
        }
        const std::string& name = options_.stats;
        // Judged by the last four characters, in lower case only: stats.csv gets the CSV form with
        // its header line, stats.CSV and "-" the other form.
        stats_csv_ = name.size() >= 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
        if (stats_csv_) std::fputs(stats_csv_header().c_str(), stats_);
    }
    // Progress is shown when standard error is a terminal, so the control sequences do not end up
    // in a log file.
    progress_ = std::make_unique<Progress>(!options_.quiet() && ::isatty(STDERR_FILENO), options_.inputs.size(), total_bytes_);

    std::vector<InputReport> reports;
    for (std::size_t i = 0; i < options_.inputs.size(); ++i) {
        // A failed input does not stop those after it. Its status is kept through the maximum
        // below, so a later success cannot hide it.
        reports.push_back(options_.info ? describe(i) : thin(i));
        emit(reports.back());
        status = std::max(status, reports.back().status);
    }
    if (stats_ != nullptr) {
        // ferror reports a write that failed earlier, and fflush brings out what is still
        // buffered, where a full disk may show up for the first time.
        const bool failed = std::ferror(stats_) != 0 || std::fflush(stats_) != 0;
        // Taken before fclose, which may change errno.
        const int error = errno;
        if (stats_ != stdout) std::fclose(stats_);
        if (failed) {
            print_error("cannot write " + options_.stats + ": " + os_error(error));
            status = std::max(status, kExitFailure);
        }
    }
    if (reports.size() > 1 && !options_.info && !options_.json && !options_.quiet()) {
        std::fprintf(stderr, "%s\n",
                     total_line(reports, std::chrono::duration<double>(Clock::now() - start).count()).c_str());
    }
    return status;
}

bool Command::write_stdout(const std::string& text) {
    if (write_all(STDOUT_FILENO, text.data(), text.size())) return true;
    print_error("standard output: " + os_error(errno));
    return false;
}

void Command::emit(const InputReport& report) {
    // The error goes to standard error in JSON mode too; the JSON line comes in addition to it,
    // and for failed inputs as well.
    if (report.status != 0 && report.hint.empty()) print_error(report.error);
    if (report.status != 0 && !report.hint.empty()) {
        print_error(report.error + ", for example with");
        std::fprintf(stderr, "  %s\n", report.hint.c_str());
    }
    if (options_.json) {
        write_stdout(json_line(report, options_.info));
        return;
    }
    if (report.status != 0) return;
    if (options_.info) {
        std::string text = report.name + ": " + format_name(InputFormat::video_elementary) + ", " +
                           with_thousands(report.input_bytes) + " bytes\n";
        for (const std::string& line : fact_lines(*report.facts)) text += line + "\n";
        // The description is what --info was asked for, so it goes to standard output. The summary
        // of a thinned input goes to standard error instead, because standard output may be
        // carrying the stream.
        write_stdout(text);
        return;
    }
    if (options_.quiet()) return;
    std::fprintf(stderr, "%s\n", summary_line(report).c_str());
    for (const std::string& line : report.container_lines) std::fprintf(stderr, "%s\n", line.c_str());
    // Set for an elementary stream when details were asked for, since thin() gathers them with the
    // verbose option alone.
    if (report.facts) {
        for (const std::string& line : fact_lines(*report.facts)) std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// Explains an input that is not an elementary stream.
bool refuse_format(InputReport& report, const ProbeResult& probe, std::size_t probed, bool at_end) {
    const std::string& name = report.name;
    switch (probe.format) {
        case InputFormat::empty:
            return fail(report, kExitFailure, name + ": the input is empty, not an MPEG video elementary stream");
        // The message says how far the search went: the whole input if its end was reached,
        // otherwise the probed part in whole MiB, so that 8,388,608 bytes show as 8.
        case InputFormat::unknown:
            return fail(report, kExitFailure,
                                 name + ": not an MPEG video elementary stream: no sequence header " +
                                     (at_end ? std::string("found")
                                             : "in its first " + std::to_string(probed >> 20) + " MiB"));
        default: break;
    }
    std::string what = std::string("this is ") + format_article(probe.format) + " " + format_name(probe.format);
    if (probe.format == InputFormat::transport_stream) {
        what += " (" + std::to_string(probe.packet_size) + "-byte packets" +
                (probe.offset > 0 ? " from byte " + with_thousands(probe.offset) : std::string()) + ")";
    }
    const bool mpeg_video = probe.codec == VideoCodec::mpeg1 || probe.codec == VideoCodec::mpeg2;
    const bool elementary = probe.format == InputFormat::h264_elementary || probe.format == InputFormat::hevc_elementary;
    // A known codec of another kind ends here without a hint, because extracting such video would
    // still not give a stream that can be taken.
    if (probe.codec != VideoCodec::unknown && !mpeg_video) {
        if (!elementary) what += std::string(" holding ") + codec_name(probe.codec) + " video";
        return fail(report, kExitFailure, name + ": " + what + "; quorvex takes MPEG-2 and MPEG-1 video only");
    }
    if (!mpeg_video) return fail(report, kExitFailure, name + ": " + what + ", not an MPEG video elementary stream");
    what += std::string(" holding ") + codec_name(probe.codec) + " video, not a video elementary stream";
    // Reached for containers only when the container layer was not built.
    if (probe.format != InputFormat::pes) what += ", and container support was not built into this quorvex";
    // movie.vob -> movie.m2v, keeping clear of the input's own name.
    const std::string& input = report.input;
    std::string source = input == "-" ? "in.vob" : input;
    std::string target = "in.m2v";
    if (input != "-") {
        const std::size_t slash = input.rfind('/');
        const std::size_t dot = input.rfind('.');
        // The dot must come after the last slash and not directly behind it. In clips.d/movie the
        // dot belongs to the folder, so nothing is cut and the target is clips.d/movie.m2v.
        const std::string stem =
            dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? input.substr(0, dot) : input;
        // An input already called movie.m2v gets movie.video.m2v, or the suggested command would
        // write over the file it reads.
        target = stem + ".m2v" == input ? stem + ".video.m2v" : stem + ".m2v";
    } else if (probe.format == InputFormat::transport_stream) {
        source = "in.ts";
    }
    return fail(report, kExitFailure, name + ": " + what + "; extract its video first",
                         "ffmpeg -i " + shell_quote(source) + " -map 0:v:0 -c copy -f mpeg2video " + shell_quote(target));
}

bool Command::open_and_probe(InputReport& report, OpenInput& in) {
    const bool read_stdin = report.input == "-";
    in.fd = read_stdin ? STDIN_FILENO : ::open(report.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return fail(report, kExitFailure, "cannot open " + report.name + ": " + os_error(errno));
    // Taken from the open descriptor, replacing what thin() found by path, so that the size, mode
    // and times used later belong to the file that is actually read.
    if (::fstat(in.fd, &in.st) != 0) return fail(report, kExitFailure, "cannot read " + report.name + ": " + os_error(errno));
    if (S_ISDIR(in.st.st_mode)) return fail(report, kExitFailure, report.name + ": " + os_error(EISDIR));

    // Read until the probe can judge: at least its minimum, and further
    // while no sequence header has come.
    ProbeResult probe;
    for (;;) {
        // Appends behind what is already there. The bytes stay in the buffer for the caller, which
        // has to process them first: a pipe cannot be rewound to read them again.
        const ssize_t n = read_some(in.fd, read_buffer_.get() + in.probed, kReadSize);
        if (n < 0) return fail(report, kExitFailure, "cannot read " + report.name + ": " + os_error(errno));
        in.at_end = n == 0;
        in.probed += static_cast<std::size_t>(n);
        // A pipe may deliver little at a time, so short reads are gathered up to the minimum
        // before the probe is asked. At the end of the input it must judge with what there is.
        if (!in.at_end && in.probed < kProbeMinimum) continue;
        probe = probe_input(read_buffer_.get(), in.probed, in.at_end);
        // Goes on reading while the format is unknown and no sequence header was seen, and stops
        // at kProbeLimit so that an unsuitable input is not read to its end.
        if (probe.format != InputFormat::unknown || probe.sequence_header || in.at_end || in.probed >= kProbeLimit) break;
    }
    report.probe = probe;
    if (container_layer_takes(probe.format)) {
        in.container = true;
        return true;
    }
    if (probe.format != InputFormat::video_elementary) return refuse_format(report, probe, in.probed, in.at_end);
    return true;
}

bool Command::check_output(InputReport& report, const OpenInput& in, bool& direct) {
    const std::string& output = report.output;
    direct = true;
    if (output == "-") {
        struct stat out_stat {};
        // Catches standard output redirected into the input file itself, where the output would
        // write over data still to be read.
        if (::fstat(STDOUT_FILENO, &out_stat) == 0 && S_ISREG(out_stat.st_mode) && same_file(in.st, out_stat)) {
            return fail(report, kExitUsage, "standard output is the input file " + report.name + "; refusing to overwrite it");
        }
        return true;
    }
    struct stat link_stat {};
    // lstat sees a dangling symbolic link as existing, so it is not taken for a free name and
    // falls through to the test for --force at the end.
    if (::lstat(output.c_str(), &link_stat) != 0) {
        direct = false;
        return errno == ENOENT || fail(report, kExitFailure, "cannot write " + output + ": " + os_error(errno));
    }
    struct stat out_stat {};
    const bool target_exists = ::stat(output.c_str(), &out_stat) == 0;
    if (target_exists && same_file(in.st, out_stat)) {
        return fail(report, kExitUsage,
                    output + " is the input file" + (output == report.input ? std::string() : " " + report.name) +
                        "; refusing to overwrite it");
    }
    // This holds even with --force: overwriting is permitted, but not of a file that this same
    // command reads.
    if (target_exists && std::any_of(input_files_.begin(), input_files_.end(),
                                     [&](const struct stat& other) { return same_file(other, out_stat); })) {
        return fail(report, kExitUsage, output + " is one of the inputs; refusing to overwrite it");
    }
    if (target_exists && S_ISDIR(out_stat.st_mode)) return fail(report, kExitFailure, output + ": " + os_error(EISDIR));
    direct = target_exists && !S_ISREG(out_stat.st_mode);  // a device or a FIFO: written to, never replaced
    return direct || options_.force || fail(report, kExitUsage, output + " exists; use -f (--force) to overwrite it");
}

int Command::open_output(InputReport& report, bool direct) {
    const std::string& output = report.output;
    if (output == "-") return STDOUT_FILENO;
    if (direct) {
        // Opened without O_CREAT, because check_output() has found the device or FIFO in place.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail(report, kExitFailure, "cannot write " + output + ": " + os_error(errno));
        return fd;
    }
    const std::size_t slash = output.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : output.substr(0, slash + 1);
    const std::string base = output.substr(slash == std::string::npos ? 0 : slash + 1);
    // The temporary file lies in the output's own folder because rename works within one file
    // system only. out/movie.m2v is written as out/.movie.m2v.XXXXXX. Cutting the base to 200
    // bytes keeps the longer name, at most 208 bytes, within the usual limit of 255.
    const std::string temp = folder + "." + base.substr(0, 200) + ".XXXXXX";
    // The path must leave one byte of the array for its terminating zero.
    if (temp.size() >= g_exit.temp_path.size()) {
        fail(report, kExitFailure, "cannot write " + output + ": " + os_error(ENAMETOOLONG));
        return -1;
    }
    // temp_active must be 0 here, as the handler would otherwise read a path that is being
    // overwritten. mkostemp then replaces the X characters in this same array, so it ends up
    // holding the real name.
    std::memcpy(g_exit.temp_path.data(), temp.c_str(), temp.size() + 1);
    const int fd = ::mkostemp(g_exit.temp_path.data(), O_CLOEXEC);  // mode 0600 until the end
    if (fd < 0) {
        fail(report, kExitFailure, "cannot write " + output + ": " + os_error(errno));
        return -1;
    }
    // Raised after the file was created, so the handler cannot unlink a name that was not made
    // here.
    g_exit.temp_active = 1;
    return fd;
}

// Gives a finished temporary file the input's permission bits and times
// (the umask's default for standard input), puts it on disk and renames it
// into place.
bool Command::finish_output(InputReport& report, int fd, const OpenInput& in) {
    const bool named = report.input != "-";
    mode_t mode = 0;
    if (named) {
        // Keeps the read, write and execute bits and drops set-user-ID, set-group-ID and sticky.
        mode = in.st.st_mode & 0777;
    } else {
        // The mask can be read only by setting it, so it is set to 0 for a moment and put back. A
        // mask of 022 gives the mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // Failing to set them leaves the private 0600 of the temporary file.
    ::fchmod(fd, mode);
    if (named) {
        // Set after the last write, since writing would move the modification time again.
        const struct timespec times[2] = {in.st.st_atim, in.st.st_mtim};
        ::futimens(fd, times);
    }
    // The data must be on disk before the rename, or a crash could leave an empty or partial file
    // under the final name. EINVAL and EROFS mean that the file cannot be synchronised at all,
    // which is not a failed write. After this function the descriptor is closed on success and on
    // failure alike, so callers must not close it again.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        const int error = errno;
        ::close(fd);
        return fail(report, kExitFailure, "cannot write " + report.output + ": " + os_error(error));
    }
    if (::close(fd) != 0) return fail(report, kExitFailure, "cannot write " + report.output + ": " + os_error(errno));
    if (::rename(g_exit.temp_path.data(), report.output.c_str()) != 0) {
        return fail(report, kExitFailure, "cannot write " + report.output + ": " + os_error(errno));
    }
    // Lowered after the rename has succeeded. If it fails, the flag is still up and the caller's
    // remove_temp_file() deletes the file.
    g_exit.temp_active = 0;
    return true;
}

InputReport Command::thin(std::size_t index) {
    const Clock::time_point start = Clock::now();
    InputReport report;
    report.input = options_.inputs[index];
    report.name = report.input == "-" ? "standard input" : report.input;
    report.output = outputs_[index];

    OpenInput in;
    const auto close_input = [&] {
        if (in.fd > STDIN_FILENO) ::close(in.fd);
    };
    // The common way out on failure: it deletes the current and the kept temporary file, so no
    // partial output stays behind, and returns the report that fail() has filled.
    const auto failed = [&] {
        remove_temp_file();
        close_input();
        return report;
    };
    // Checks on the output come first, so that a refusal reads nothing.
    if (report.input == "-") {
        in.fd = STDIN_FILENO;
        if (::fstat(in.fd, &in.st) != 0) {
            fail(report, kExitFailure, "cannot read standard input: " + os_error(errno));
            return failed();
        }
    } else if (::stat(report.input.c_str(), &in.st) != 0) {
        fail(report, kExitFailure, "cannot open " + report.name + ": " + os_error(errno));
        return failed();
    }
    bool direct = false;
    // The order matters: check_output() needs the file data gathered above, and its refusal skips
    // opening and probing the input.
    if (!check_output(report, in, direct) || !open_and_probe(report, in)) return failed();
    if (in.container && options_.size > 0) {
        fail(report, kExitFailure,
             report.name + ": --size takes elementary streams and DVD-Video folders (a container's other streams are "
                           "copied whole, so its size cannot be chosen); use --ratio, which applies to its video; "
                           "no output written");
        return failed();
    }
    const int out_fd = open_output(report, direct);
    if (out_fd < 0) return failed();
    const bool temporary = !direct;
#if QUORVEX_HAVE_CONTAINERS
    // From here thin_container() owns both descriptors and closes them itself.
    if (in.container) return thin_container(index, std::move(report), in, out_fd, temporary, start);
#endif

    StreamThinner& thinner = *thinner_;
    const bool to_stdout = out_fd == STDOUT_FILENO;
    // A named file written to a file of its own can be read and written
    // again: a run of the mode that misses its target is made again at a
    // corrected ratio, and the best run is kept. A pipe or standard output
    // has one pass.
    const bool may_repass = options_.ratio > 0 && temporary && report.input != "-" && S_ISREG(in.st.st_mode);
    // Numbers the pictures in the statistics lines, starting from 0 in each pass.
    uint64_t stats_pictures = 0;
    std::string pass_stats;  // with re-passes, the --stats lines of the run under way
    std::string kept_stats;  // and of the run kept
    // The callback refers to local variables of this call, so every input must install its own
    // before the thinner runs again.
    thinner.on_picture(stats_ == nullptr ? std::function<void(const PictureStat&)>() : [&](const PictureStat& stat) {
        const std::string line = stats_line(stats_csv_, report.name, stats_pictures++, stat);
        // Held back until the run is known to be the best one; written straight out, the lines of
        // discarded runs would end up in the file too.
        if (may_repass) {
            pass_stats += line;
        } else {
            std::fputs(line.c_str(), stats_);
        }
    });
    std::optional<StreamInfo> info;
    if (options_.verbose()) info.emplace();
    const int64_t input_size = S_ISREG(in.st.st_mode) ? static_cast<int64_t>(in.st.st_size) : -1;
    progress_->start_input(index, report.name, input_size);

    // One run over the input into `fd`: false with the report's error set
    // and `fd` closed (standard output excepted).
    uint64_t read_bytes = 0;
    int pass = 1;
    const auto run_pass = [&](int fd) {
        OutputSink sink(fd, write_buffer_.get());
        StreamThinner::Status status = StreamThinner::Status::ok;
        read_bytes = 0;
        const auto feed = [&](const uint8_t* data, std::size_t size) {
            // Further passes read the same bytes, so feeding them again would count the stream
            // twice.
            if (info && pass == 1) info->feed(data, size);
            status = thinner.process(data, size, sink);
            read_bytes += size;
            progress_->update(read_bytes, thinner.counts().pictures_in);
        };
        bool read_failed = false;
        // The probed bytes are no longer available from the descriptor and must go in first, or
        // the stream would lose its beginning.
        if (in.probed > 0) feed(read_buffer_.get(), in.probed);
        while (!in.at_end && status == StreamThinner::Status::ok) {
            const ssize_t n = read_some(in.fd, read_buffer_.get(), kReadSize);
            if (n < 0) {
                read_failed = true;
                fail(report, kExitFailure, "cannot read " + report.name + ": " + os_error(errno));
                break;
            }
            if (n == 0) break;
            feed(read_buffer_.get(), static_cast<std::size_t>(n));
        }
        // finish() may still produce output, so it comes before the last flush, and it is left out
        // if reading or processing failed.
        if (!read_failed && status == StreamThinner::Status::ok) status = thinner.finish(sink);
        const bool flushed = status == StreamThinner::Status::ok && !read_failed && sink.flush();
        // On success the descriptor stays open, because finish_output() or the keeping of the run
        // still needs it.
        if (!flushed && fd != STDOUT_FILENO) ::close(fd);
        if (read_failed) return false;
        // Tested before the write error: a rejected stream is not flushed either, and would
        // otherwise be reported as a failed write.
        if (status == StreamThinner::Status::rejected) {
            return fail(report, kExitFailure,
                        report.name + ": " + thinner.rejection() +
                            (fd == STDOUT_FILENO ? "; the stream on standard output is incomplete" : "; no output written"));
        }
        if (!flushed) {
            return fail(report, kExitFailure,
                        "cannot write " + (fd == STDOUT_FILENO ? std::string("standard output") : report.output) + ": " +
                            os_error(sink.error()));
        }
        return true;
    };

    RatioSearch search(options_.ratio, options_.size > 0);
    double ratio = options_.ratio;
    int fd = out_fd;
    int kept_fd = -1;
    ThinningCounts counts;
    std::string drop_reason;
    // run_pass() has closed the file of a failed run already, so the kept run's descriptor is the
    // one left to close here.
    const auto give_up = [&] {
        if (kept_fd >= 0) ::close(kept_fd);
        progress_->end_input(read_bytes);
        clear_progress();
        return failed();
    };
    for (;; ++pass) {
        if (pass > 1) {
            progress_->start_pass(pass);
            if (::lseek(in.fd, 0, SEEK_SET) != 0) {
                fail(report, kExitFailure, "cannot read " + report.name + " again: " + os_error(errno));
                return give_up();
            }
            // The buffer now holds the last read of the previous pass and not the start of the
            // input, so the new pass takes everything from the descriptor.
            in.probed = 0;
            in.at_end = false;
            if ((fd = open_output(report, false)) < 0) return give_up();
        }
        thinner.set_ratio(ratio);
        thinner.start();
        stats_pictures = 0;
        pass_stats.clear();
        if (!run_pass(fd)) return give_up();
        if (!may_repass) break;
        const ThinningCounts c = thinner.counts();
        // The share really reached: 3,100,000 bytes out of 4,000,000 give 0.775, which the search
        // weighs against its target. An empty count gives 0 and avoids the division.
        const double got = c.input_bytes > 0 ? static_cast<double>(c.output_bytes) / static_cast<double>(c.input_bytes) : 0;
        // When record() accepts a run, it takes the place of the one kept before, whose descriptor
        // is closed and whose file is unlinked. Otherwise the new run is thrown away. Either way
        // one kept file at most is left when the next pass starts.
        if (search.record(ratio, got)) {
            if (kept_fd >= 0) ::close(kept_fd);
            kept_fd = fd;
            keep_temp_file();
            // Copied now, because the next run starts the thinner's counts again and the run kept
            // need not be the last one.
            counts = c;
            drop_reason = thinner.drop_reason();
            kept_stats.swap(pass_stats);
        } else {
            ::close(fd);
            remove_current_temp_file();
        }
        const std::optional<double> next = search.next();
        if (!next) break;
        ratio = *next;
    }
    progress_->end_input(read_bytes);
    clear_progress();
    close_input();
    if (may_repass) {
        // Puts the kept path back as the current one for finish_output(). This relies on record()
        // having accepted at least one run, so that kept_fd is a valid descriptor.
        restore_kept_file();
        fd = kept_fd;
        if (stats_ != nullptr) std::fputs(kept_stats.c_str(), stats_);
    } else {
        counts = thinner.counts();
        drop_reason = thinner.drop_reason();
    }
    if (temporary) {
        if (!finish_output(report, fd, in)) return failed();
    } else if (!to_stdout && ::close(fd) != 0) {
        fail(report, kExitFailure, "cannot write " + report.output + ": " + os_error(errno));
        return failed();
    }
    report.counts = counts;
    report.drop_reason = drop_reason;
    report.target_ratio = options_.ratio;
    report.target_is_size = options_.size > 0;
    report.passes = may_repass ? search.runs() : 1;
    report.ratio_used = may_repass ? search.best_ratio() : options_.ratio;
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (info) report.facts = info->description();
    return report;
}

#if QUORVEX_HAVE_CONTAINERS
InputReport Command::thin_container(std::size_t index, InputReport report, OpenInput& in, int out_fd, bool temporary,
                                    Clock::time_point start) {
    const bool to_stdout = out_fd == STDOUT_FILENO;
    container::CommandRun run;
    run.input_fd = in.fd;
    // The container layer gets the descriptor positioned behind the probed bytes, so they are
    // passed along as a copy.
    run.already_read.assign(read_buffer_.get(), read_buffer_.get() + in.probed);
    run.output_fd = out_fd;
    run.ratio = options_.ratio;
    run.threads = options_.threads;
    progress_->start_input(index, report.name, S_ISREG(in.st.st_mode) ? static_cast<int64_t>(in.st.st_size) : -1);
    run.progress = [&](uint64_t bytes, uint64_t pictures) { progress_->update(bytes, pictures); };
    const container::Result result = container::run_container(run);
    const container::Report& r = result.report;
    progress_->end_input(r.input_bytes);
    clear_progress();
    if (in.fd > STDIN_FILENO) ::close(in.fd);
    if (result.outcome != container::Outcome::ok) {
        if (!to_stdout) ::close(out_fd);
        remove_temp_file();
        std::string message = report.name + ": " + result.error;
        // A refusal comes with nothing written, even to standard output. Other failures may have
        // sent part of the stream there, and unlike a temporary file that cannot be taken back.
        if (result.outcome == container::Outcome::refused || !to_stdout) {
            message += "; no output written";
        } else {
            message += "; the stream on standard output is incomplete";
        }
        fail(report, kExitFailure, message);
        return report;
    }
    if (temporary) {
        if (!finish_output(report, out_fd, in)) {
            // finish_output() leaves its temporary file in place when it fails, so it is removed
            // here.
            remove_temp_file();
            return report;
        }
    } else if (!to_stdout && ::close(out_fd) != 0) {
        fail(report, kExitFailure, "cannot write " + report.output + ": " + os_error(errno));
        return report;
    }
    const container::PictureTotals pictures = container::picture_totals(r);
    report.counts.input_bytes = r.input_bytes;
    report.counts.output_bytes = r.output_bytes;
    report.counts.pictures_in = pictures.in;
    report.counts.pictures_out = pictures.out;
    report.counts.pictures_ended = static_cast<int64_t>(pictures.in);
    report.drop_reason = container::drop_reason(r);
    report.container_lines = container::detail_lines(r);
    report.container_json = container::detail_json(r);
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}
#endif

InputReport Command::describe(std::size_t index) {
    InputReport report;
    report.input = options_.inputs[index];
    report.name = report.input == "-" ? "standard input" : report.input;
    OpenInput in;
    StreamInfo info;
    if (open_and_probe(report, in) && in.container) {
        fail(report, kExitFailure,
             report.name + ": this is " + format_article(report.probe->format) + " " + format_name(report.probe->format) +
                 "; --info describes video elementary streams only");
    } else if (report.status == 0) {
        // Entered when the input was opened and accepted as an elementary stream. After a failed
        // probe the status is set, and the code goes straight on to closing the input. The probed
        // bytes are counted and fed first, then the rest.
        info.feed(read_buffer_.get(), in.probed);
        report.input_bytes = in.probed;
        while (!in.at_end) {
            const ssize_t n = read_some(in.fd, read_buffer_.get(), kReadSize);
            if (n < 0) {
                fail(report, kExitFailure, "cannot read " + report.name + ": " + os_error(errno));
                break;
            }
            if (n == 0) break;
            info.feed(read_buffer_.get(), static_cast<std::size_t>(n));
            report.input_bytes += static_cast<uint64_t>(n);
        }
        // After a read error the facts stay unset, so a description of half a stream is not
        // presented as that of the whole.
        if (report.status == 0) report.facts = info.description();
    }
    if (in.fd > STDIN_FILENO) ::close(in.fd);
    return report;
}

}  // namespace
}  // namespace quorvex::cli

int main(int argc, char** argv) {
    using namespace quorvex::cli;
    const CommandLine command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (command_line.action) {
        // The flush is checked so that text lost on a full disk or a closed pipe gives a failing
        // exit status.
        case Action::help: std::fputs(help_text().c_str(), stdout); return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
        case Action::version: std::fputs(version_text().c_str(), stdout); return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
        case Action::usage_error:
            print_error(command_line.error);
            std::fputs("Try 'quorvex --help' for more information.\n", stderr);
            if (command_line.json) std::fputs(json_usage_error(command_line.error, kExitUsage).c_str(), stdout);
            return kExitUsage;
        case Action::run: break;
    }
    // A bare command on a terminal would sit waiting for typed input. An explicit "-" counts as
    // given and is judged in preflight() instead.
    if (!command_line.options.inputs_given && ::isatty(STDIN_FILENO) && !command_line.options.force) {
        print_error("missing FILE operand (standard input is a terminal)");
        std::fputs("Try 'quorvex --help' for more information.\n", stderr);
        if (command_line.json) std::fputs(json_usage_error("missing FILE operand", kExitUsage).c_str(), stdout);
        return kExitUsage;
    }
#if QUORVEX_HAVE_DVD
    // A folder (a DVD-Video VIDEO_TS or one holding it) goes to the disc layer.
    if (const CliOptions& o = command_line.options; o.inputs.size() == 1 && quorvex::dvd::is_disc_folder(o.inputs[0])) {
        if (o.to_stdout || o.info) {
            print_error(o.inputs[0] + " is a folder: -c and --info take files");
            return kExitUsage;
        }
        quorvex::dvd::DiscCommand disc;
        disc.input = o.inputs[0];
        // For a folder, -o and the output directory option mean the same thing; -o wins if both
        // are set.
        disc.output_dir = !o.output.empty() ? o.output : o.output_dir;
        disc.force = o.force;
        disc.quiet = o.quiet();
        disc.json = o.json;
        disc.keep_menus = o.keep_menus;
        disc.threads = o.threads;
        disc.ratio = o.ratio;
        disc.size = o.size;
        return quorvex::dvd::run_disc(disc);
    }
#endif
    // Installed after the folder branch has returned, since the handler looks at nothing but the
    // temporary files that Command records in g_exit.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal_number, on_signal);
    return Command(command_line.options).run();
}
