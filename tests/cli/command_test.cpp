// The quorvex command end to end: the built binary run on fixture streams in
// a scratch folder, checked by its exit status, its messages and the files
// it leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/stream_runner.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

namespace fs = std::filesystem;

const std::string kCli = QUORVEX_CLI;

std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// What the library makes of a fixture (tests/data/expected).
Bytes expected_output(const std::string& fixture) { return read_file(data_path("expected/" + fixture + ".out")); }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

uint64_t picture_start_codes(const Bytes& bytes) {
    uint64_t n = 0;
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0) ++n;
    }
    return n;
}

bool contains(const Bytes& bytes, const Bytes& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}


struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

class Command : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_path("case");
        fs::remove_all(root_);
        work_ = root_ / "work";
        fs::create_directories(work_);
    }

    void TearDown() override {
        // Folders made unwritable by a test must not stop the clean-up.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
            if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }

    std::string path(const std::string& name) const { return (work_ / name).string(); }

    Bytes copy_fixture(const std::string& fixture, const std::string& as) {
        Bytes bytes = read_file(data_path(fixture));
        write_file(path(as), bytes);
        return bytes;
    }

    // Names in the work folder, recursively, so stray temporary files show.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(work_)) {
            names.insert(fs::relative(entry.path(), work_).string());
        }
        return names;
    }

    // Runs the command in the work folder. `redirects` replaces the default
    // standard input (/dev/null) and output (captured) when given.
    CliRun run(const std::vector<std::string>& args, const std::string& stdin_redirect = "</dev/null",
               const std::string& stdout_redirect = "") const {
        const std::string out = (root_ / "stdout").string();
        const std::string err = (root_ / "stderr").string();
        // Built by appending only: g++ 12 warns wrongly about `"literal" + string`.
        std::string command = "cd ";
        command += quote(work_.string());
        command += " && ";
        command += quote(kCli);
        for (const std::string& arg : args) {
            command += ' ';
            command += quote(arg);
        }
        command += ' ';
        command += stdin_redirect;
        command += ' ';
        if (stdout_redirect.empty()) {
            command += '>';
            command += quote(out);
        } else {
            command += stdout_redirect;
        }
        command += " 2>";
        command += quote(err);
        CliRun result;
        fs::remove(out);
        run_command(command, &result.status);
        if (fs::exists(out)) result.out = text_of(read_file(out));
        result.err = text_of(read_file(err));
        return result;
    }

    fs::path root_;
    fs::path work_;
};

TEST_F(Command, WritesTheDefaultOutputNextToTheInput) {
    const struct {
        std::vector<std::string> args;
        const char* input;
        const char* output;
    } cases[] = {
        {{"movie.m2v"}, "movie.m2v", "movie.small.m2v"},
        {{"movie"}, "movie", "movie.small"},
        {{"my.holiday.2024.m2v"}, "my.holiday.2024.m2v", "my.holiday.2024.small.m2v"},
        {{"clips.d/take"}, "clips.d/take", "clips.d/take.small"},
        {{"--", "-dash.m2v"}, "-dash.m2v", "-dash.small.m2v"},
    };
    fs::create_directories(work_ / "clips.d");
    const Bytes expected = expected_output("m2_qcif_closedgop.m2v");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        copy_fixture("m2_qcif_closedgop.m2v", c.input);
        std::set<std::string> before = files();
        const CliRun r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(std::string(c.input) + " -> " + c.output), std::string::npos) << r.err;
        EXPECT_EQ(read_file(path(c.output)), expected);
        before.insert(c.output);
        EXPECT_EQ(files(), before);
    }
}

