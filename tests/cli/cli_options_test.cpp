// The command's option parsing and its start-code scanning, linked directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_options.h"
#include "stream_scan.h"
#include "support/stream_runner.h"

namespace quorvex::cli {
namespace {

using test::Bytes;
using test::concat;
using test::cut_at_second_picture;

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

struct ParseCase {
    std::vector<std::string> args;
    Action action;
    std::string input;
    std::string output;
    bool force, quiet, json;
    std::string error;  // a part of the message, for usage errors
};

TEST(ParseCommandLine, AcceptsGnuStyleOptionsAndRejectsTheRest) {
    const ParseCase cases[] = {
        {{"in.m2v"}, Action::run, "in.m2v", "in.small.m2v", false, false, false, ""},
        {{"in.m2v", "out.m2v"}, Action::run, "in.m2v", "out.m2v", false, false, false, ""},
        {{"-fq", "in.m2v"}, Action::run, "in.m2v", "in.small.m2v", true, true, false, ""},
        {{"in.m2v", "--json", "--force", "o"}, Action::run, "in.m2v", "o", true, false, true, ""},
        {{"--qu", "--fo", "in.m2v"}, Action::run, "in.m2v", "in.small.m2v", true, true, false, ""},
        {{"--", "-q", "--json"}, Action::run, "-q", "--json", false, false, false, ""},
        {{"-", "-"}, Action::run, "-", "-", false, false, false, ""},
        {{"-"}, Action::run, "-", "-", false, false, false, ""},
        {{"--json", "-", "out.m2v"}, Action::run, "-", "out.m2v", false, false, true, ""},
        {{"in.m2v", "--help", "--bogus"}, Action::usage_error, "", "", false, false, false, "unrecognized option '--bogus'"},
        {{"in.m2v", "--help"}, Action::help, "", "", false, false, false, ""},
        {{"-h"}, Action::help, "", "", false, false, false, ""},
        {{"--version", "in.m2v"}, Action::version, "", "", false, false, false, ""},
        {{"-V"}, Action::version, "", "", false, false, false, ""},
        {{}, Action::usage_error, "", "", false, false, false, "missing INPUT"},
        {{"-f"}, Action::usage_error, "", "", false, false, false, "missing INPUT"},
        {{"a", "b", "c"}, Action::usage_error, "", "", false, false, false, "extra operand 'c'"},
        {{"-x", "in.m2v"}, Action::usage_error, "", "", false, false, false, "invalid option -- 'x'"},
        {{"-fz", "in.m2v"}, Action::usage_error, "", "", false, false, false, "invalid option -- 'z'"},
        {{"--json=yes", "in.m2v"}, Action::usage_error, "", "", false, false, false, "'--json' doesn't allow an argument"},
        {{"--json", "in.m2v", "-"}, Action::usage_error, "", "", false, false, false, "--json"},
        {{"--json", "-"}, Action::usage_error, "", "", false, false, false, "--json"},
        {{"", "out.m2v"}, Action::usage_error, "", "", false, false, false, "empty"},
        {{"in.m2v", ""}, Action::usage_error, "", "", false, false, false, "empty"},
    };
    for (const ParseCase& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += "[" + a + "] ";
        SCOPED_TRACE(trace);
        const CommandLine parsed = parse_command_line(c.args);
        ASSERT_EQ(parsed.action, c.action) << parsed.error;
        if (c.action == Action::usage_error) {
            EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        }
        if (c.action != Action::run) continue;
        EXPECT_EQ(parsed.options.input, c.input);
        EXPECT_EQ(parsed.options.output, c.output);
        EXPECT_EQ(parsed.options.force, c.force);
        EXPECT_EQ(parsed.options.quiet, c.quiet);
        EXPECT_EQ(parsed.options.json, c.json);
    }
}

// Counts picture start codes the slow, obvious way.
uint64_t count_pictures(const Bytes& bytes) {
    uint64_t n = 0;
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0) ++n;
    }
    return n;
}

uint64_t scan_in_pieces(const Bytes& bytes, std::size_t piece) {
    StartCodeScanner scanner(false);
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
    const uint64_t expected = count_pictures(bytes);
    ASSERT_EQ(expected, 5u);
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
        EXPECT_GT(expected, 0u);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4095}, bytes.size()}) {
            EXPECT_EQ(scan_in_pieces(bytes, piece), expected) << "piece " << piece;
        }
    }
}

StreamFacts facts_of(const Bytes& bytes, std::size_t piece = 1000) {
    StreamFacts facts;
    for (std::size_t at = 0; at < bytes.size(); at += piece) facts.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    return facts;
}

// Pictures before the first I picture header.
uint64_t pictures_before_first_i(const Bytes& stream) {
    uint64_t n = 0;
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
        const StreamFacts facts = facts_of(c.stream);
        EXPECT_EQ(facts.dropped_at_start(), c.at_start);
        EXPECT_EQ(facts.dropped_after_size_change(), c.after_size_change);
        const std::string reason = facts.drop_reason();
        if (*c.reason == '\0') {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

TEST(StreamFacts, NamesWhatTheLibraryRejects) {
    EXPECT_EQ(facts_of(test::read_file(test::data_path("m2_qcif_closedgop.m2v"))).rejection_reason(), "");
    const std::string reason = facts_of(test::read_file(test::data_path("reject_422.m2v"))).rejection_reason();
    EXPECT_NE(reason.find("only 4:2:0 streams are supported"), std::string::npos) << reason;
    EXPECT_NE(reason.find("4:2:2"), std::string::npos) << reason;
}

TEST(DetectContainer, RecognisesProgramAndTransportStreams) {
    const Bytes elementary = test::read_file(test::data_path("m2_qcif_closedgop.m2v"));
    const Bytes program = concat({0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01}, elementary);
    Bytes transport(188 * 6, 0xFF);
    for (std::size_t k = 0; k < 6; ++k) transport[k * 188] = 0x47;
    Bytes broken_transport = transport;
    broken_transport[3 * 188] = 0x00;
    const Bytes one_packet(transport.begin(), transport.begin() + 188);
    const Bytes just_past_one_packet(transport.begin(), transport.begin() + 189);
    const struct {
        const char* name;
        Bytes bytes;
        InputKind kind;
    } cases[] = {
        {"elementary stream", elementary, InputKind::elementary_or_unknown},
        {"program stream", program, InputKind::program_stream},
        {"transport stream", transport, InputKind::transport_stream},
        {"sync byte missing at packet 3", broken_transport, InputKind::elementary_or_unknown},
        {"a single packet", one_packet, InputKind::elementary_or_unknown},
        {"a packet and one sync byte", just_past_one_packet, InputKind::transport_stream},
        {"empty", Bytes{}, InputKind::elementary_or_unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_container(c.bytes.data(), c.bytes.size()), c.kind);
    }
}

}  // namespace
}  // namespace quorvex::cli
