// quorvex_scaling: throughput of the streaming interface from memory for
// each thread count, with the speed-up over one thread and the peak memory
// above the program's baseline (each count in a process of its own).
//
//   quorvex_scaling [--passes N] [--piece BYTES] [--io OUT] [--end-pictures] STREAM [THREADS...]
//
// THREADS default to 1 2 4 8 and 0 (a worker per core). Every count's output
// must hash like one thread's; a difference fails the run. From memory by
// default; with --io each pass reads STREAM with read() in pieces and writes
// the output to OUT with write() in 1 MiB blocks, as a command does. With
// --end-pictures the input is cut at every picture's end instead, each piece
// followed by quorvex_end_picture, as a container muxer feeds it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/quorvex_stream.h"

#include "bench_files.h"

namespace {

struct Figures {
    double seconds = 0;  // median pass
    uint64_t hash = 0;
    uint64_t output_bytes = 0;
    long peak_kib = 0;
};

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Io {
    const char* input_path = nullptr;  // read each pass from here when set
    int out_fd = -1;                   // and write the output here
    const std::vector<std::size_t>* cuts = nullptr;  // picture ends, each followed by quorvex_end_picture
};

// Offsets of the start codes that end a picture: the first one after a
// slice that is not a slice's.
std::vector<std::size_t> picture_ends(const std::vector<uint8_t>& s) {
    std::vector<std::size_t> ends;
    bool in_slices = false;
    for (std::size_t p = 0; p + 3 < s.size(); ++p) {
        if (s[p] != 0 || s[p + 1] != 0 || s[p + 2] != 1) continue;
        const bool slice = s[p + 3] >= 0x01 && s[p + 3] <= 0xAF;
        if (in_slices && !slice) ends.push_back(p);
        in_slices = slice;
    }
    return ends;
}

// One pass: the input in pieces, each call given the whole output buffer, as
// a program that writes its output in large blocks does. Returns the FNV-1a
// hash of the output, or 0 on an error.
uint64_t run_pass(quorvex_stream* s, const std::vector<uint8_t>& input, std::size_t piece, std::vector<uint8_t>& out,
                  bool hash, uint64_t* produced, const Io& io) {
    uint64_t h = 0xcbf29ce484222325u;
    *produced = 0;
    bool failed = false;
    auto consume = [&](const quorvex_out_buffer& o) {
        *produced += o.pos;
        if (hash) {
            for (std::size_t i = 0; i < o.pos; ++i) h = (h ^ out[i]) * 0x100000001b3u;
        }
        if (io.out_fd >= 0 && o.pos > 0 && write(io.out_fd, out.data(), o.pos) != static_cast<ssize_t>(o.pos)) {
            failed = true;
        }
    };
    if (io.cuts != nullptr) {
        std::size_t from = 0;
        for (std::size_t k = 0; k <= io.cuts->size(); ++k) {
            const std::size_t to = k < io.cuts->size() ? (*io.cuts)[k] : input.size();
            quorvex_in_buffer in{input.data() + from, to - from, 0};
            const quorvex_directive d = k < io.cuts->size() ? quorvex_end_picture : quorvex_end;
            size_t left;
            do {
                quorvex_out_buffer o{out.data(), out.size(), 0};
                left = quorvex_process(s, &o, &in, d);
                if (quorvex_is_error(left)) return 0;
                consume(o);
            } while (left > 0 || in.pos < in.size);
            from = to;
        }
        return h;
    }
    const int in_fd = io.input_path != nullptr ? open(io.input_path, O_RDONLY) : -1;
    std::vector<uint8_t> block(io.input_path != nullptr ? piece : 0);
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const uint8_t* from = input.data() + at;
        std::size_t n = std::min(piece, input.size() - at);
        if (in_fd >= 0) {
            const ssize_t got = read(in_fd, block.data(), n);
            if (got != static_cast<ssize_t>(n)) failed = true;
            from = block.data();
        }
        quorvex_in_buffer in{from, n, 0};
        size_t left;
        do {
            quorvex_out_buffer o{out.data(), out.size(), 0};
            left = quorvex_process(s, &o, &in, quorvex_continue);
            if (quorvex_is_error(left)) return 0;
            consume(o);
        } while (left > 0 || in.pos < in.size);
    }
    quorvex_in_buffer none{nullptr, 0, 0};
    size_t left;
    do {
        quorvex_out_buffer o{out.data(), out.size(), 0};
        left = quorvex_process(s, &o, &none, quorvex_end);
        if (quorvex_is_error(left)) return 0;
        consume(o);
    } while (left > 0);
    quorvex_event ev;
    while (quorvex_next_event(s, &ev) == 1) {
    }
    if (in_fd >= 0) close(in_fd);
    return failed ? 0 : h;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool measure(const std::vector<uint8_t>& input, int64_t threads, int passes, std::size_t piece, const Io& io,
             Figures& f) {
    std::vector<uint8_t> out(1 << 20, 0);
    const long baseline = max_rss_kib();
    quorvex_stream* s = quorvex_create();
    if (s == nullptr || quorvex_is_error(quorvex_set(s, quorvex_p_threads, threads))) return false;
    Io warm_up;
    warm_up.cuts = io.cuts;
    f.hash = run_pass(s, input, piece, out, true, &f.output_bytes, warm_up);  // warm-up and hash
    std::vector<double> seconds;
    for (int i = 0; i < passes; ++i) {
        uint64_t produced = 0;
        const auto start = std::chrono::steady_clock::now();
        if (io.out_fd >= 0 && lseek(io.out_fd, 0, SEEK_SET) == 0) (void)!ftruncate(io.out_fd, 0);  // a file, not a device
        if (run_pass(s, input, piece, out, false, &produced, io) == 0) return false;
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (produced != f.output_bytes) return false;
    }
    quorvex_free(s);
    f.peak_kib = max_rss_kib() - baseline;
    f.seconds = median(seconds);
    return f.hash != 0;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 3;
    std::size_t piece = 1 << 20;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<int64_t> counts;
    const char* path = nullptr;
    const char* io_out = nullptr;
    bool end_pictures = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--passes" && i + 1 < args.size()) {
            passes = std::max(1, std::atoi(args[++i].c_str()));
        } else if (args[i] == "--piece" && i + 1 < args.size()) {
            piece = static_cast<std::size_t>(std::max(1L, std::atol(args[++i].c_str())));
        } else if (args[i] == "--io" && i + 1 < args.size()) {
            io_out = argv[i + 2];
            ++i;
        } else if (args[i] == "--end-pictures") {
            end_pictures = true;
        } else if (path == nullptr) {
            path = argv[i + 1];
        } else {
            counts.push_back(std::atoll(args[i].c_str()));
        }
    }
    if (path == nullptr) {
        std::fputs("usage: quorvex_scaling [--passes N] [--piece BYTES] [--io OUT] [--end-pictures] STREAM [THREADS...]\n",
                   stderr);
        return 2;
    }
    if (counts.empty()) counts = {1, 2, 4, 8, 0};
    std::vector<uint8_t> input;
    if (!quorvex::bench::read_whole_file(path, input) || input.empty()) {
        std::fprintf(stderr, "quorvex_scaling: cannot read %s\n", path);
        return 1;
    }
    const std::vector<std::size_t> cuts = end_pictures ? picture_ends(input) : std::vector<std::size_t>{};
    std::printf("%-8s %8s %10s %9s %11s %10s  %s\n", "threads", "workers", "input_MB/s", "speed-up", "efficiency",
                "peak_KiB", "output_fnv1a");
    double one = 0;
    uint64_t one_hash = 0;
    int status = 0;
    for (const int64_t t : counts) {
        // A child per count: its peak memory is its own.
        int fds[2];
        if (pipe(fds) != 0) return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            Figures f;
            Io io;
            if (end_pictures) io.cuts = &cuts;
            if (io_out != nullptr) {
                io.input_path = path;
                io.out_fd = open(io_out, O_WRONLY | O_CREAT, 0644);
            }
            const bool ok = (io_out == nullptr || io.out_fd >= 0) && measure(input, t, passes, piece, io, f);
            const ssize_t w = write(fds[1], &f, sizeof f);
            _exit(ok && w == static_cast<ssize_t>(sizeof f) ? 0 : 1);
        }
        close(fds[1]);
        Figures f;
        const ssize_t r = read(fds[0], &f, sizeof f);
        close(fds[0]);
        int ws = 0;
        waitpid(pid, &ws, 0);
        if (r != static_cast<ssize_t>(sizeof f) || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            std::fprintf(stderr, "quorvex_scaling: %lld threads failed\n", static_cast<long long>(t));
            status = 1;
            continue;
        }
        const double mbs = static_cast<double>(input.size()) / 1e6 / f.seconds;
        if (t == 1) {
            one = mbs;
            one_hash = f.hash;
        }
        const unsigned workers = t == 0 ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<unsigned>(t);
        const double speedup = one > 0 ? mbs / one : 0;
        std::printf("%-8lld %8u %10.1f %8.2fx %10.0f%% %10ld  %016llx\n", static_cast<long long>(t),
                    t == 1 ? 0 : workers, mbs, speedup, t == 1 ? 100.0 : 100 * speedup / workers, f.peak_kib,
                    static_cast<unsigned long long>(f.hash));
        std::fflush(stdout);
        if (one_hash != 0 && f.hash != one_hash) {
            std::fprintf(stderr, "quorvex_scaling: %lld threads gave other output\n", static_cast<long long>(t));
            status = 1;
        }
    }
    return status;
}
