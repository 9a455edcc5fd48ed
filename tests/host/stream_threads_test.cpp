// The streaming interface with worker threads: for every thread count the
// output bytes and the events equal those of the calling thread alone, under
// random cutting of input and output, with pictures ended early, across an
// error, a reset with work in flight and a thread count changed mid-stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "quorvex/quorvex_stream.h"
#include "support/stream_runner.h"

namespace quorvex::test {
namespace {

struct StreamDeleter {
    void operator()(quorvex_stream* s) const { quorvex_free(s); }
};
using Stream = std::unique_ptr<quorvex_stream, StreamDeleter>;

Stream with_threads(int64_t threads) {
    Stream s(quorvex_create());
    EXPECT_NE(s, nullptr);
    if (s) {
        EXPECT_EQ(quorvex_set(s.get(), quorvex_p_threads, threads), 0u);
    }
    return s;
}

struct Result {
    Bytes output;
    std::vector<quorvex_event_ex> events;
    size_t error = 0;  // the error code that ended the run, 0 for none
};

// Feeds input in random pieces (1..max_piece) with random output buffers
// (1..max_out); after a piece, with probability end_picture_percent,
// quorvex_end_picture; at the end quorvex_end. `between` runs after each piece.
struct Driving {
    std::size_t max_piece;
    std::size_t max_out;
    int end_picture_percent;
    uint32_t seed;
};

template <class Between>
Result drive(quorvex_stream* s, const Bytes& input, const Driving& d, Between&& between) {
    // The pieces and picture cuts come from one generator, the output sizes
    // from another: with workers the number of calls differs.
    std::mt19937 rng(d.seed);
    std::mt19937 out_rng(d.seed + 1000);
    std::vector<uint8_t> buf(d.max_out);
    Result r;
    // Calls until the directive's work is done; false on an error.
    auto until_done = [&](quorvex_in_buffer& in, quorvex_directive dir) {
        for (;;) {
            quorvex_out_buffer out{buf.data(), 1 + out_rng() % d.max_out, 0};
            const size_t left = quorvex_process(s, &out, &in, dir);
            r.output.insert(r.output.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(out.pos));
            quorvex_event_ex ev;
            while (quorvex_next_event_ex(s, &ev, sizeof ev) == 1) r.events.push_back(ev);
            if (quorvex_is_error(left)) {
                r.error = left;
                return false;
            }
            if (left == 0 && in.pos == in.size) return true;
        }
    };
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % d.max_piece, input.size() - at);
        quorvex_in_buffer in{input.data() + at, n, 0};
        if (!until_done(in, quorvex_continue)) return r;
        at += n;
        between(at);
        if (static_cast<int>(rng() % 100) < d.end_picture_percent) {
            quorvex_in_buffer none{nullptr, 0, 0};
            if (!until_done(none, quorvex_end_picture)) return r;
        }
    }
    quorvex_in_buffer none{nullptr, 0, 0};
    until_done(none, quorvex_end);
    return r;
}

Result drive(quorvex_stream* s, const Bytes& input, const Driving& d) {
    return drive(s, input, d, [](std::size_t) {});
}

void expect_same(const Result& want, const Result& got, const std::string& what) {
    EXPECT_EQ(got.output, want.output) << what;
    EXPECT_EQ(got.error, want.error) << what;
    ASSERT_EQ(got.events.size(), want.events.size()) << what;
    for (std::size_t i = 0; i < want.events.size(); ++i) {
        const quorvex_event& a = want.events[i].event;
        const quorvex_event& b = got.events[i].event;
        EXPECT_EQ(std::tie(a.kind, a.kept, a.drop_reason, a.coding_type, a.temporal_reference, a.picture_structure,
                           a.input_bytes, a.output_bytes, a.chroma_format),
                  std::tie(b.kind, b.kept, b.drop_reason, b.coding_type, b.temporal_reference, b.picture_structure,
                           b.input_bytes, b.output_bytes, b.chroma_format))
            << what << ", event " << i;
        const quorvex_event_ex& x = want.events[i];
        const quorvex_event_ex& y = got.events[i];
        EXPECT_EQ(std::tie(x.quantiser_in_sum, x.quantiser_in_count, x.quantiser_out_sum, x.quantiser_out_count),
                  std::tie(y.quantiser_in_sum, y.quantiser_in_count, y.quantiser_out_sum, y.quantiser_out_count))
            << what << ", quantisers of event " << i;
    }
}

// Picture events with quantisers written, so that comparing them means something.
std::size_t pictures_with_quantisers(const Result& r) {
    std::size_t n = 0;
    for (const quorvex_event_ex& e : r.events) n += e.quantiser_out_count > 0 ? 1 : 0;
    return n;
}

