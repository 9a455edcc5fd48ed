// The streaming interface as a program uses it: outputs equal to the
// seven-slot object's under any cutting of input and output, two instances
// at once on two threads, pictures cut at their own ends, events, errors
// and parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quorvex/quorvex_stream.h"
#include "support/stream_runner.h"

namespace quorvex::test {
namespace {

bool is_slice_code(uint8_t code) { return code >= 0x01 && code <= 0xAF; }
constexpr uint8_t kSequenceEndCode = 0xB7;

Bytes expected_output(const std::string& name) { return read_file(data_path("expected/" + name + ".out")); }

// The fixtures that have expected outputs.
std::vector<std::string> fixtures() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_path("expected"))) {
        names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct StreamDeleter {
    void operator()(quorvex_stream* s) const { quorvex_free(s); }
};
using Stream = std::unique_ptr<quorvex_stream, StreamDeleter>;

Stream make_stream() {
    Stream s(quorvex_create());
    EXPECT_NE(s, nullptr);
    return s;
}

// Sizes of the input pieces and output buffers: fixed, or drawn from rng.
struct Cutting {
    std::size_t in_max;
    std::size_t out_max;
    bool random;
};

// Feeds input through s in pieces with quorvex_continue, then quorvex_end,
// each call given an output buffer of its own size; returns the output.
// Fails the test on an error result.
Bytes run_api(quorvex_stream* s, const Bytes& input, const Cutting& cut, uint32_t seed) {
    std::mt19937 rng(seed);
    auto size = [&](std::size_t max) { return cut.random ? 1 + rng() % max : max; };
    Bytes out;
    std::vector<uint8_t> buf(cut.out_max);
    auto call = [&](quorvex_in_buffer& in, quorvex_directive d) {
        quorvex_out_buffer o{buf.data(), size(cut.out_max), 0};
        const size_t r = quorvex_process(s, &o, &in, d);
        EXPECT_FALSE(quorvex_is_error(r)) << quorvex_error_name(r);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
        return quorvex_is_error(r) ? 0 : r;
    };
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t n = std::min(size(cut.in_max), input.size() - at);
        quorvex_in_buffer in{input.data() + at, n, 0};
        while (call(in, quorvex_continue) > 0 || in.pos < in.size) {
        }
        at += n;
    }
    quorvex_in_buffer none{nullptr, 0, 0};
    while (call(none, quorvex_end) > 0) {
    }
    return out;
}

TEST(StreamApi, EqualsTheExpectedOutputUnderAnyCutting) {
    const Cutting cuttings[] = {
        {1u << 30, 1u << 24, false},  // the whole stream at once, room for everything
        {65536, 4096, false},
        {1, 1, false},                // one byte in, one byte out
        {7000, 333, true},
        {300000, 70000, true},
    };
    for (const std::string& name : fixtures()) {
        const Bytes input = read_file(data_path(name));
        const Bytes expected = expected_output(name);
        Stream s = make_stream();
        uint32_t seed = 1;
        for (const Cutting& cut : cuttings) {
            // One instance for every cutting: after quorvex_end each run starts a new stream.
            EXPECT_EQ(run_api(s.get(), input, cut, seed++), expected)
                << name << ", input pieces up to " << cut.in_max << ", output buffers up to " << cut.out_max;
        }
    }
}

TEST(StreamApi, TwoInstancesOnTwoThreadsGiveTheExpectedOutputs) {
    const std::vector<std::string> names = fixtures();
    ASSERT_GE(names.size(), 2u);
    // Each thread runs every fixture, in opposite orders, in small random
    // pieces, so that the two instances are at work at the same time.
    auto worker = [&](bool reversed, uint32_t seed, std::vector<std::string>* failures) {
        Stream s(quorvex_create());
        if (!s) {
            failures->push_back("quorvex_create failed");
            return;
        }
        std::vector<std::string> order = names;
        if (reversed) std::reverse(order.begin(), order.end());
        for (int round = 0; round < 3; ++round) {
            for (const std::string& name : order) {
                const Bytes got = run_api(s.get(), read_file(data_path(name)), {3000, 1500, true}, seed++);
                if (got != expected_output(name)) failures->push_back(name);
            }
        }
    };
    std::vector<std::string> first_failures;
    std::vector<std::string> second_failures;
    std::thread first(worker, false, 11u, &first_failures);
    std::thread second(worker, true, 23u, &second_failures);
    first.join();
    second.join();
    EXPECT_TRUE(first_failures.empty()) << "first thread: " << first_failures.size() << " wrong, e.g. "
                                        << (first_failures.empty() ? "" : first_failures.front());
    EXPECT_TRUE(second_failures.empty()) << "second thread: " << second_failures.size() << " wrong, e.g. "
                                         << (second_failures.empty() ? "" : second_failures.front());
}