TEST_F(Command, StandardInputAndOutputCarryTheSameStreamAsFiles) {
    const Bytes input = copy_fixture("tiny_m2enc_cif_field.m2v", "field.m2v");
    // The library prints a notice at every second field.
    const std::size_t notices = picture_start_codes(input) / 2;
    ASSERT_GT(notices, 0u);

    const CliRun file_mode = run({"field.m2v", "file.m2v"});
    ASSERT_EQ(file_mode.status, 0) << file_mode.err;
    EXPECT_EQ(occurrences(file_mode.out, "Notice!\n"), notices);  // left where the library puts it
    const Bytes file_output = read_file(path("file.m2v"));
    EXPECT_EQ(file_output, expected_output("tiny_m2enc_cif_field.m2v"));

    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* stdin_redirect;
    } cases[] = {
        {"file to standard output", {"field.m2v", "-"}, "</dev/null"},
        {"standard input to standard output", {"-"}, "<field.m2v"},
        {"standard input to standard output, named", {"-", "-"}, "<field.m2v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun r = run(c.args, c.stdin_redirect);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(bytes_of(r.out), file_output);
        EXPECT_FALSE(contains(bytes_of(r.out), bytes_of("Notice!")));
        EXPECT_EQ(occurrences(r.err, "Notice!\n"), notices);
        EXPECT_NE(r.err.find("-> standard output"), std::string::npos) << r.err;
    }

    const CliRun from_stdin = run({"-", "from_stdin.m2v"}, "<field.m2v");
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(read_file(path("from_stdin.m2v")), file_output);
    EXPECT_NE(from_stdin.err.find("standard input -> from_stdin.m2v"), std::string::npos) << from_stdin.err;
}

TEST_F(Command, StreamPipedIntoADecoderDecodesAsTheFile) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    copy_fixture("tiny_m2enc_cif_field.m2v", "field.m2v");
    ASSERT_EQ(run({"field.m2v", "file.m2v"}).status, 0);
    const std::string status_file = (root_ / "status").string();
    const std::string cd = "cd " + quote(work_.string()) + " && ";
    int status = 0;
    const std::string piped = run_command(cd + "{ " + quote(kCli) + " field.m2v - 2>/dev/null; echo $? >" +
                                              quote(status_file) + "; } | ffmpeg -nostdin -v error -i - -f framemd5 - 2>&1",
                                          &status);
    ASSERT_EQ(status, 0) << piped;
    EXPECT_EQ(text_of(read_file(status_file)), "0\n");
    const std::string from_file = run_command(cd + "ffmpeg -nostdin -v error -i file.m2v -f framemd5 - 2>&1");
    EXPECT_GT(occurrences(piped, "\n0,"), 0u) << piped;  // decoded pictures, no error text
    EXPECT_EQ(piped, from_file);
}

TEST_F(Command, NeverOverwritesTheInput) {
    const Bytes input = copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    fs::create_directories(work_ / "sub");
    fs::create_hard_link(work_ / "clip.m2v", work_ / "hard.m2v");
    fs::create_symlink("clip.m2v", work_ / "soft.m2v");
    const std::set<std::string> before = files();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* stdin_redirect;
        const char* stdout_redirect;
    } cases[] = {
        {"same name", {"clip.m2v", "clip.m2v"}, "</dev/null", ""},
        {"another path", {"clip.m2v", "./sub/../clip.m2v"}, "</dev/null", ""},
        {"hard link", {"clip.m2v", "hard.m2v"}, "</dev/null", ""},
        {"symbolic link", {"soft.m2v", "clip.m2v"}, "</dev/null", ""},
        {"link to the input", {"clip.m2v", "soft.m2v"}, "</dev/null", ""},
        {"standard input is the output", {"-", "clip.m2v"}, "<clip.m2v", ""},
        {"standard output appends to the input", {"clip.m2v", "-"}, "</dev/null", ">>clip.m2v"},
    };
    for (const auto& c : cases) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (force ? " with --force" : ""));
            std::vector<std::string> args = c.args;
            if (force) args.insert(args.begin(), "--force");
            const CliRun r = run(args, c.stdin_redirect, c.stdout_redirect);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("refusing to overwrite it"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(path("clip.m2v")), input);
            EXPECT_EQ(files(), before);
        }
    }
}

