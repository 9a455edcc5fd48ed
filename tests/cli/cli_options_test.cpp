// The command's option parsing, input probe and start-code scanning, linked
// directly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cli_options.h"
#include "quorvex/quorvex_stream.h"
#include "container_probe.h"
#include "stream_scan.h"
#include "support/stream_runner.h"
#include "support/test_seed.h"

namespace quorvex::cli {
namespace {

using namespace std::string_literals;
using test::Bytes;
using test::concat;
using test::cut_at_second_picture;

// Brackets keep an empty argument visible in a failure trace: {"-o", "", "in"} becomes "[-o] []
// [in] ".
std::string trace_of(const std::vector<std::string>& args) {
    std::string trace;
    for (const std::string& a : args) trace += "[" + a + "] ";
    return trace;
}

// The extension is looked for in the last path component, and a dot that starts this component
// does not begin one: "clips.d/movie" gets its suffix at the end, and "dir/.hidden" becomes
// "dir/.hidden.small". A lone "-" comes back unchanged, since it stands for a standard stream and
// not for a file.
TEST(DefaultOutputPath, PutsSmallBeforeTheLastExtensionOfTheFileName) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"movie.m2v", "movie.small.m2v"},
        {"movie", "movie.small"},
        {"my.holiday.2024.m2v", "my.holiday.2024.small.m2v"},
        {"clips.d/movie", "clips.d/movie.small"},
        {"/video/in.m1v", "/video/in.small.m1v"},
        {"dir/.hidden", "dir/.hidden.small"},
        {".m2v", ".m2v.small"},
        {"-", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(default_output_path(c.input), c.output);
    }
}

// One row of the table below, filled by position. The four flags share a type, so two swapped
// values would still compile; keep them in the order to_stdout, force, json, info. For rows whose
// action is not run, the test compares nothing but the action and, for usage errors, the message.
struct ParseCase {
    std::vector<std::string> args;
    Action action;
    std::vector<std::string> inputs;
    std::string output;
    std::string output_dir;
    bool to_stdout, force, json, info;
    // Starts at 1; a -v adds one and a -q takes one away. So "-vc" gives 2, "-fq" with a later
    // "-v" comes back to 1, and "-qq" gives 1 - 2 = -1: the value may fall below zero.
    int verbosity;
    std::string error;  // a part of the message, for usage errors
};