TEST(StreamApi, InstancesInterleavedByteByByteStayIndependent) {
    const std::string a_name = "m2_qcif_closedgop.m2v";
    const std::string b_name = "tiny_m2enc_cif_field.m2v";
    const Bytes a = read_file(data_path(a_name));
    const Bytes b = read_file(data_path(b_name));
    Stream sa = make_stream();
    Stream sb = make_stream();
    Bytes out_a;
    Bytes out_b;
    uint8_t buf[64];
    auto step = [&](quorvex_stream* s, const Bytes& in, std::size_t at, Bytes& out, quorvex_directive d) {
        quorvex_in_buffer piece{in.data() + at, at < in.size() ? 1u : 0u, 0};
        size_t r;
        do {
            quorvex_out_buffer o{buf, sizeof buf, 0};
            r = quorvex_process(s, &o, &piece, d);
            ASSERT_FALSE(quorvex_is_error(r));
            out.insert(out.end(), buf, buf + o.pos);
        } while (r > 0);
    };
    for (std::size_t at = 0; at < std::max(a.size(), b.size()); ++at) {
        if (at < a.size()) step(sa.get(), a, at, out_a, quorvex_continue);
        if (at < b.size()) step(sb.get(), b, at, out_b, quorvex_continue);
    }
    step(sa.get(), a, a.size(), out_a, quorvex_end);
    step(sb.get(), b, b.size(), out_b, quorvex_end);
    EXPECT_EQ(out_a, expected_output(a_name));
    EXPECT_EQ(out_b, expected_output(b_name));
}

// Offsets of the start codes that end a picture: the first non-slice start
// code after a slice.
std::vector<std::size_t> picture_ends(const Bytes& s) {
    std::vector<std::size_t> ends;
    bool in_slices = false;
    for (std::size_t p = 0; p + 3 < s.size(); ++p) {
        if (s[p] != 0 || s[p + 1] != 0 || s[p + 2] != 1) continue;
        const bool slice = is_slice_code(s[p + 3]);
        if (in_slices && !slice) ends.push_back(p);
        in_slices = slice;
    }
    return ends;
}

// Runs input through one instance, cut at each offset in cuts, with
// quorvex_end_picture after each piece before the last and `last` after it.
// pieces_out receives the output of each piece.
Bytes run_cut(const Bytes& input, const std::vector<std::size_t>& cuts, quorvex_directive last,
              std::vector<Bytes>* pieces_out = nullptr) {
    Stream s = make_stream();
    Bytes out;
    std::vector<uint8_t> buf(4096);
    std::size_t from = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t to = k < cuts.size() ? cuts[k] : input.size();
        const quorvex_directive d = k < cuts.size() ? quorvex_end_picture : last;
        quorvex_in_buffer in{input.data() + from, to - from, 0};
        Bytes piece;
        size_t r;
        do {
            quorvex_out_buffer o{buf.data(), buf.size(), 0};
            r = quorvex_process(s.get(), &o, &in, d);
            EXPECT_FALSE(quorvex_is_error(r)) << quorvex_error_name(r);
            if (quorvex_is_error(r)) return out;
            piece.insert(piece.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
        } while (r > 0);
        EXPECT_EQ(in.pos, in.size);
        out.insert(out.end(), piece.begin(), piece.end());
        if (pieces_out != nullptr) pieces_out->push_back(piece);
        from = to;
    }
    return out;
}