TEST_F(Command, ReplacesAnExistingOutputOnlyWhenForced) {
    copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    write_file(path("out.m2v"), bytes_of("keep me"));
    const std::set<std::string> before = files();

    const CliRun refused = run({"clip.m2v", "out.m2v"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("out.m2v exists; use -f (--force) to overwrite it"), std::string::npos) << refused.err;
    EXPECT_EQ(text_of(read_file(path("out.m2v"))), "keep me");

    for (const char* force : {"-f", "--force"}) {
        SCOPED_TRACE(force);
        write_file(path("out.m2v"), bytes_of("keep me"));
        const CliRun r = run({force, "clip.m2v", "out.m2v"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path("out.m2v")), expected_output("m2_qcif_closedgop.m2v"));
        EXPECT_EQ(files(), before);
    }
}

TEST_F(Command, RejectedStreamLeavesNoFileBehind) {
    copy_fixture("reject_422.m2v", "pro.m2v");
    write_file(path("old.m2v"), bytes_of("old output"));
    const std::set<std::string> before = files();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* ending;
    } cases[] = {
        {"default output", {"pro.m2v"}, "no output written"},
        {"existing output, forced", {"-f", "pro.m2v", "old.m2v"}, "no output written"},
        {"standard output", {"pro.m2v", "-"}, "the stream on standard output is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("bad extension\n", 0), 0u) << r.err;  // the library's own message first
        EXPECT_NE(r.err.find("quorvex: pro.m2v: stream rejected: only 4:2:0 streams are supported, and this one is 4:2:2"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.ending), std::string::npos) << r.err;
        EXPECT_EQ(files(), before);
        EXPECT_EQ(text_of(read_file(path("old.m2v"))), "old output");
    }
}

TEST_F(Command, ExplainsInputThatIsNotAnElementaryStream) {
    const Bytes elementary = read_file(data_path("m2_qcif_closedgop.m2v"));
    Bytes random(300000);
    const TestSeed seed(1);
    std::mt19937 generator(seed);
    for (uint8_t& b : random) b = static_cast<uint8_t>(generator());
    ASSERT_FALSE(contains(random, {0x00, 0x00, 0x01, 0xB3}));
    // A pack header, then video that carries sequence headers: the container
    // must be recognised although a sequence header follows.
    const Bytes program =
        concat({0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8}, elementary);
    Bytes transport;
    for (std::size_t at = 0; at < elementary.size(); at += 184) {
        const Bytes header = {0x47, 0x41, 0x00, 0x10};
        transport.insert(transport.end(), header.begin(), header.end());
        const std::size_t n = std::min<std::size_t>(184, elementary.size() - at);
        transport.insert(transport.end(), elementary.begin() + static_cast<std::ptrdiff_t>(at),
                         elementary.begin() + static_cast<std::ptrdiff_t>(at + n));
        transport.resize(transport.size() + 184 - n, 0xFF);
    }
    write_file(path("noise.bin"), random);
    write_file(path("empty.m2v"), {});
    write_file(path("movie.vob"), program);
    write_file(path("movie.ts"), transport);
    write_file(path("clip.m2v"), transport);
    write_file(path("my movie.ts"), transport);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* stdin_redirect;
        std::vector<std::string> messages;
    } cases[] = {
        {"random bytes", {"noise.bin"}, "</dev/null",
         {"quorvex: noise.bin: not an MPEG video elementary stream: no sequence header found"}},
        {"empty file", {"empty.m2v"}, "</dev/null", {"empty.m2v: the input is empty"}},
        {"program stream", {"movie.vob"}, "</dev/null",
         {"movie.vob: this is an MPEG program stream", "ffmpeg -i movie.vob -map 0:v:0 -c copy -f mpeg2video movie.m2v"}},
        {"transport stream", {"movie.ts"}, "</dev/null",
         {"movie.ts: this is an MPEG transport stream", "ffmpeg -i movie.ts -map 0:v:0 -c copy -f mpeg2video movie.m2v"}},
        {"transport stream named like a stream", {"clip.m2v"}, "</dev/null",
         {"ffmpeg -i clip.m2v -map 0:v:0 -c copy -f mpeg2video clip.video.m2v"}},
        {"name with a space", {"my movie.ts"}, "</dev/null",
         {"ffmpeg -i 'my movie.ts' -map 0:v:0 -c copy -f mpeg2video 'my movie.m2v'"}},
        {"transport stream on standard input", {"-", "out.m2v"}, "<movie.ts",
         {"standard input: this is an MPEG transport stream", "ffmpeg -i in.ts -map 0:v:0 -c copy -f mpeg2video in.m2v"}},
    };
    const std::set<std::string> before = files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun r = run(c.args, c.stdin_redirect);
        EXPECT_EQ(r.status, 1);
        for (const std::string& message : c.messages) EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(files(), before);
    }

    // Containers as ffmpeg writes them.
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    for (const char* format : {"vob", "mpegts"}) {
        SCOPED_TRACE(format);
        const std::string name = std::string("real.") + format;
        int status = 0;
        run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=s=176x144:d=1 -c:v mpeg2video -f " +
                        std::string(format) + " -y " + quote(path(name)),
                    &status);
        ASSERT_EQ(status, 0);
        const CliRun r = run({name});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("this is an MPEG ") + (format == std::string("vob") ? "program" : "transport")),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("ffmpeg -i " + name + " -map 0:v:0 -c copy -f mpeg2video real.m2v"), std::string::npos) << r.err;
    }
}