// Options and operands may be mixed, so "-fq a -v b" still yields the inputs a and b, while after
// "--" even "-q" is a file name. A long option may be shortened as long as one option fits:
// "--output-d" and "--verb" pass, "--out" fits two and is refused.
TEST(ParseCommandLine, EveryOperandIsAnInput) {
    // The rows also fix which rule wins. A bad option late in the line beats an earlier --help, so
    // the whole line has to be read before help is acted on. --json with "-" as the input is
    // refused because the stream would share standard output with the objects, yet the same line
    // with -o out.m2v is accepted. No operand counts as "-", which is why "--json" alone fails
    // too.
    const ParseCase cases[] = {
        {{"in.m2v"}, Action::run, {"in.m2v"}, "", "", false, false, false, false, 1, ""},
        {{"a.m2v", "b.m2v", "c.m2v"}, Action::run, {"a.m2v", "b.m2v", "c.m2v"}, "", "", false, false, false, false, 1, ""},
        {{"-fq", "a", "-v", "b"}, Action::run, {"a", "b"}, "", "", false, true, false, false, 1, ""},
        {{"-qq", "a"}, Action::run, {"a"}, "", "", false, false, false, false, -1, ""},
        {{"-vc", "a", "b"}, Action::run, {"a", "b"}, "", "", true, false, false, false, 2, ""},
        {{"-o", "out.m2v", "in.m2v"}, Action::run, {"in.m2v"}, "out.m2v", "", false, false, false, false, 1, ""},
        {{"in.m2v", "-oout.m2v"}, Action::run, {"in.m2v"}, "out.m2v", "", false, false, false, false, 1, ""},
        {{"--output=out.m2v", "in.m2v", "--json"}, Action::run, {"in.m2v"}, "out.m2v", "", false, false, true, false, 1, ""},
        {{"--output-dir", "d", "a", "b"}, Action::run, {"a", "b"}, "", "d", false, false, false, false, 1, ""},
        {{"--output-d=d", "a"}, Action::run, {"a"}, "", "d", false, false, false, false, 1, ""},
        {{"--stdout", "--verb", "a"}, Action::run, {"a"}, "", "", true, false, false, false, 2, ""},
        {{"-l", "a", "b", "--json"}, Action::run, {"a", "b"}, "", "", false, false, true, true, 1, ""},
        {{"--info", "-"}, Action::run, {"-"}, "", "", false, false, false, true, 1, ""},
        {{"--", "-q", "--json"}, Action::run, {"-q", "--json"}, "", "", false, false, false, false, 1, ""},
        {{}, Action::run, {"-"}, "", "", false, false, false, false, 1, ""},
        {{"-"}, Action::run, {"-"}, "", "", false, false, false, false, 1, ""},
        {{"--json", "-", "-o", "out.m2v"}, Action::run, {"-"}, "out.m2v", "", false, false, true, false, 1, ""},
        {{"in.m2v", "--help", "--bogus"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "unrecognized option '--bogus'"},
        {{"in.m2v", "--help"}, Action::help, {}, "", "", false, false, false, false, 1, ""},
        {{"-h"}, Action::help, {}, "", "", false, false, false, false, 1, ""},
        {{"--version", "in.m2v"}, Action::version, {}, "", "", false, false, false, false, 1, ""},
        {{"-V"}, Action::version, {}, "", "", false, false, false, false, 1, ""},
        {{"-x", "in.m2v"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "invalid option -- 'x'"},
        {{"-fz", "in.m2v"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "invalid option -- 'z'"},
        {{"--force", "-zf"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "invalid option -- 'z'"},
        {{"--json=yes", "in.m2v"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "'--json' doesn't allow an argument"},
        {{"--out", "x", "in"}, Action::usage_error, {}, "", "", false, false, false, false, 1,
         "option '--out' is ambiguous; possibilities: '--output' '--output-dir'"},
        {{"in.m2v", "-o"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "option requires an argument -- 'o'"},
        {{"in.m2v", "--output"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "option '--output' requires an argument"},
        {{"-o", "", "in"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "-o names an empty output"},
        {{"--output-dir=", "in"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "empty folder"},
        {{"-o", "x", "a", "b"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "-o names the output of one input, but 2"},
        {{"-o", "x", "-c", "a"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "exclude each other"},
        {{"--output-dir", "d", "-c", "a"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "exclude each other"},
        {{"--info", "-o", "x", "a"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "--info writes nothing"},
        {{"--json", "-c", "a"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "--json prints on standard output"},
        {{"--json", "-o", "-", "a"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "--json prints on standard output"},
        {{"--json", "-"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "--json prints on standard output"},
        {{"--json"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "--json prints on standard output"},
        {{"-", "a", "-"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "only once"},
        {{"", "a"}, Action::usage_error, {}, "", "", false, false, false, false, 1, "empty name"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        // Parsed twice: getopt_long's state must not leak from one parse to the next.
        for (int round = 0; round < 2; ++round) {
            const CommandLine parsed = parse_command_line(c.args);
            // A wrong action ends the test here, because the fields compared further down mean
            // nothing for another action. The streamed error shows what the parser objected to.
            ASSERT_EQ(parsed.action, c.action) << parsed.error;
            if (c.action == Action::usage_error) {
                EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
            }
            if (c.action != Action::run) continue;
            const CliOptions& o = parsed.options;
            EXPECT_EQ(o.inputs, c.inputs);
            // An empty line and a lone "-" both yield the input "-"; this flag tells them apart.
            // Deriving it from args.empty() works because the run rows that have arguments also
            // name an operand. A row with options alone would need an expected value of its own.
            EXPECT_EQ(o.inputs_given, !c.args.empty());
            EXPECT_EQ(o.output, c.output);
            EXPECT_EQ(o.output_dir, c.output_dir);
            EXPECT_EQ(o.to_stdout, c.to_stdout);
            EXPECT_EQ(o.force, c.force);
            EXPECT_EQ(o.json, c.json);
            EXPECT_EQ(o.info, c.info);
            EXPECT_EQ(o.verbosity, c.verbosity);
        }
    }
}

// The value has to be a whole number to its last character: "4x" is refused, not read as 4, and
// twenty nines, more than int64_t can hold, are refused, not wrapped. In "-T -1" the "-1" is taken
// as the value of -T, so it fails on its range and not as an unknown option.
TEST(ParseCommandLine, ThreadsTakeACountFromZeroToTheLibrarysBound) {
    const struct {
        std::vector<std::string> args;
        int64_t threads;  // -1: a usage error
    } cases[] = {
        {{"a"}, 0},
        {{"-T", "4", "a"}, 4},
        {{"-T1", "a"}, 1},
        {{"a", "--threads=0"}, 0},
        {{"--threads", "256", "a"}, 256},
        {{"-T", "257", "a"}, -1},
        {{"-T", "-1", "a"}, -1},
        {{"-T", "4x", "a"}, -1},
        {{"-T", "", "a"}, -1},
        {{"--threads=99999999999999999999", "a"}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        const CommandLine parsed = parse_command_line(c.args);
        if (c.threads < 0) {
            ASSERT_EQ(parsed.action, Action::usage_error);
            EXPECT_NE(parsed.error.find("-T takes a number of threads from 0 (one per core) to 256"), std::string::npos)
                << parsed.error;
        } else {
            ASSERT_EQ(parsed.action, Action::run) << parsed.error;
            EXPECT_EQ(parsed.options.threads, c.threads);
        }
    }
    // Both start at -1 so that a call which reported success without storing the bounds would fail
    // the comparison of lower with 0.
    int64_t lower = -1;
    int64_t upper = -1;
    // The upper bound exists twice, as the command's kMaxThreads and inside the library. This ties
    // the two: if one moved alone, the parser could accept a count that the library refuses, or
    // the reverse.
    ASSERT_EQ(quorvex_param_bounds(quorvex_p_threads, &lower, &upper), 0u);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, kMaxThreads);
}

// This is the flag of the CommandLine itself, not the one in its options, since an unusable line
// must still be answered in JSON. In the second call --json follows the bad option, so the search
// for it cannot stop at the first error. In the third, "--" has already turned it into an operand.
TEST(ParseCommandLine, RemembersJsonEvenWhenTheLineIsBad) {
    EXPECT_TRUE(parse_command_line({"--json", "--bogus", "a"}).json);
    EXPECT_TRUE(parse_command_line({"a", "-z", "--json"}).json);
    EXPECT_FALSE(parse_command_line({"--bogus", "--", "--json"}).json);
}

// A plain fraction and a percentage are two spellings of one value: "70%" is 70 / 100 = 0.7. Zero
// is outside the range and 1 is inside it. "1e-1" is refused although it would be 0.1, because
// exponents are not part of the syntax, and "." and "%" are refused because they hold no digit.
TEST(ParseCommandLine, RatioIsAShareOfTheInputAboveZeroAndAtMostOne) {
    const struct {
        const char* value;
        double ratio;  // negative: a usage error
    } cases[] = {
        {"0.7", 0.7}, {"70%", 0.7}, {"1", 1.0}, {"100%", 1.0}, {".5", 0.5}, {"5%", 0.05}, {"0.9999", 0.9999},
        {"0", -1},    {"0%", -1},   {"1.01", -1}, {"120%", -1}, {"abc", -1}, {"", -1},      {"-0.5", -1},
        {"1e-1", -1}, {"0.5.5", -1}, {".", -1},   {"%", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Joined with "=" so that the empty value and "-0.5" arrive as the option's value and not
        // as words of their own. The s suffix makes the literal a std::string, without which the +
        // would add two pointers.
        const CommandLine line = parse_command_line({"--ratio="s + c.value, "in.m2v"});
        if (c.ratio < 0) {
            EXPECT_EQ(line.action, Action::usage_error);
            EXPECT_NE(line.error.find("--ratio"), std::string::npos) << line.error;
        } else {
            ASSERT_EQ(line.action, Action::run) << line.error;
            // EXPECT_DOUBLE_EQ allows a few units in the last place, which a value reached by
            // dividing a percentage may need.
            EXPECT_DOUBLE_EQ(line.options.ratio, c.ratio);
        }
    }
    // Zero can stand for "no ratio asked" because the parser never accepts it from the user.
    EXPECT_EQ(parse_command_line({"in.m2v"}).options.ratio, 0.0) << "the fixed rules by default";
    EXPECT_EQ(parse_command_line({"--ratio", "0.5", "in.m2v"}).options.ratio, 0.5);
}

// Suffixes are powers of 1024 in either case, with "iB" allowed after them, and a fraction is cut,
// not rounded: 4.37 * 2^30 = 4692251770.88 gives 4692251770. "0.4" is less than one byte and so
// refused, "5T" has an unknown suffix, and "99999999999G" is about 1.07e20, more than 64 bits
// hold.
TEST(ParseCommandLine, SizeIsBytesWithBinarySuffixes) {
    const struct {
        const char* value;
        uint64_t bytes;  // 0: a usage error
    } cases[] = {
        {"1000", 1000},           {"1K", 1024},         {"1.5K", 1536},      {"700M", 700ull << 20},
        {"700MiB", 700ull << 20}, {"4.3G", 4617089843}, {"2GiB", 2ull << 30}, {".5K", 512},
        {"123456", 123456},       {"4.37G", 4692251770ull}, {"2k", 2048},   {"3m", 3ull << 20},
        {"0", 0},                 {"0K", 0},            {"", 0},             {"K", 0},
        {"G", 0},                 {"-5M", 0},           {"5T", 0},           {"5 M", 0},
        {"1e6", 0},               {"1e9", 0},           {"1.2.3M", 0},       {"0.4", 0},
        {"0.0001", 0},            {"99999999999G", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // parse_size reports a refusal as 0. That needs no separate error flag, because a size of
        // zero is itself refused.
        EXPECT_EQ(parse_size(c.value), c.bytes);
        const CommandLine line = parse_command_line({"--size="s + c.value, "in.m2v"});
        if (c.bytes == 0) {
            EXPECT_EQ(line.action, Action::usage_error);
            EXPECT_NE(line.error.find("--size"), std::string::npos) << line.error;
        } else {
            ASSERT_EQ(line.action, Action::run) << line.error;
            EXPECT_EQ(line.options.size, c.bytes);
        }
    }
    // Either option sets the target of the run, so a line that has both is an error whatever the
    // values. With --info nothing is written, so a size has nothing to apply to.
    const CommandLine both = parse_command_line({"--size", "1M", "--ratio", "0.5", "in.m2v"});
    EXPECT_EQ(both.action, Action::usage_error);
    EXPECT_NE(both.error.find("exclude"), std::string::npos) << both.error;
    EXPECT_EQ(parse_command_line({"--info", "--size", "1M", "in.m2v"}).action, Action::usage_error);
    EXPECT_EQ(parse_command_line({"disc"}).options.size, 0u);
}

// Shows the order of precedence: -o and -c decide alone, --output-dir changes the folder but keeps
// the default file name, and a trailing slash on the folder is not doubled. Standard input has no
// name to derive a file from, so it goes to standard output even with --output-dir.
TEST(OutputPath, FollowsTheOptions) {
    const struct {
        std::vector<std::string> args;
        const char* input;
        const char* output;
    } cases[] = {
        {{"a/in.m2v"}, "a/in.m2v", "a/in.small.m2v"},
        {{"-"}, "-", "-"},
        {{"-o", "x.m2v", "a/in.m2v"}, "a/in.m2v", "x.m2v"},
        {{"-o", "x.m2v", "-"}, "-", "x.m2v"},
        {{"-c", "a/in.m2v"}, "a/in.m2v", "-"},
        {{"--output-dir", "out", "a/in.m2v"}, "a/in.m2v", "out/in.small.m2v"},
        {{"--output-dir", "out/", "in.m2v"}, "in.m2v", "out/in.small.m2v"},
        {{"--output-dir", "out", "-"}, "-", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        const CommandLine parsed = parse_command_line(c.args);
        ASSERT_EQ(parsed.action, Action::run) << parsed.error;
        EXPECT_EQ(output_path(parsed.options, c.input), c.output);
    }
}

// Counts picture start codes the slow, obvious way.
uint64_t count_pictures(const Bytes& bytes) {
    uint64_t n = 0;
    // Written as i + 3 < size because size - 3 would wrap around to a huge value for inputs
    // shorter than three bytes. The step is one byte, so codes that overlap are counted too.
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0) ++n;
    }
    return n;
}

uint64_t scan_in_pieces(const Bytes& bytes, std::size_t piece) {
    StartCodeScanner scanner(false);
    // The last piece is cut to what is left. piece must not be zero, or the loop would never
    // advance.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        scanner.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return scanner.pictures();
}

TEST(StartCodeScanner, CountsPicturesAcrossPieceBoundaries) {
    // Prefixes with extra zeros, a prefix whose value byte is itself
    // followed by another prefix, and near misses that are no start codes.
    const Bytes bytes = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x12, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                         0x01, 0xB3, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00,
                         0x01, 0x00, 0xFF, 0x00, 0x00, 0x01, 0x00};
    // The five are at offsets 0, 3, 9, 26 and 31. The code at 3 starts on the value byte of the
    // one at 0, so a scanner that skips the value byte would miss it. The codes at 9 and 26 have
    // extra zeros before them, and the prefix at 12 is followed by B3, so it is no picture.
    const uint64_t expected = count_pictures(bytes);
    // Checks the reference itself, so that an error in count_pictures cannot agree with the same
    // error in the scanner.
    ASSERT_EQ(expected, 5u);
    // Going through the lengths from 1 to the whole array puts a boundary at each position inside
    // a start code at least once.
    for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        EXPECT_EQ(scan_in_pieces(bytes, piece), expected);
    }
}

TEST(StartCodeScanner, CountsTheFixturesPicturesInAnyPieces) {
    for (const char* name : {"m2_qcif_closedgop.m2v", "tiny_m2enc_cif_field.m2v", "x_mpeg1_d_pictures.m1v"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = test::read_file(test::data_path(name));
        const uint64_t expected = count_pictures(bytes);
        // Without a picture in the fixture the comparisons below would hold for a scanner that
        // finds nothing.
        EXPECT_GT(expected, 0u);
        // Pieces of 1 and 3 bytes can never hold a whole four-byte code, so the state kept between
        // calls does the work; 4095 moves the boundary against the data from piece to piece, and
        // the last length feeds the file in one call.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4095}, bytes.size()}) {
            EXPECT_EQ(scan_in_pieces(bytes, piece), expected) << "piece " << piece;
        }
    }
}

// The caller names the scanner type, as in scanned<StreamFacts>(bytes); it must be
// default-constructible and have feed(pointer, length). It is returned after the last piece with
// no closing call, so its answers have to be complete without one.
template <typename Scanner>
Scanner scanned(const Bytes& bytes, std::size_t piece = 1000) {
    Scanner scanner;
    for (std::size_t at = 0; at < bytes.size(); at += piece) scanner.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    return scanner;
}

// Pictures before the first I picture header.
uint64_t pictures_before_first_i(const Bytes& stream) {
    uint64_t n = 0;
    // The bound is i + 5 because the picture type is in the second byte after the start code. A
    // header cut off before that byte is not counted.
    for (std::size_t i = 0; i + 5 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1 || stream[i + 3] != 0) continue;
        if (((stream[i + 5] >> 3) & 7) == 1) break;
        ++n;
    }
    return n;
}

TEST(StreamFacts, ExplainsDropsByTheirCause) {
    const Bytes closed = test::read_file(test::data_path("m2_qcif_closedgop.m2v"));
    // Its GOPs are closed and start I P B, so exactly the pictures before
    // the next I picture lose their references.
    const Bytes p_start = cut_at_second_picture(closed);
    const Bytes open_start = test::read_file(test::data_path("tiny_opengop_start_altscan.m2v"));
    // The second part is the open GOP stream that loses two pictures when it stands alone. Joined
    // behind another size, the same two must be counted under the size change and not under the
    // start.
    const Bytes size_change = concat(test::read_file(test::data_path("m2_odd_100x76.m2v")), open_start);
    const struct {
        const char* name;
        Bytes stream;
        uint64_t at_start, after_size_change;
        const char* reason;
    } cases[] = {
        {"closed GOPs", closed, 0, 0, ""},
        {"field pictures", test::read_file(test::data_path("tiny_m2enc_cif_field.m2v")), 0, 0, ""},
        {"open GOP start", open_start, 2, 0, "starts with an open GOP"},
        {"P picture start", p_start, pictures_before_first_i(p_start), 0, "starts in the middle of a GOP (with a P picture)"},
        {"size change", size_change, 0, 2, "picture size changes from 100x76 to 176x144"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamFacts facts = scanned<StreamFacts>(c.stream);
        EXPECT_EQ(facts.dropped_at_start(), c.at_start);
        EXPECT_EQ(facts.dropped_after_size_change(), c.after_size_change);
        const std::string reason = facts.drop_reason();
        // An empty expectation needs its own comparison: find("") succeeds in any string, so the
        // branch below would accept a reason where none belongs.
        if (*c.reason == '\0') {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

// The table holds what the fixtures are known to contain; the remaining figures are checked
// against each other and against count_pictures. The main description comes from pieces of 5
// bytes, so headers are spread over several calls, and it has to match the one from a single call.
TEST(StreamInfo, DescribesTheFixtures) {
    const struct {
        const char* name;
        bool mpeg2;
        int width, height;
        double frame_rate;
        uint64_t field_pictures;
        bool progressive_sequence;
    } cases[] = {
        {"m2_qcif_closedgop.m2v", true, 176, 144, 25, 0, true},
        {"tiny_m2enc_cif_field.m2v", true, 352, 288, 25, 12, false},
        {"tiny_m1_qcif_ibbp.m1v", false, 176, 144, 25, 0, false},
        {"m2_odd_100x76.m2v", true, 100, 76, 25, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = test::read_file(test::data_path(c.name));
        const StreamDescription whole = scanned<StreamInfo>(bytes, bytes.size()).description();
        const StreamDescription d = scanned<StreamInfo>(bytes, 5).description();
        EXPECT_TRUE(d.sequence_header);
        EXPECT_EQ(d.mpeg2, c.mpeg2);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_DOUBLE_EQ(d.frame_rate(), c.frame_rate);
        EXPECT_EQ(d.pictures, count_pictures(bytes));
        // The index is the picture type of the standard: 1 is I, 2 P, 3 B and 4 D. Index 0 is left
        // out on purpose, so a picture filed under no valid type breaks the sum.
        EXPECT_EQ(d.pictures_by_type[1] + d.pictures_by_type[2] + d.pictures_by_type[3] + d.pictures_by_type[4], d.pictures);
        EXPECT_EQ(d.field_pictures, c.field_pictures);
        // Two field pictures make one frame. The field fixture has 12 pictures, all of them
        // fields, so 12 - 12 / 2 = 6 frames, which at 25 frames/s last 0.24 s.
        EXPECT_EQ(d.frames, d.pictures - d.field_pictures / 2);
        EXPECT_EQ(d.progressive_sequence, c.progressive_sequence);
        EXPECT_DOUBLE_EQ(d.duration_seconds(), static_cast<double>(d.frames) / c.frame_rate);
        // The pieces do not matter.
        EXPECT_EQ(d.frames, whole.frames);
        EXPECT_EQ(d.gop_lengths, whole.gop_lengths);
        EXPECT_EQ(d.anchor_distances, whole.anchor_distances);
        // GOP lengths add up to the frames from the first GOP header on.
        uint64_t in_gops = 0;
        // Maps a GOP length in frames to the number of GOPs that have it, so four GOPs of nine
        // frames are one entry and add 9 * 4 = 36.
        for (const auto& [length, n] : d.gop_lengths) in_gops += length * n;
        // Not an equality, since frames ahead of the first GOP header belong to no GOP.
        EXPECT_LE(in_gops, d.frames);
        EXPECT_GT(in_gops, 0u);
    }
}

TEST(StreamInfo, FollowsTheExtensionsOfTheFirstSequenceHeader) {
    // 720x576 at 25 frames/s, 16:9, then a sequence extension
    // for 4:2:2 Profile @ Main Level, interlaced, low delay, with a frame
    // rate extension of 2/1 (50 frames/s) and a bit rate extension.
    const Bytes header = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x02, 0x40, 0x33, 0x5F, 0xB4, 0x20 | 0x00, 0x10,
                          0x00, 0x00, 0x01, 0xB5, 0x18, 0x54, 0x00, 0x03, 0x00, 0xA0};
    // The data ends with the extension: no picture and no further start code follows, so the
    // description must take the extension in without waiting for what comes next.
    const StreamDescription d = scanned<StreamInfo>(header).description();
    EXPECT_TRUE(d.mpeg2);
    EXPECT_EQ(d.width, 720);
    EXPECT_EQ(d.height, 576);
    EXPECT_EQ(d.aspect_ratio_code, 3);
    // The value straddles two bytes. After the extension's identifier 1, the byte 0x18 gives the
    // upper four bits, 8, and 0x54 starts with the lower four, 5. The rest of 0x54 is 0 for
    // interlaced and binary 10 for chroma_format 2.
    EXPECT_EQ(d.profile_and_level, 0x85);
    EXPECT_EQ(d.chroma_format, 2);
    EXPECT_FALSE(d.progressive_sequence);
    EXPECT_TRUE(d.low_delay);
    // The last byte 0xA0 is binary 1 01 00000: low delay, then a numerator field of 1 and a
    // denominator field of 0. Each field is stored less one, so the rate is 25 * (1 + 1) / (0 + 1)
    // = 50.
    EXPECT_DOUBLE_EQ(d.frame_rate(), 50.0);
    // bit_rate_value 0x17ED0, plus 1 << 18 from the extension, in units of 400 bit/s.
    EXPECT_EQ(d.bit_rate, (0x17ED0ull + (1ull << 18)) * 400);
}

// A transport stream of `packets` packets of `size` bytes (sync byte after
// a 4-byte time stamp in 192-byte packets), payload filled with `fill`.
Bytes transport(std::size_t packets, std::size_t size, uint8_t fill = 0xFF) {
    Bytes out;
    for (std::size_t k = 0; k < packets; ++k) {
        Bytes packet(size, fill);
        // The default fill of 0xFF differs from the sync byte 0x47, so the only spacing a probe
        // can find is the packet size asked for.
        packet[size == 192 ? 4 : 0] = 0x47;
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

TEST(ProbeInput, NamesWhatTheBytesLookLike) {
    const Bytes elementary = test::read_file(test::data_path("m2_qcif_closedgop.m2v"));
    const Bytes mpeg1 = test::read_file(test::data_path("tiny_m1_qcif_ibbp.m1v"));
    const Bytes pack = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
    const Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
    // The buffer is large enough that chance finds of short patterns, such as single sync bytes,
    // are certain to occur; the probe must not take them for a format.
    Bytes random(300000);
    const test::TestSeed seed(1);
    std::mt19937 generator(seed);
    for (uint8_t& b : random) b = static_cast<uint8_t>(generator());
    // Without two zeros in a row it holds no start code, whatever the seed.
    random.erase(std::unique(random.begin(), random.end(), [](uint8_t x, uint8_t y) { return x == 0 && y == 0; }), random.end());
    Bytes cut_transport = transport(20, 188);
    // Cutting 100 bytes off the first packet puts the next sync byte at 188 - 100 = 88, the offset
    // the table expects.
    cut_transport.erase(cut_transport.begin(), cut_transport.begin() + 100);
    // The partition key comes after 1000 other bytes, so looking at the start of the data is not
    // enough to find it.
    Bytes mxf_with_run_in(1000, 0x00);
    const Bytes partition = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
    mxf_with_run_in.insert(mxf_with_run_in.end(), partition.begin(), partition.end());
    // Takes a std::string and not a character pointer, since the RIFF samples contain zero bytes.
    // Their literals need the s suffix; without it the text would end at the first zero.
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const Bytes h264 = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x0C};
    const Bytes hevc = {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
    // An elementary stream with one pack header late in it is not one.
    Bytes with_pack = elementary;
    // The position lies far behind the first headers, which by themselves say elementary stream,
    // so the probe has to look on after a good first guess. The fixture must be longer than 50000
    // bytes for the insertion to be valid.
    with_pack.insert(with_pack.begin() + 50000, pack.begin(), pack.end());

    const struct {
        const char* name;
        Bytes bytes;
        InputFormat format;
        VideoCodec codec;
        std::size_t packet_size, offset;
    } cases[] = {
        {"MPEG-2 elementary stream", elementary, InputFormat::video_elementary, VideoCodec::mpeg2, 0, 0},
        {"MPEG-1 elementary stream", mpeg1, InputFormat::video_elementary, VideoCodec::mpeg1, 0, 0},
        {"stream cut before its first sequence header", Bytes(elementary.begin() + 1000, elementary.end()),
         InputFormat::video_elementary, VideoCodec::mpeg2, 0, 0},
        {"program stream", concat(pack, elementary), InputFormat::program_stream, VideoCodec::mpeg2, 0, 0},
        {"program stream cut mid-pack", concat(Bytes(elementary.begin() + 7, elementary.begin() + 900), concat(pack, elementary)),
         InputFormat::program_stream, VideoCodec::mpeg2, 0, 0},
        {"pack header late in a video stream", with_pack, InputFormat::program_stream, VideoCodec::mpeg2, 0, 0},
        {"bare PES packets", concat(pes, elementary), InputFormat::pes, VideoCodec::mpeg2, 0, 0},
        {"transport stream", transport(20, 188), InputFormat::transport_stream, VideoCodec::unknown, 188, 0},
        {"transport stream cut mid-packet", cut_transport, InputFormat::transport_stream, VideoCodec::unknown, 188, 88},
        {"192-byte packets", transport(20, 192), InputFormat::transport_stream, VideoCodec::unknown, 192, 0},
        {"204-byte packets", transport(20, 204), InputFormat::transport_stream, VideoCodec::unknown, 204, 0},
        {"two short packets", transport(2, 188), InputFormat::transport_stream, VideoCodec::unknown, 188, 0},
        {"one packet", transport(1, 188), InputFormat::unknown, VideoCodec::unknown, 0, 0},
        {"Matroska", concat({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01}, text("V_MPEG4/ISO/AVC")),
         InputFormat::matroska, VideoCodec::h264, 0, 0},
        {"MP4", concat({0x00, 0x00, 0x00, 0x20}, text("ftypisom....hvc1")), InputFormat::mp4, VideoCodec::hevc, 0, 0},
        // 1750x1121 reads as the box type "mdat".
        {"sequence header that looks like a box", {0x00, 0x00, 0x01, 0xB3, 'm', 'd', 'a', 't', 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                                                   0x01, 0xB8, 0x00, 0x08, 0x00, 0x40},
         InputFormat::video_elementary, VideoCodec::mpeg1, 0, 0},
        {"MP4 with MPEG-2 in its first bytes", concat(concat({0x00, 0x00, 0x00, 0x08}, text("free")), elementary),
         InputFormat::mp4, VideoCodec::mpeg2, 0, 0},
        {"AVI", text("RIFF\x10\x00\x00\x00" "AVI LIST....strh\x38\x00\x00\x00vidsH264"s), InputFormat::avi, VideoCodec::h264, 0, 0},
        {"WAVE", text("RIFF\x10\x00\x00\x00WAVEfmt "s), InputFormat::riff, VideoCodec::unknown, 0, 0},
        {"MXF after a run-in", mxf_with_run_in, InputFormat::mxf, VideoCodec::unknown, 0, 0},
        {"H.264 elementary stream", h264, InputFormat::h264_elementary, VideoCodec::h264, 0, 0},
        {"HEVC elementary stream", hevc, InputFormat::hevc_elementary, VideoCodec::hevc, 0, 0},
        {"random bytes", random, InputFormat::unknown, VideoCodec::unknown, 0, 0},
        {"empty", Bytes{}, InputFormat::empty, VideoCodec::unknown, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeResult r = probe_input(c.bytes.data(), c.bytes.size(), true);
        // Compared as text, so that a failure prints readable names instead of enumerator numbers.
        EXPECT_EQ(format_id(r.format), std::string(format_id(c.format)));
        EXPECT_EQ(codec_name(r.codec), std::string(codec_name(c.codec)));
        // A packet size of 0 in the table means that neither packet size nor offset is checked for
        // that row; a new transport stream row has to give both.
        if (c.packet_size != 0) {
            EXPECT_EQ(r.packet_size, c.packet_size);
            EXPECT_EQ(r.offset, c.offset);
        }
    }
}

TEST(ProbeInput, ReadsTheVideoCodecFromATransportStreamsProgramMap) {
    // A PAT naming program 1 at PID 0x100, and a PMT listing AC-3 audio
    // then the video stream type.
    const auto packet = [](unsigned pid, const Bytes& section) {
        // The rest of the packet stays 0xFF, which is the stuffing that may follow a section. A
        // section can be 188 - 5 = 183 bytes at most, or the copy would run past the packet.
        Bytes p(188, 0xFF);
        p[0] = 0x47;
        // The 13-bit PID is split over two bytes: 0x100 gives 0x40 | 1 = 0x41 here and 0x00 in the
        // next.
        p[1] = static_cast<uint8_t>(0x40 | pid >> 8);  // payload_unit_start_indicator
        p[2] = static_cast<uint8_t>(pid);
        p[3] = 0x10;  // payload only
        p[4] = 0x00;  // pointer_field
        std::copy(section.begin(), section.end(), p.begin() + 5);
        return p;
    };
    // The section length 0x0D counts 5 bytes of fixed fields, 4 for the program entry and 4 for
    // the CRC. The CRC bytes are zeros, and the probe is expected to read the table all the same.
    // In 0xE1 0x00 the top three bits are reserved, which leaves PID 0x100.
    const Bytes pat = packet(0, {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00, 0, 0, 0, 0});
    // These are the stream types of H.264, HEVC and MPEG-2 video. 0x06 is private data, which
    // names no codec, so the container is recognised but the codec stays unknown.
    for (const auto& [type, codec] : {std::pair{0x1B, VideoCodec::h264}, std::pair{0x24, VideoCodec::hevc},
                                      std::pair{0x02, VideoCodec::mpeg2}, std::pair{0x06, VideoCodec::unknown}}) {
        SCOPED_TRACE(type);
        // The audio entry comes first, so the probe must step over it, using its length fields, to
        // reach the video entry. The section length 0x17 is 9 + 5 + 5 + 4 = 23.
        const Bytes pmt = packet(0x100, {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00, 0x81, 0xE1,
                                         0x02, 0xF0, 0x00, static_cast<uint8_t>(type), 0xE1, 0x01, 0xF0, 0x00, 0, 0, 0, 0});
        Bytes ts = concat(pat, pmt);
        // Two packets with tables are little proof of a transport stream. Eight more make ten
        // evenly spaced sync bytes, and their 0xFF header bytes give PID 0x1FFF, the null packets,
        // so they cannot disturb the tables.
        for (int k = 0; k < 8; ++k) ts = concat(ts, transport(1, 188));
        const ProbeResult r = probe_input(ts.data(), ts.size(), true);
        EXPECT_EQ(r.format, InputFormat::transport_stream);
        EXPECT_EQ(r.codec, codec);
    }
}

}  // namespace
}  // namespace quorvex::cli