bool ends_with_sequence_end(const Bytes& s) {
    return s.size() >= 4 && s[s.size() - 4] == 0 && s[s.size() - 3] == 0 && s[s.size() - 2] == 1 &&
           s.back() == kSequenceEndCode;
}

// Whether an output that stops at p of the expected output stops at a
// picture's end: right before a start code that is not a slice's, or right
// after its prefix when that went out with the chunk before (a picture
// whose header is kept and whose slices are dropped).
bool at_picture_end(const Bytes& expected, std::size_t p) {
    auto prefix_at = [&](std::size_t at) {
        return at + 3 <= expected.size() && expected[at] == 0 && expected[at + 1] == 0 && expected[at + 2] == 1;
    };
    if (prefix_at(p) && p + 3 < expected.size()) return !is_slice_code(expected[p + 3]);
    return p >= 3 && p < expected.size() && prefix_at(p - 3) && !is_slice_code(expected[p]);
}

// Cut at every picture's end with quorvex_end_picture, each call's output
// is exactly that picture's share of the stream's output: the output so far
// is a prefix of the expected output that stops at a picture's end, and
// together the pieces are the expected output.
TEST(StreamApi, EndPictureDeliversEachPictureWhole) {
    int streams = 0;
    for (const std::string& name : fixtures()) {
        const Bytes input = read_file(data_path(name));
        if (!ends_with_sequence_end(input)) continue;
        ++streams;
        const Bytes expected = expected_output(name);
        const std::vector<std::size_t> cuts = picture_ends(input);
        ASSERT_FALSE(cuts.empty()) << name;
        std::vector<Bytes> pieces;
        EXPECT_EQ(run_cut(input, cuts, quorvex_end, &pieces), expected) << name;
        std::size_t so_far = 0;
        for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
            so_far += pieces[k].size();
            EXPECT_TRUE(at_picture_end(expected, so_far))
                << name << ": the output of piece " << k << " does not end at a picture's end";
        }
    }
    EXPECT_GE(streams, 3) << "too few fixtures end with a sequence end code";
}

// At the end of a stream without a sequence end code, quorvex_end copies
// the last slice unchanged, while quorvex_end_picture thins it: the output
// is the expected output of the stream with the code, less that code.
TEST(StreamApi, EndPictureThinsTheLastSlice) {
    int streams = 0;
    int smaller = 0;
    for (const std::string& name : fixtures()) {
        const Bytes full = read_file(data_path(name));
        if (!ends_with_sequence_end(full)) continue;
        ++streams;
        const Bytes input(full.begin(), full.end() - 4);
        const Bytes expected = expected_output(name);
        const Bytes thinned = run_cut(input, {input.size()}, quorvex_end);
        EXPECT_EQ(thinned, Bytes(expected.begin(), expected.end() - 4)) << name;
        const Bytes flushed = run_cut(input, {}, quorvex_end);
        // D pictures keep every coefficient, so their slices may come out as they were.
        EXPECT_LE(thinned.size(), flushed.size()) << name;
        smaller += thinned.size() < flushed.size() ? 1 : 0;
        if (streams == 1 && have_program("ffmpeg")) {
            const std::string out_path = temp_path(name + ".cut.m2v");
            write_file(out_path, thinned);
            EXPECT_EQ(ffmpeg_messages(out_path), "") << name;
            const std::string expected_path = temp_path(name + ".expected.m2v");
            write_file(expected_path, expected);
            EXPECT_EQ(ffprobe_frame_count(out_path), ffprobe_frame_count(expected_path)) << name;
        }
    }
    EXPECT_GE(streams, 3);
    EXPECT_GE(smaller, streams - 1) << "the last slice was not thinned";
}