// The text of a field of a flat JSON object: a number, null, or a string
// with its escapes as written.
std::string json_field(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const std::size_t at = json.find(tag);
    if (at == std::string::npos) return "<missing>";
    std::size_t from = at + tag.size();
    std::size_t to = from;
    if (json[from] == '"') {
        for (to = from + 1; to < json.size() && json[to] != '"'; ++to) {
            if (json[to] == '\\') ++to;
        }
        return json.substr(from, to + 1 - from);
    }
    to = json.find_first_of(",}", from);
    return json.substr(from, to - from);
}

TEST_F(Command, JsonFiguresMatchTheFiles) {
    const Bytes closed = read_file(data_path("m2_qcif_closedgop.m2v"));
    const Bytes open_start = read_file(data_path("tiny_opengop_start_altscan.m2v"));
    const Bytes size_change = concat(read_file(data_path("m2_odd_100x76.m2v")), open_start);
    const struct {
        const char* input;
        Bytes stream;
        const char* json_name;
        const char* reason;  // a part of drop_reason, or null
    } cases[] = {
        {"closed.m2v", closed, "\"closed.m2v\"", nullptr},
        {"field.m2v", read_file(data_path("tiny_m2enc_cif_field.m2v")), "\"field.m2v\"", nullptr},
        {"open.m2v", open_start, "\"open.m2v\"", "starts with an open GOP"},
        {"cut.m2v", cut_at_second_picture(closed), "\"cut.m2v\"", "starts in the middle of a GOP"},
        {"joined.m2v", size_change, "\"joined.m2v\"", "picture size changes from 100x76 to 176x144"},
        {"we\"ird\\name.m2v", closed, R"("we\"ird\\name.m2v")", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        write_file(path(c.input), c.stream);
        const CliRun r = run({"--json", "-f", c.input, "out.m2v"});
        ASSERT_EQ(r.status, 0) << r.err;
        // One object on one line, and nothing else on standard output: the
        // field stream's notices and the summary stay on standard error.
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.front(), '{');
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_EQ(r.out[r.out.size() - 2], '}');
        EXPECT_EQ(r.err.find("pictures:"), std::string::npos) << r.err;

        const Bytes output = read_file(path("out.m2v"));
        const uint64_t in_pictures = picture_start_codes(c.stream);
        const uint64_t out_pictures = picture_start_codes(output);
        EXPECT_EQ(json_field(r.out, "input"), c.json_name);
        EXPECT_EQ(json_field(r.out, "output"), "\"out.m2v\"");
        EXPECT_EQ(json_field(r.out, "input_bytes"), std::to_string(fs::file_size(path(c.input))));
        EXPECT_EQ(json_field(r.out, "output_bytes"), std::to_string(fs::file_size(path("out.m2v"))));
        EXPECT_EQ(json_field(r.out, "pictures_in"), std::to_string(in_pictures));
        EXPECT_EQ(json_field(r.out, "pictures_out"), std::to_string(out_pictures));
        EXPECT_EQ(json_field(r.out, "pictures_dropped"), std::to_string(in_pictures - out_pictures));
        const double reduction = 100.0 * (1.0 - static_cast<double>(output.size()) / static_cast<double>(c.stream.size()));
        EXPECT_NEAR(std::stod(json_field(r.out, "reduction_percent")), reduction, 0.006);
        const long long ended = std::stoll(json_field(r.out, "pictures_ended"));
        EXPECT_GT(ended, 0);
        EXPECT_LE(ended, static_cast<long long>(in_pictures));  // dropped pictures end too
        EXPECT_GE(std::stod(json_field(r.out, "elapsed_seconds")), 0.0);
        EXPECT_GE(std::stod(json_field(r.out, "speed_mb_per_second")), 0.0);
        const std::string reason = json_field(r.out, "drop_reason");
        if (c.reason == nullptr) {
            EXPECT_EQ(reason, "null");
            EXPECT_EQ(in_pictures, out_pictures);
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            EXPECT_GT(in_pictures, out_pictures);
        }
    }
}

