// quorvex_bench: whole-stream throughput of the library from memory, one
// thread, through the public interface, with peak memory and an output hash.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvex/quorvex.h"

#include "bench_files.h"

namespace {

struct Options {
    double min_time = 2.0;            // seconds of timed passes at least
    int passes = -1;                  // exact number of timed passes (-1: until stable)
    std::size_t run_size = 64 * 1024; // bytes per Process call
    bool fork_per_stream = true;
    std::string output_dir;           // where to write each stream's output, if set
};

struct PassResult {
    uint64_t output_bytes = 0;
    int64_t pictures = 0;
    uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a of the output (warm-up pass only)
};

void usage() {
    std::fputs(
        "usage: quorvex_bench [--min-time SECONDS] [--passes N] [--run-size BYTES] [--no-fork]\n"
        "                     [--write-output DIR] STREAM...\n"
        "Runs each stream through the library from memory until the median pass time is\n"
        "stable and prints one line per stream. --passes N runs exactly N timed passes\n"
        "(0: the warm-up pass only, e.g. under callgrind with --toggle-collect='*run_pass*').\n",
        stderr);
}

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

// One whole stream through the compressor, in runs of run_size bytes as a
// host feeds it. With `hash` the output is hashed and, with `sink`, written.
[[gnu::noinline]] PassResult run_pass(quorvex::Compressor& q, const std::vector<uint8_t>& input,
                                      std::size_t run_size, uint8_t* output, bool hash, std::FILE* sink) {
    PassResult result;
    auto take = [&] {
        int32_t produced = 0;
        q.TakeOutput(output, &produced);
        if (produced <= 0) return;
        result.output_bytes += static_cast<uint64_t>(produced);
        if (hash) {
            for (int32_t i = 0; i < produced; ++i) result.hash = (result.hash ^ output[i]) * 0x100000001b3u;
        }
        if (sink != nullptr) std::fwrite(output, 1, static_cast<std::size_t>(produced), sink);
    };
    q.Reset();
    for (std::size_t offset = 0; offset < input.size(); offset += run_size) {
        const std::size_t n = std::min(run_size, input.size() - offset);
        result.pictures += q.Process(input.data() + offset, static_cast<int32_t>(n));
        take();
    }
    q.Flush();
    take();
    return result;
}

// Picture start codes in the input: the pictures of the stream, counted
// apart from the library, whose Process calls do not report a picture that
// only Flush completes.
int64_t count_pictures(const std::vector<uint8_t>& input) {
    int64_t n = 0;
    for (std::size_t i = 0; i + 3 < input.size(); ++i) {
        if (input[i] == 0 && input[i + 1] == 0 && input[i + 2] == 1 && input[i + 3] == 0) ++n;
    }
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_header() {
    std::printf("%-24s %9s %9s %7s %11s %9s %6s %7s  %s\n", "stream", "input_MB", "MB/s", "out/in", "pictures/s",
                "peak_KiB", "passes", "spread", "output_fnv1a");
    std::fflush(stdout);
}

// Benchmarks one stream; returns the process exit status.
int bench_stream(const char* path, const Options& opt) {
    std::vector<uint8_t> input;
    if (!quorvex::bench::read_whole_file(path, input) || input.empty()) {
        std::fprintf(stderr, "quorvex_bench: cannot read %s\n", path);
        return 1;
    }
    std::vector<uint8_t> output(quorvex::kOutputCapacity, 0);
    // The baseline holds the input and the host's output buffer, both touched.
    const long baseline_kib = max_rss_kib();

    quorvex::Compressor* q = CreateQuorvex();
    if (q == nullptr) {
        std::fputs("quorvex_bench: CreateQuorvex failed\n", stderr);
        return 1;
    }
    std::string name = path;
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);

    std::FILE* sink = nullptr;
    if (!opt.output_dir.empty()) {
        const std::string out_path = opt.output_dir + "/" + name + ".out";
        sink = std::fopen(out_path.c_str(), "wb");
        if (sink == nullptr) {
            std::perror(out_path.c_str());
            q->Release();
            return 1;
        }
    }
    // Warm-up pass: caches, page faults of the library's storage, the hash.
    const PassResult first = run_pass(*q, input, opt.run_size, output.data(), true, sink);
    if (sink != nullptr && std::fclose(sink) != 0) {
        std::fprintf(stderr, "quorvex_bench: cannot write the output of %s\n", name.c_str());
        q->Release();
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<double> seconds;
    double total = 0;
    for (;;) {
        if (opt.passes >= 0) {
            if (static_cast<int>(seconds.size()) >= opt.passes) break;
        } else if (seconds.size() >= 5 && total >= opt.min_time) {
            // Stable when the median of all passes is within 1% of the median
            // of the first half; give up waiting at five times the minimum.
            const std::vector<double> half(seconds.begin(), seconds.begin() + seconds.size() / 2);
            const double all = median(seconds);
            if (std::abs(all - median(half)) <= 0.01 * all || total >= 5 * opt.min_time) break;
        }
        const auto start = Clock::now();
        const PassResult r = run_pass(*q, input, opt.run_size, output.data(), false, nullptr);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (r.output_bytes != first.output_bytes || r.pictures != first.pictures) {
            std::fprintf(stderr, "quorvex_bench: %s: a later pass gave different output\n", name.c_str());
            q->Release();
            return 1;
        }
        seconds.push_back(s);
        total += s;
    }
    q->Release();
    const long peak_kib = max_rss_kib() - baseline_kib;

    const double in_mb = static_cast<double>(input.size()) / 1e6;
    const int64_t pictures = count_pictures(input);
    const double ratio = static_cast<double>(first.output_bytes) / static_cast<double>(input.size());
    if (seconds.empty()) {
        std::printf("%-24s %9.3f %9s %7.4f %11s %9ld %6d %7s  %016llx\n", name.c_str(), in_mb, "-", ratio, "-",
                    peak_kib, 0, "-", static_cast<unsigned long long>(first.hash));
    } else {
        const double med = median(seconds);
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        const double spread = (sorted[sorted.size() * 3 / 4] - sorted[sorted.size() / 4]) / med;
        std::printf("%-24s %9.3f %9.2f %7.4f %11.1f %9ld %6zu %6.1f%%  %016llx\n", name.c_str(), in_mb,
                    in_mb / med, ratio, static_cast<double>(pictures) / med, peak_kib, seconds.size(),
                    100 * spread, static_cast<unsigned long long>(first.hash));
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::vector<const char*> streams;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--min-time" && has_value) {
            opt.min_time = std::atof(argv[++i]);
        } else if (a == "--passes" && has_value) {
            opt.passes = std::atoi(argv[++i]);
        } else if (a == "--run-size" && has_value) {
            const long n = std::atol(argv[++i]);
            if (n <= 0 || n > 64 * 1024) {
                std::fputs("quorvex_bench: --run-size must be 1..65536\n", stderr);
                return 2;
            }
            opt.run_size = static_cast<std::size_t>(n);
        } else if (a == "--write-output" && has_value) {
            opt.output_dir = argv[++i];
        } else if (a == "--no-fork") {
            opt.fork_per_stream = false;
        } else if (a.rfind("--", 0) == 0) {
            usage();
            return 2;
        } else {
            streams.push_back(argv[i]);
        }
    }
    if (streams.empty()) {
        usage();
        return 2;
    }
    print_header();
    int status = 0;
    for (const char* path : streams) {
        if (!opt.fork_per_stream) {
            status |= bench_stream(path, opt);
            continue;
        }
        // A child per stream starts its peak-memory count afresh.
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) {
            const int rc = bench_stream(path, opt);
            std::fflush(nullptr);
            _exit(rc);
        }
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) < 0 || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) status = 1;
    }
    return status;
}