// Events taken after a whole run of the stream in `path`.
std::vector<quorvex_event> events_of_file(const std::string& path) {
    Stream s = make_stream();
    const Bytes input = read_file(path);
    std::vector<quorvex_event> events;
    std::vector<uint8_t> buf(1 << 16);
    quorvex_in_buffer in{input.data(), input.size(), 0};
    size_t r;
    do {
        quorvex_out_buffer o{buf.data(), buf.size(), 0};
        r = quorvex_process(s.get(), &o, &in, quorvex_end);
        EXPECT_FALSE(quorvex_is_error(r));
        // Taken between calls, as a program would, so that none is lost.
        quorvex_event ev;
        while (quorvex_next_event(s.get(), &ev)) events.push_back(ev);
    } while (r > 0 && !quorvex_is_error(r));
    return events;
}

// Events taken after a whole run of the fixture `name`.
std::vector<quorvex_event> events_of(const std::string& name) { return events_of_file(data_path(name)); }

int count(const std::vector<quorvex_event>& events, quorvex_event_kind kind) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const quorvex_event& e) { return e.kind == kind; }));
}

// The value byte of the last start code in s, or -1 when there is none.
int last_start_code(const Bytes& s) {
    for (std::size_t at = s.size() >= 4 ? s.size() - 4 : 0; at + 4 <= s.size(); --at) {
        if (s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1) return s[at + 3];
        if (at == 0) break;
    }
    return -1;
}

// One picture event per picture the seven-slot object counts, and one more
// for a stream that ends inside its last picture (the object counts a
// picture only when the next start code ends it); one second field event
// per "Notice!" it prints, and the bytes of the pictures within the
// stream's.
TEST(StreamApi, EventsMatchWhatTheObjectReports) {
    for (const std::string& name : fixtures()) {
        const Bytes input = read_file(data_path(name));
        ::testing::internal::CaptureStdout();
        const RunResult object = run_stream(input);
        const std::string notices = ::testing::internal::GetCapturedStdout();
        int notice_lines = 0;
        for (std::size_t at = notices.find("Notice!\n"); at != std::string::npos; at = notices.find("Notice!\n", at + 1)) {
            ++notice_lines;
        }
        const std::vector<quorvex_event> events = events_of(name);
        const int code = last_start_code(input);
        const int unended = code >= 0 && is_slice_code(static_cast<uint8_t>(code)) && object.pictures > 0 ? 1 : 0;
        EXPECT_EQ(count(events, quorvex_event_picture), object.pictures + unended) << name;
        EXPECT_EQ(count(events, quorvex_event_second_field), notice_lines) << name;
        uint64_t in_bytes = 0;
        uint64_t out_bytes = 0;
        for (const quorvex_event& e : events) {
            if (e.kind != quorvex_event_picture) continue;
            EXPECT_GE(e.coding_type, 1) << name;
            EXPECT_LE(e.coding_type, 4) << name;
            EXPECT_GE(e.picture_structure, 1) << name;
            EXPECT_LE(e.picture_structure, 3) << name;
            EXPECT_GT(e.input_bytes, 0u) << name;
            if (e.kept) {
                EXPECT_EQ(e.drop_reason, quorvex_drop_none) << name;
                EXPECT_GT(e.output_bytes, 0u) << name;
            } else {
                // At most the picture header goes out of a dropped picture.
                EXPECT_NE(e.drop_reason, quorvex_drop_none) << name;
                EXPECT_LT(e.output_bytes, e.input_bytes) << name;
            }
            in_bytes += e.input_bytes;
            out_bytes += e.output_bytes;
        }
        EXPECT_LE(in_bytes, input.size()) << name;
        EXPECT_LE(out_bytes, object.output.size()) << name;
    }
}