std::vector<std::string> valid_fixtures() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data_path("expected"))) {
        names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A DVD-like stream of about 1 MB, made once per run with ffmpeg: several
// batches of the worker pool. Empty when ffmpeg is missing.
const Bytes& dvd_stream() {
    static const Bytes stream = [] {
        if (!have_program("ffmpeg")) return Bytes{};
        const std::string path = temp_path("threads_dvd.m2v");
        int status = 0;
        run_command("ffmpeg -nostdin -v error -f lavfi -i "
                    "\"mandelbrot=s=720x576:r=50:end_scale=0.05,tinterlace=mode=interleave_top,setfield=tff\" "
                    "-frames:v 24 -c:v mpeg2video -flags +ildct+ilme -top 1 -bf 2 -g 12 -alternate_scan 1 "
                    "-intra_vlc 1 -b:v 8M -maxrate 9.8M -bufsize 1835008 -f mpeg2video -y " +
                        path,
                    &status);
        return status == 0 ? read_file(path) : Bytes{};
    }();
    return stream;
}

// The fixtures one after another, twice, then the 4:2:2 stream whose
// rejection ends the run: picture size changes, open GOPs, field pictures,
// MPEG-1, and about 1.7 MB, several batches of the pool.
Bytes long_stream_with_error() {
    Bytes all;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& name : valid_fixtures()) all = concat(all, read_file(data_path(name)));
    }
    return concat(all, read_file(data_path("reject_422.m2v")));
}

TEST(StreamThreads, EveryThreadCountGivesTheSameBytesAndEvents) {
    std::vector<std::pair<std::string, Bytes>> streams;
    for (const std::string& name : valid_fixtures()) streams.emplace_back(name, read_file(data_path(name)));
    streams.emplace_back("fixtures twice, then 4:2:2", long_stream_with_error());
    if (!dvd_stream().empty()) streams.emplace_back("DVD-like", dvd_stream());
    const Driving drivings[] = {{1u << 30, 1u << 24, 0, 1}, {70000, 20000, 0, 2}, {3000, 700, 5, 3}};
    for (const auto& [name, input] : streams) {
        for (const Driving& d : drivings) {
            Stream one = with_threads(1);
            const Result want = drive(one.get(), input, d);
            EXPECT_GT(pictures_with_quantisers(want), 0u) << name;
            for (const int64_t threads : {2, 3, 8, 0}) {
                Stream s = with_threads(threads);
                expect_same(want, drive(s.get(), input, d),
                            name + ", " + std::to_string(threads) + " threads, seed " + std::to_string(d.seed));
            }
        }
    }
    // The runs above were compared with the calling thread's; that one is
    // the object's output (equal to the expected files) without picture cuts.
    for (const std::string& name : valid_fixtures()) {
        Stream s = with_threads(8);
        EXPECT_EQ(drive(s.get(), read_file(data_path(name)), {5000, 3000, 0, 9}).output,
                  read_file(data_path("expected/" + name + ".out")))
            << name;
    }
}

// The rate-distortion mode steers each picture by the output of those
// before it; neither the thread count (also changed mid-stream) nor the
// cutting of input and output may change what it writes.
TEST(StreamThreads, TheRateDistortionModeIsTheSameForEveryThreadCountAndCutting) {
    std::vector<std::pair<std::string, Bytes>> streams;
    streams.emplace_back("fixtures twice, then 4:2:2", long_stream_with_error());
    if (!dvd_stream().empty()) streams.emplace_back("DVD-like", dvd_stream());
    const auto rd_stream = [](int64_t threads) {
        Stream s = with_threads(threads);
        if (s) {
            EXPECT_EQ(quorvex_set(s.get(), quorvex_p_ratio, 7000), 0u);
        }
        return s;
    };
    for (const auto& [name, input] : streams) {
        Stream one = rd_stream(1);
        const Result want = drive(one.get(), input, {1u << 30, 1u << 24, 0, 1});
        EXPECT_GT(pictures_with_quantisers(want), want.events.size() / 2) << name;
        // It is the mode and not the fixed rules that ran.
        Stream fixed = with_threads(1);
        const Result fixed_rules = drive(fixed.get(), input, {1u << 30, 1u << 24, 0, 1});
        EXPECT_NE(want.output, fixed_rules.output) << name;
        EXPECT_GT(want.output.size(), fixed_rules.output.size()) << name;
        for (const Driving& d : {Driving{70000, 20000, 0, 2}, Driving{3000, 700, 0, 3}}) {
            for (const int64_t threads : {1, 2, 8, 0}) {
                Stream s = rd_stream(threads);
                expect_same(want, drive(s.get(), input, d),
                            name + ", " + std::to_string(threads) + " threads, seed " + std::to_string(d.seed));
            }
        }
        // Pictures ended early are a different stream, but the same one for every thread count.
        const Driving cut{3000, 700, 5, 4};
        Stream cut_one = rd_stream(1);
        const Result cut_want = drive(cut_one.get(), input, cut);
        Stream cut_eight = rd_stream(8);
        expect_same(cut_want, drive(cut_eight.get(), input, cut), name + ", pictures ended early, 8 threads");
        Stream s = rd_stream(1);
        const int64_t counts[] = {3, 1, 8, 0, 2};
        std::size_t next = 0;
        const std::size_t size = input.size();
        const Result changed = drive(s.get(), input, {20000, 5000, 0, 6}, [&](std::size_t at) {
            if (at * 5 / size > next && next < std::size(counts)) {
                EXPECT_EQ(quorvex_set(s.get(), quorvex_p_threads, counts[next]), 0u);
                ++next;
            }
        });
        expect_same(want, changed, name + ", thread counts 1, 3, 1, 8, 0, 2");
    }
}