TEST_F(Command, SummaryReportsTheFiguresAndTheDropReason) {
    copy_fixture("tiny_opengop_start_altscan.m2v", "open.m2v");
    const CliRun r = run({"open.m2v"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes input = read_file(path("open.m2v"));
    const Bytes output = read_file(path("open.small.m2v"));
    const uint64_t in_pictures = picture_start_codes(input);
    const uint64_t out_pictures = picture_start_codes(output);
    ASSERT_GT(in_pictures, out_pictures);
    const auto thousands = [](uint64_t v) {
        std::string digits = std::to_string(v), out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
            out += digits[i];
        }
        return out;
    };
    EXPECT_NE(r.err.find("open.m2v -> open.small.m2v: " + thousands(input.size()) + " -> " + thousands(output.size()) +
                         " bytes"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("pictures: " + std::to_string(in_pictures) + " in, " + std::to_string(out_pictures) + " out, " +
                         std::to_string(in_pictures - out_pictures) + " dropped"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("quorvex: dropped because the stream starts with an open GOP"), std::string::npos) << r.err;

    const CliRun quiet = run({"-q", "-f", "open.m2v"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(read_file(path("open.small.m2v")), output);
}

TEST_F(Command, FailuresAndUsageErrorsHaveTheirOwnStatuses) {
    copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    fs::create_directories(work_ / "folder");
    const std::set<std::string> before = files();
    const std::string try_help = "Try 'quorvex --help' for more information.";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{}, 2, "quorvex: missing INPUT operand\n" + try_help},
        {{"--bogus", "clip.m2v"}, 2, "quorvex: unrecognized option '--bogus'\n" + try_help},
        {{"-z", "clip.m2v"}, 2, "quorvex: invalid option -- 'z'\n" + try_help},
        {{"clip.m2v", "a.m2v", "b.m2v"}, 2, "quorvex: extra operand 'b.m2v'\n" + try_help},
        {{"--json", "clip.m2v", "-"}, 2, "cannot be combined with OUTPUT '-'\n" + try_help},
        {{"missing.m2v"}, 1, "quorvex: cannot open missing.m2v: No such file or directory\n"},
        {{"folder"}, 1, "quorvex: folder: Is a directory\n"},
        {{"clip.m2v", "nowhere/out.m2v"}, 1, "quorvex: cannot write nowhere/out.m2v: No such file or directory\n"},
        {{"clip.m2v", "folder"}, 1, "quorvex: folder: Is a directory\n"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += "[" + a + "] ";
        SCOPED_TRACE(trace);
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(files(), before);
    }

    // A device is written to, not replaced, and needs no --force.
    const CliRun to_null = run({"clip.m2v", "/dev/null"});
    EXPECT_EQ(to_null.status, 0) << to_null.err;
    struct stat null_stat {};
    ASSERT_EQ(::stat("/dev/null", &null_stat), 0);
    EXPECT_TRUE(S_ISCHR(null_stat.st_mode));
}

TEST_F(Command, ReportsPermissionErrorsWithTheirPath) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
    copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    fs::create_directories(work_ / "folder");
    fs::permissions(path("clip.m2v"), fs::perms::none);
    const CliRun unreadable = run({"clip.m2v", "x.m2v"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("cannot open clip.m2v: Permission denied"), std::string::npos) << unreadable.err;
    fs::permissions(path("clip.m2v"), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(work_ / "folder", fs::perms::owner_read | fs::perms::owner_exec);
    const CliRun unwritable = run({"clip.m2v", "folder/out.m2v"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot write folder/out.m2v: Permission denied"), std::string::npos) << unwritable.err;
}

TEST_F(Command, HelpAndVersion) {
    for (const char* option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        const CliRun r = run({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "quorvex " QUORVEX_CLI_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const CliRun r = run({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: quorvex [OPTION]... INPUT [OUTPUT]\n", 0), 0u) << r.out;
        for (const char* part : {"\nOptions:\n", "\nExit status:\n", "\nExamples:\n", "  -f, --force ", "  -q, --quiet ",
                                 "      --json ", "  -h, --help ", "  -V, --version ", "      -- ", "\n  0  success",
                                 "\n  1  failure", "\n  2  usage error"}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        }
    }
}

TEST_F(Command, ShowsProgressOnlyOnATerminal) {
    if (!have_program("script")) GTEST_SKIP() << "script (util-linux) not installed";
    const std::string cd = "cd " + quote(work_.string()) + " && ";
    const auto on_terminal = [&](const std::string& options) {
        const std::string command = quote(kCli) + " " + options + " long.m2v";
        return run_command(cd + "script -qefc " + quote(command) + " /dev/null </dev/null");
    };
    // The input must outlast the first progress interval, however fast the
    // machine: it starts at 50 MB and doubles until a progress line shows
    // (at most 400 MB).
    const Bytes piece = read_file(data_path("m2_qcif_closedgop.m2v"));
    Bytes input;
    std::string shown;
    for (int pieces = 400; pieces <= 3200; pieces *= 2) {
        while (input.size() < static_cast<std::size_t>(pieces) * piece.size()) {
            input.insert(input.end(), piece.begin(), piece.end());
        }
        write_file(path("long.m2v"), input);
        shown = on_terminal("-f");
        if (shown.find("\rquorvex: ") != std::string::npos) break;
    }
    EXPECT_NE(shown.find("\rquorvex: "), std::string::npos) << shown;
    for (const char* part : {"%, ", " MB, ", " MB/s, ", " pictures", " left"}) EXPECT_NE(shown.find(part), std::string::npos) << part;
    EXPECT_NE(shown.find("long.m2v -> long.small.m2v"), std::string::npos) << shown;

    EXPECT_EQ(on_terminal("-f -q"), "");

    const CliRun not_terminal = run({"-f", "long.m2v"});
    EXPECT_EQ(not_terminal.status, 0);
    EXPECT_EQ(not_terminal.err.find('\r'), std::string::npos) << not_terminal.err;
}

TEST_F(Command, RefusesToWriteTheStreamToATerminal) {
    if (!have_program("script")) GTEST_SKIP() << "script (util-linux) not installed";
    copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    const std::string command = quote(kCli) + " clip.m2v -";
    int status = 0;
    const std::string shown =
        run_command("cd " + quote(work_.string()) + " && script -qefc " + quote(command) + " /dev/null </dev/null", &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(shown.find("refusing to write the stream to a terminal"), std::string::npos) << shown;
    EXPECT_EQ(files(), std::set<std::string>{"clip.m2v"});
}

TEST_F(Command, InterruptedRunLeavesNoFileBehind) {
    const Bytes input = read_file(data_path("m2_qcif_closedgop.m2v"));
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        int feed[2];
        ASSERT_EQ(::pipe(feed), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(feed[0], STDIN_FILENO);
            ::close(feed[0]);
            ::close(feed[1]);
            if (::chdir(work_.c_str()) != 0) ::_exit(127);
            ::execl(kCli.c_str(), "quorvex", "-q", "-", "out.m2v", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(feed[0]);
        // Part of the stream, then the pipe stays open: the command waits
        // for more with its temporary file in place.
        ASSERT_EQ(::write(feed[1], input.data(), input.size() / 2), static_cast<ssize_t>(input.size() / 2));
        bool temporary_seen = false;
        for (int i = 0; i < 1000 && !temporary_seen; ++i) {
            for (const std::string& name : files()) temporary_seen = temporary_seen || name.rfind(".out.m2v.", 0) == 0;
            if (!temporary_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(temporary_seen);
        ::kill(child, signal_number);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(feed[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_EQ(files(), std::set<std::string>{});
    }
}

}  // namespace
}  // namespace quorvex::test