// A stream cut before its sequence end code ends inside its last picture:
// quorvex_end completes it, and its event says so, with the bytes it wrote.
TEST(StreamApi, TheLastPictureOfAStreamWithoutEndCodeIsReported) {
    const std::string name = "tiny_m2enc_cif_dualprime_frame.m2v";
    Bytes input = read_file(data_path(name));
    ASSERT_TRUE(ends_with_sequence_end(input));
    const std::vector<quorvex_event> whole = events_of(name);
    input.resize(input.size() - 4);
    const std::string cut = temp_path("cut_before_end_code.m2v");
    write_file(cut, input);
    const std::vector<quorvex_event> events = events_of_file(cut);
    ASSERT_EQ(count(events, quorvex_event_picture), count(whole, quorvex_event_picture));
    const quorvex_event& last = events.back();
    EXPECT_EQ(last.kind, quorvex_event_picture);
    EXPECT_EQ(last.kept, 1);
    EXPECT_EQ(last.temporal_reference, whole.back().temporal_reference);
    // Inside a stream a picture's bytes run through the next start code's prefix.
    EXPECT_EQ(last.input_bytes + 3, whole.back().input_bytes);
    EXPECT_GT(last.output_bytes, 0u);
    EXPECT_LT(last.output_bytes, last.input_bytes);
    uint64_t out_bytes = 0;
    for (const quorvex_event& e : events) out_bytes += e.output_bytes;
    Stream s = make_stream();
    EXPECT_LE(out_bytes, run_api(s.get(), input, {65536, 65536, false}, 1).size());
}

// After quorvex_end the next input starts a new stream on the same
// instance; events the caller has not taken yet stay until it does.
TEST(StreamApi, TheNextStreamKeepsUntakenEvents) {
    const std::string first = "m2_qcif_closedgop.m2v";
    const std::string second = "tiny_m1_qcif_ibbp.m1v";
    const int first_pictures = count(events_of(first), quorvex_event_picture);
    const int second_pictures = count(events_of(second), quorvex_event_picture);
    ASSERT_GT(first_pictures, 0);
    ASSERT_GT(second_pictures, 0);
    Stream s = make_stream();
    EXPECT_EQ(run_api(s.get(), read_file(data_path(first)), {65536, 65536, false}, 1), expected_output(first));
    EXPECT_EQ(run_api(s.get(), read_file(data_path(second)), {65536, 65536, false}, 1), expected_output(second));
    std::vector<quorvex_event> events;
    quorvex_event ev;
    while (quorvex_next_event(s.get(), &ev)) events.push_back(ev);
    EXPECT_EQ(count(events, quorvex_event_picture), first_pictures + second_pictures);
    // A reset discards them.
    EXPECT_EQ(run_api(s.get(), read_file(data_path(first)), {65536, 65536, false}, 1), expected_output(first));
    EXPECT_EQ(quorvex_reset(s.get()), 0u);
    EXPECT_EQ(quorvex_next_event(s.get(), &ev), 0);
}

TEST(StreamApi, PicturesWithoutReferencesAreReportedDropped) {
    // An open GOP at the start: its leading B pictures lack a forward reference.
    const std::vector<quorvex_event> open = events_of("tiny_opengop_start_altscan.m2v");
    ASSERT_GT(count(open, quorvex_event_picture), 0);
    const quorvex_event& first = open.front();
    EXPECT_EQ(first.kind, quorvex_event_picture);
    EXPECT_EQ(first.coding_type, 1);
    EXPECT_EQ(first.kept, 1);
    int dropped_b = 0;
    for (const quorvex_event& e : open) {
        if (e.kind == quorvex_event_picture && !e.kept) {
            EXPECT_EQ(e.coding_type, 3);
            EXPECT_EQ(e.drop_reason, quorvex_drop_missing_reference);
            ++dropped_b;
        }
    }
    EXPECT_GT(dropped_b, 0);
    // The temporal references of the kept pictures are those of the stream.
    for (const quorvex_event& e : events_of("m2_qcif_closedgop.m2v")) {
        EXPECT_EQ(e.kept, 1);
        EXPECT_GE(e.temporal_reference, 0);
        EXPECT_LT(e.temporal_reference, 1024);
    }
}