TEST(StreamThreads, TheErrorComesAfterAllOutputBeforeIt) {
    const Bytes input = long_stream_with_error();
    Stream one = with_threads(1);
    const Result want = drive(one.get(), input, {65536, 65536, 0, 4});
    ASSERT_EQ(quorvex_get_error(want.error), quorvex_error_unsupported_chroma_format);
    Stream s = with_threads(4);
    const Result got = drive(s.get(), input, {65536, 65536, 0, 4});
    expect_same(want, got, "4 threads");
    // The error stays until a reset; afterwards the instance works again, still on its workers.
    std::vector<uint8_t> buf(1024);
    quorvex_out_buffer out{buf.data(), buf.size(), 0};
    quorvex_in_buffer none{nullptr, 0, 0};
    EXPECT_EQ(quorvex_process(s.get(), &out, &none, quorvex_end), got.error);
    EXPECT_EQ(quorvex_reset(s.get()), 0u);
    const std::string good = "m2_cif_dc9_ibp.m2v";
    EXPECT_EQ(drive(s.get(), read_file(data_path(good)), {4000, 4000, 0, 5}).output,
              read_file(data_path("expected/" + good + ".out")));
}

TEST(StreamThreads, ThreadCountChangedMidStreamKeepsTheOutput) {
    const Bytes input = long_stream_with_error();
    const Driving d{20000, 5000, 2, 6};
    Stream one = with_threads(1);
    const Result want = drive(one.get(), input, d);
    Stream s = with_threads(1);
    const int64_t counts[] = {3, 1, 8, 0, 2};
    std::size_t next = 0;
    const Result got = drive(s.get(), input, d, [&](std::size_t at) {
        if (at * 5 / input.size() > next && next < std::size(counts)) {
            EXPECT_EQ(quorvex_set(s.get(), quorvex_p_threads, counts[next]), 0u);
            ++next;
        }
    });
    EXPECT_GE(next, 4u);
    expect_same(want, got, "thread counts 1, 3, 1, 8, 0, 2");
}

TEST(StreamThreads, ResetAndFreeWithWorkInFlight) {
    const Bytes input = long_stream_with_error();
    const std::string good = "tiny_m2enc_cif_field.m2v";
    const Bytes expected = read_file(data_path("expected/" + good + ".out"));
    for (const std::size_t stop : {std::size_t{1000}, input.size() / 3, input.size() / 2}) {
        Stream s = with_threads(3);
        std::vector<uint8_t> buf(100);
        quorvex_out_buffer out{buf.data(), buf.size(), 0};
        quorvex_in_buffer in{input.data(), stop, 0};
        while (in.pos < in.size) {
            out.pos = 0;
            ASSERT_FALSE(quorvex_is_error(quorvex_process(s.get(), &out, &in, quorvex_continue)));
        }
        EXPECT_EQ(quorvex_reset(s.get()), 0u);
        EXPECT_EQ(drive(s.get(), read_file(data_path(good)), {6000, 900, 0, 7}).output, expected) << stop;
        in = {input.data(), stop, 0};
        while (in.pos < in.size) {
            out.pos = 0;
            ASSERT_FALSE(quorvex_is_error(quorvex_process(s.get(), &out, &in, quorvex_continue)));
        }
        // Freed here, with batches still in flight.
    }
}

TEST(StreamThreads, TheDvdStreamWrittenByWorkersDecodes) {
    if (dvd_stream().empty() || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    Stream s = with_threads(0);
    const Bytes out = drive(s.get(), dvd_stream(), {65536, 1 << 20, 0, 8}).output;
    ASSERT_LT(out.size(), dvd_stream().size());
    const std::string path = temp_path("threads_dvd.small.m2v");
    write_file(path, out);
    EXPECT_EQ(ffmpeg_messages(path), "");
    EXPECT_EQ(ffprobe_frame_count(path), 24);
}

}  // namespace
}  // namespace quorvex::test