TEST(StreamApi, A422StreamIsAnErrorNotAnExit) {
    const Bytes input = read_file(data_path("reject_422.m2v"));
    Stream s = make_stream();
    std::vector<uint8_t> buf(1 << 20);
    quorvex_out_buffer out{buf.data(), buf.size(), 0};
    quorvex_in_buffer in{input.data(), input.size(), 0};
    size_t r = quorvex_process(s.get(), &out, &in, quorvex_continue);
    ASSERT_TRUE(quorvex_is_error(r));
    EXPECT_EQ(quorvex_get_error(r), quorvex_error_unsupported_chroma_format);
    EXPECT_STREQ(quorvex_error_name(r), "unsupported chroma format");
    quorvex_event ev;
    ASSERT_EQ(quorvex_next_event(s.get(), &ev), 1);
    EXPECT_EQ(ev.kind, quorvex_event_rejected_extension);
    EXPECT_EQ(ev.chroma_format, 2);
    EXPECT_EQ(quorvex_next_event(s.get(), &ev), 0);
    // The error stays until a reset, whatever comes next.
    quorvex_in_buffer none{nullptr, 0, 0};
    EXPECT_EQ(quorvex_process(s.get(), &out, &none, quorvex_end), r);
    // After a reset the instance works again.
    EXPECT_EQ(quorvex_reset(s.get()), 0u);
    const std::string good = "m2_qcif_closedgop.m2v";
    EXPECT_EQ(run_api(s.get(), read_file(data_path(good)), {65536, 65536, false}, 1), expected_output(good));
}

TEST(StreamApi, BadArgumentsAreErrors) {
    Stream s = make_stream();
    uint8_t buf[16];
    const uint8_t data[4] = {0, 0, 1, 0xB3};
    quorvex_out_buffer out{buf, sizeof buf, 0};
    quorvex_in_buffer in{data, sizeof data, 0};
    struct Case {
        const char* what;
        quorvex_stream* s;
        quorvex_out_buffer out;
        quorvex_in_buffer in;
        int directive;
    };
    const Case cases[] = {
        {"no instance", nullptr, out, in, quorvex_continue},
        {"output pos past size", s.get(), {buf, 4, 5}, in, quorvex_continue},
        {"input pos past size", s.get(), out, {data, 4, 5}, quorvex_continue},
        {"output without memory", s.get(), {nullptr, 4, 0}, in, quorvex_continue},
        {"input without memory", s.get(), out, {nullptr, 4, 0}, quorvex_continue},
        {"unknown directive", s.get(), out, in, 7},
    };
    for (const Case& c : cases) {
        quorvex_out_buffer o = c.out;
        quorvex_in_buffer i = c.in;
        const size_t r = quorvex_process(c.s, &o, &i, static_cast<quorvex_directive>(c.directive));
        EXPECT_EQ(quorvex_get_error(r), quorvex_error_invalid_argument) << c.what;
        EXPECT_EQ(i.pos, c.in.pos) << c.what;
        EXPECT_EQ(o.pos, c.out.pos) << c.what;
    }
    EXPECT_EQ(quorvex_get_error(quorvex_process(s.get(), nullptr, &in, quorvex_continue)), quorvex_error_invalid_argument);
    EXPECT_EQ(quorvex_get_error(quorvex_process(s.get(), &out, nullptr, quorvex_continue)), quorvex_error_invalid_argument);
    // A bad call leaves the instance usable.
    const std::string good = "m2_qcif_closedgop.m2v";
    EXPECT_EQ(run_api(s.get(), read_file(data_path(good)), {65536, 65536, false}, 1), expected_output(good));
    // Results that are not errors.
    EXPECT_FALSE(quorvex_is_error(0));
    EXPECT_FALSE(quorvex_is_error(458752));
    EXPECT_STREQ(quorvex_error_name(0), "no error");
    quorvex_free(nullptr);
}

TEST(StreamApi, ParametersKeepToTheirBounds) {
    int64_t lower = -1;
    int64_t upper = -1;
    ASSERT_EQ(quorvex_param_bounds(quorvex_p_threads, &lower, &upper), 0u);
    EXPECT_EQ(lower, 0);
    EXPECT_GE(upper, 1);
    Stream s = make_stream();
    EXPECT_EQ(quorvex_set(s.get(), quorvex_p_threads, lower), 0u);
    EXPECT_EQ(quorvex_set(s.get(), quorvex_p_threads, upper), 0u);
    EXPECT_EQ(quorvex_get_error(quorvex_set(s.get(), quorvex_p_threads, upper + 1)), quorvex_error_parameter_out_of_bound);
    EXPECT_EQ(quorvex_get_error(quorvex_set(s.get(), quorvex_p_threads, lower - 1)), quorvex_error_parameter_out_of_bound);
    const auto unknown = static_cast<quorvex_param>(999);
    EXPECT_EQ(quorvex_get_error(quorvex_set(s.get(), unknown, 0)), quorvex_error_parameter_unsupported);
    EXPECT_EQ(quorvex_get_error(quorvex_param_bounds(unknown, &lower, &upper)), quorvex_error_parameter_unsupported);
    EXPECT_EQ(quorvex_get_error(quorvex_set(nullptr, quorvex_p_threads, 0)), quorvex_error_invalid_argument);
    // The rate-distortion mode's target: 0 (the fixed rules) to 10000 (the
    // input's size); more than the input is refused.
    ASSERT_EQ(quorvex_param_bounds(quorvex_p_ratio, &lower, &upper), 0u);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 10000);
    EXPECT_EQ(quorvex_get_error(quorvex_set(s.get(), quorvex_p_ratio, 10001)), quorvex_error_parameter_out_of_bound);
    EXPECT_EQ(quorvex_get_error(quorvex_set(s.get(), quorvex_p_ratio, -1)), quorvex_error_parameter_out_of_bound);
    EXPECT_EQ(quorvex_set(s.get(), quorvex_p_ratio, 0), 0u);
    // Parameters survive a reset, and a set value does not change the output.
    EXPECT_EQ(quorvex_set(s.get(), quorvex_p_threads, 1), 0u);
    EXPECT_EQ(quorvex_reset(s.get()), 0u);
    const std::string good = "tiny_m2enc_cif_field.m2v";
    EXPECT_EQ(run_api(s.get(), read_file(data_path(good)), {5000, 700, true}, 3), expected_output(good));
}

// quorvex_next_event_ex takes the same events from the same queue as
// quorvex_next_event, filling as many bytes as the caller's struct has, and
// adds each picture's quantisers: the fixed rules write those they read, a
// dropped picture has none.
TEST(StreamApi, ExtendedEventsAddTheQuantisers) {
    const std::string name = "tiny_opengop_start_altscan.m2v";
    const std::vector<quorvex_event> plain = events_of(name);
    Stream s = make_stream();
    EXPECT_EQ(run_api(s.get(), read_file(data_path(name)), {65536, 65536, false}, 1), expected_output(name));

    // Larger than this library's struct: the bytes past it come back zero.
    constexpr std::size_t kLarger = sizeof(quorvex_event_ex) + 16;
    alignas(quorvex_event_ex) unsigned char raw[kLarger];
    auto* ex = reinterpret_cast<quorvex_event_ex*>(raw);
    std::fill(std::begin(raw), std::end(raw), 0xAB);
    EXPECT_EQ(quorvex_next_event_ex(s.get(), ex, sizeof(quorvex_event) - 1), 0) << "too small: nothing is taken";
    EXPECT_EQ(quorvex_next_event_ex(nullptr, ex, sizeof *ex), 0);
    EXPECT_EQ(quorvex_next_event_ex(s.get(), nullptr, sizeof *ex), 0);
    EXPECT_TRUE(std::all_of(std::begin(raw), std::end(raw), [](unsigned char b) { return b == 0xAB; }));

    std::vector<quorvex_event_ex> taken;
    for (std::size_t i = 0;; ++i) {
        std::fill(std::begin(raw), std::end(raw), 0xAB);
        // In turn: the plain call, the base struct's size, this struct's, a larger one.
        int got = 0;
        std::size_t filled = 0;
        switch (i % 4) {
            case 0: got = quorvex_next_event(s.get(), &ex->event); filled = sizeof(quorvex_event); break;
            case 1: got = quorvex_next_event_ex(s.get(), ex, sizeof(quorvex_event)); filled = sizeof(quorvex_event); break;
            case 2: got = quorvex_next_event_ex(s.get(), ex, sizeof *ex); filled = sizeof *ex; break;
            default: got = quorvex_next_event_ex(s.get(), ex, kLarger); filled = kLarger; break;
        }
        if (got == 0) break;
        ASSERT_EQ(got, 1);
        // Bytes past what the call fills are left alone; those it fills beyond the struct are zero.
        EXPECT_TRUE(std::all_of(raw + filled, std::end(raw), [](unsigned char b) { return b == 0xAB; })) << i;
        if (filled == kLarger) {
            EXPECT_TRUE(std::all_of(raw + sizeof *ex, std::end(raw), [](unsigned char b) { return b == 0; })) << i;
        }
        taken.push_back(*ex);
        if (filled < sizeof *ex) taken.back().quantiser_in_count = UINT32_MAX;  // not given
    }
    ASSERT_EQ(taken.size(), plain.size());
    int dropped = 0;
    int checked = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const quorvex_event& a = plain[i];
        const quorvex_event_ex& b = taken[i];
        EXPECT_EQ(std::tie(a.kind, a.kept, a.coding_type, a.temporal_reference, a.input_bytes, a.output_bytes),
                  std::tie(b.event.kind, b.event.kept, b.event.coding_type, b.event.temporal_reference,
                           b.event.input_bytes, b.event.output_bytes))
            << i;
        if (b.quantiser_in_count == UINT32_MAX || b.event.kind != quorvex_event_picture) continue;
        ++checked;
        EXPECT_EQ(b.quantiser_in_sum, b.quantiser_out_sum) << i;
        EXPECT_EQ(b.quantiser_in_count, b.quantiser_out_count) << i;
        if (b.event.kept) {
            EXPECT_GT(b.quantiser_in_count, 0u) << i;
        } else {
            ++dropped;
            EXPECT_EQ(b.quantiser_in_count, 0u) << i;
            EXPECT_EQ(b.quantiser_in_sum, 0u) << i;
        }
    }
    EXPECT_GT(checked, 2);
    EXPECT_GT(dropped, 0) << "the open GOP's leading B pictures";
}

// quorvex_p_ratio takes effect at once on a stream that has had no input
// (a new instance, after a reset, after a stream's end), and from the next
// stream on once input has come.
TEST(StreamApi, RatioAppliesToAStreamNotYetGivenInput) {
    const std::string name = "m2_cif_dc9_ibp.m2v";
    const Bytes input = read_file(data_path(name));
    const Bytes rd = run_stream_api(input, 7000);
    ASSERT_NE(rd, expected_output(name));
    Stream fresh = make_stream();
    EXPECT_EQ(quorvex_set(fresh.get(), quorvex_p_ratio, 7000), 0u);
    EXPECT_EQ(run_api(fresh.get(), input, {65536, 65536, false}, 1), rd) << "a new instance";
    EXPECT_EQ(run_api(fresh.get(), input, {65536, 65536, false}, 1), rd) << "the next stream keeps it";
    EXPECT_EQ(quorvex_set(fresh.get(), quorvex_p_ratio, 0), 0u);
    EXPECT_EQ(run_api(fresh.get(), input, {65536, 65536, false}, 1), expected_output(name)) << "after a stream's end";

    // Set in the middle of a stream: that stream stays as it began.
    Stream s = make_stream();
    std::vector<uint8_t> buf(1 << 20);
    Bytes out;
    quorvex_out_buffer o{buf.data(), buf.size(), 0};
    quorvex_in_buffer head{input.data(), input.size() / 2, 0};
    ASSERT_FALSE(quorvex_is_error(quorvex_process(s.get(), &o, &head, quorvex_continue)));
    EXPECT_EQ(quorvex_set(s.get(), quorvex_p_ratio, 7000), 0u);
    quorvex_in_buffer tail{input.data() + input.size() / 2, input.size() - input.size() / 2, 0};
    for (;;) {
        const size_t left = quorvex_process(s.get(), &o, &tail, quorvex_end);
        ASSERT_FALSE(quorvex_is_error(left));
        if (left == 0) break;
    }
    out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
    EXPECT_EQ(out, expected_output(name)) << "the fixed rules to the end";
    EXPECT_EQ(run_api(s.get(), input, {65536, 65536, false}, 1), rd) << "the next stream in the mode";
}

}  // namespace
}  // namespace quorvex::test
