// The quorvex command end to end: the built binary run on fixture streams in
// a scratch folder, checked by its exit status, its messages and the files
// it leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/stream_runner.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The path comes from the build. run() changes into the work folder before it starts the program,
// so a relative path would no longer lead to it.
const std::string kCli = QUORVEX_CLI;

// Inside single quotes the shell treats nothing as special but the single quote itself, so that
// one is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'. An empty argument becomes '' and so still reaches the command.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// What the library makes of a fixture (tests/data/expected).
Bytes expected_output(const std::string& fixture) { return read_file(data_path("expected/" + fixture + ".out")); }

// Keeps zero bytes, as the length comes from the iterators, so a binary stream survives the trip
// through a string and back through bytes_of.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A plain count made from the bytes alone, so the figures the command reports can be compared with
// something that shares no code with it.
uint64_t picture_start_codes(const Bytes& bytes) {
    uint64_t n = 0;
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0) ++n;
    }
    return n;
}

std::string thousands(uint64_t v) {
    const std::string digits = std::to_string(v);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the number of digits still to come is a multiple of three. For
        // 1234567 that is at i = 1 and i = 4, giving 1,234,567; the test i > 0 stops 123456 from
        // starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The JSON objects of a standard output, one per line.
std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> objects;
    std::istringstream in(out);
    // Json::parse throws on a line that is not JSON, an empty one included, so stray text on
    // standard output fails the test by itself.
    for (std::string line; std::getline(in, line);) objects.push_back(Json::parse(line));
    return objects;
}

// std::getline drops the line end and does not report an empty line after the last one, so
// "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct CliRun {
    // Stays -1, which no exit status equals, until run_command has stored the real one.
    int status = -1;
    std::string out;
    std::string err;
};

// Gives a test its own scratch folder. The command runs in work_, while its captured output is
// kept one level up in root_, so files() shows exactly what the test and the command put into the
// work folder.
class Command : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_path("case");
        // Clears what an earlier run may have left under the same path, before the work folder is
        // made anew; otherwise old files would show up in files().
        fs::remove_all(root_);
        work_ = root_ / "work";
        fs::create_directories(work_);
    }

    void TearDown() override {
        // Folders made unwritable by a test must not stop the clean-up.
        std::error_code ignored;
        // The loop body runs before the iterator descends, so a folder gets its permissions back
        // before its contents are listed. The error_code overload keeps an unreadable or vanished
        // folder from throwing during clean-up.
        for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
            if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }

    std::string path(const std::string& name) const { return (work_ / name).string(); }

    // Returns the bytes as well, so that a test can later check the copy on disk against them.
    Bytes copy_fixture(const std::string& fixture, const std::string& as) {
        Bytes bytes = read_file(data_path(fixture));
        write_file(path(as), bytes);
        return bytes;
    }

    // Names in the work folder, recursively, so stray temporary files show.
    std::set<std::string> files() const {
        std::set<std::string> names;
        // Folders are listed too, not only files, so a test that makes a folder has to expect its
        // name. The paths are relative to the work folder, as in "out/a.small.m2v".
        for (const auto& entry : fs::recursive_directory_iterator(work_)) {
            names.insert(fs::relative(entry.path(), work_).string());
        }
        return names;
    }

    // Runs the command in the work folder. The redirects replace the default
    // standard input (/dev/null) and output (captured) when given; `prefix`
    // is shell text put before the command (settings, a wrapper program).
    CliRun run(const std::vector<std::string>& args, const std::string& stdin_redirect = "</dev/null",
               const std::string& stdout_redirect = "", const std::string& prefix = "") const {
        const std::string out = (root_ / "stdout").string();
        const std::string err = (root_ / "stderr").string();
        // Built by appending only: g++ 12 warns wrongly about `"literal" + string`.
        std::string command = "cd ";
        command += quote(work_.string());
        command += " && ";
        command += prefix;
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
        // When the caller redirects standard output elsewhere, this run does not create the
        // capture file. A file left by the previous run would then be returned as this one's
        // output, so it has to go first.
        fs::remove(out);
        run_command(command, &result.status);
        if (fs::exists(out)) result.out = text_of(read_file(out));
        result.err = text_of(read_file(err));
        return result;
    }

    // Runs a shell command in the work folder; true when it succeeds.
    bool shell(const std::string& command) const {
        int status = 0;
        // The error output is merged so that a failure message shows it. In a chain of commands
        // joined with && the redirect applies to the last one only. A failure is recorded here,
        // and the return value lets the caller stop with ASSERT_TRUE.
        const std::string output = run_command("cd " + quote(work_.string()) + " && " + command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << "\n" << output;
        return status == 0;
    }

    fs::path root_;
    fs::path work_;
};

// The listing taken before the run plus the one expected output must equal the listing after it,
// which would also reveal a temporary file. The name "-dash.m2v" needs the "--" before it, or it
// would be parsed as options.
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
    // Has to exist before the loop, because the row "clips.d/take" has its fixture copied into it.
    fs::create_directories(work_ / "clips.d");
    const Bytes expected = expected_output("m2_qcif_closedgop.m2v");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        copy_fixture("m2_qcif_closedgop.m2v", c.input);
        // Taken anew for each row: the inputs and outputs of earlier rows stay in the folder and
        // belong to the state before.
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

// The ratio a run of the mode reports it kept, in the library's unit.
int64_t ten_thousandths_used(const Json& summary) {
    // Rounded and not cut, because a decimal such as 0.7 has no exact binary form and the product
    // may lie just below the whole number.
    return std::llround(summary["ratio_used"].get<double>() * 10000);
}

// --ratio: the rate-distortion mode, whose output is what the streaming
// interface gives at the ratio the kept pass used (the target itself when
// one pass was enough); a smaller ratio, a smaller output.
TEST_F(Command, RatioChoosesTheRateDistortionMode) {
    const Bytes input = copy_fixture("m2_cif_dc9_ibp.m2v", "in.m2v");
    // One more than the input, so the first output passes the "smaller than the last" check even
    // if nothing was saved. After that the check relies on the ratios being listed from large to
    // small.
    std::size_t last = input.size() + 1;
    for (const char* ratio : {"0.9", "70%", "0.5"}) {
        SCOPED_TRACE(ratio);
        // -f is needed because the rounds write to the same out.m2v.
        const CliRun r = run({"-f", "--json", "--ratio", ratio, "-o", "out.m2v", "in.m2v"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json summary = json_lines(r.out).at(0);
        const Bytes out = read_file(path("out.m2v"));
        const int64_t target = std::string(ratio) == "0.9" ? 9000 : std::string(ratio) == "70%" ? 7000 : 5000;
        // After a single pass the ratio used is the target itself. With more passes it is a
        // corrected value, so it can only be taken from the report and fed to the streaming
        // interface, which must then give the same bytes.
        if (summary["passes"] == 1) {
            EXPECT_EQ(ten_thousandths_used(summary), target) << summary;
        }
        EXPECT_EQ(out, test::run_stream_api(input, ten_thousandths_used(summary))) << summary;
        EXPECT_EQ(summary["target_reached"], true) << summary;
        EXPECT_LT(out.size(), last);
        last = out.size();
    }
    // The summary and the JSON object say whether the target was met; a
    // target below what the mode gives is met as closely as it can.
    const struct {
        const char* ratio;
        bool reached;
    } targets[] = {{"50%", true}, {"1%", false}};
    // Both forms are run because --json replaces the summary line. A target that is missed is not
    // a failure: the status stays 0, the text adds "not reached", and target_side turns from null
    // to "above", meaning that the output is larger than asked.
    for (const auto& c : targets) {
        SCOPED_TRACE(c.ratio);
        const CliRun r = run({"-f", "--ratio", c.ratio, "-o", "out.m2v", "in.m2v"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("; target ") + (c.reached ? "50.0%" : "1.0% not reached")), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not reached") == std::string::npos, c.reached) << r.err;
        const CliRun j = run({"-f", "--json", "--ratio", c.ratio, "-o", "out.m2v", "in.m2v"});
        ASSERT_EQ(json_lines(j.out).size(), 1u) << j.out;
        EXPECT_EQ(json_lines(j.out)[0]["target_reached"], c.reached);
        EXPECT_EQ(json_lines(j.out)[0]["target_side"], c.reached ? Json() : Json("above"));
    }
    EXPECT_EQ(run({"-f", "-o", "out.m2v", "in.m2v"}).err.find("target"), std::string::npos) << "no target, no word";
    // A bad value is a usage error, status 2, found before any work starts, so not even the
    // default output may appear.
    const CliRun bad = run({"--ratio", "1.5", "in.m2v"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--ratio"), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(path("in.small.m2v")));
}

// --size is the ratio of the size to all inputs together; it needs inputs
// whose size is known and cannot ask for more than they hold.
TEST_F(Command, SizeIsTheRatioOfAllInputsTogether) {
    const Bytes a = copy_fixture("m2_cif_dc9_ibp.m2v", "a.m2v");
    const Bytes b = copy_fixture("tiny_m2enc_cif_field.m2v", "b.m2v");
    const uint64_t total = a.size() + b.size();
    // Multiplied before dividing: in integers 6 / 10 would be 0.
    const uint64_t target = total * 6 / 10;
    fs::create_directory(path("out"));
    // The target covers both files together, so the share both inputs are given is target / total,
    // about 0.6, and not the target itself.
    const CliRun ok = run({"--json", "--size", std::to_string(target), "--output-dir", "out", "a.m2v", "b.m2v"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    // Each input aims at its share of the size; one that misses it is made
    // again at its own corrected ratio. Each fits its share, so all fit.
    const std::vector<Json> summaries = json_lines(ok.out);
    ASSERT_EQ(summaries.size(), 2u) << ok.out;
    const double share = static_cast<double>(target) / static_cast<double>(total);
    uint64_t written = 0;
    for (const Json& summary : summaries) {
        SCOPED_TRACE(summary.dump());
        // Looked up by name, so the check does not depend on the order of the objects.
        const Bytes& input = summary["input"] == "a.m2v" ? a : b;
        const Bytes out = read_file(path(summary["output"].get<std::string>()));
        EXPECT_NEAR(summary["target_ratio"].get<double>(), share, 1e-6);
        if (summary["passes"] == 1) {
            EXPECT_EQ(ten_thousandths_used(summary), std::llround(share * 10000));
        }
        EXPECT_EQ(out, test::run_stream_api(input, ten_thousandths_used(summary)));
        EXPECT_EQ(summary["target_reached"], true);
        // An upper limit without tolerance: the command treats a size as room that must not be
        // exceeded. Since both outputs stay within their share, their sum stays within the target.
        EXPECT_LE(static_cast<double>(out.size()), share * static_cast<double>(input.size()));
        written += out.size();
    }
    EXPECT_LE(written, target);
    // The other side of the limit: an output far below the size would waste what the user allowed,
    // so the sum may fall short by 3% at most.
    EXPECT_GE(static_cast<double>(written), 0.97 * static_cast<double>(target));

    // A total that is one byte too large is already refused, which pins the limit exactly.
    // Standard input is refused even when the shell connects it to a regular file, and also when
    // only one of several inputs is standard input, because the total cannot be formed.
    const struct {
        std::vector<std::string> args;
        const char* stdin_redirect;
        const char* message;
    } refused[] = {
        {{"--size", std::to_string(total + 1), "a.m2v", "b.m2v"}, "</dev/null", "larger than the inputs'"},
        {{"--size", "1G", "a.m2v"}, "</dev/null", "larger than the input's"},
        {{"--size", "10K", "-c", "-"}, "<a.m2v", "size is known"},
        {{"--size", "10K", "-c", "a.m2v", "-"}, "<b.m2v", "size is known"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        const CliRun bad = run(c.args, c.stdin_redirect, ">/dev/null");
        EXPECT_EQ(bad.status, 2);
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    }
    // These are the default outputs of the refused lines that had neither -c nor a folder; their
    // absence shows that the refusal came before the work.
    EXPECT_FALSE(fs::exists(path("a.small.m2v")));
    EXPECT_FALSE(fs::exists(path("b.small.m2v")));
}

// The lines of a --stats file as JSON objects: a CSV file's (after its
// header, which must be `header`) with each field in the type the JSON line
// gives it, so that the two forms compare.
std::vector<Json> stats_objects(const std::string& file, const std::string& header) {
    // The extension picks the form. For JSON lines the header argument is not used, so callers
    // pass an empty string there.
    std::vector<std::string> lines = lines_of(text_of(read_file(file)));
    if (!file.ends_with(".csv")) {
        std::vector<Json> objects;
        for (const std::string& line : lines) objects.push_back(Json::parse(line));
        return objects;
    }
    EXPECT_FALSE(lines.empty()) << file;
    // The function returns a value, so the ASSERT macros, which return nothing, cannot be used;
    // the failure is recorded above and the empty result ends the work before lines.front() is
    // touched.
    if (lines.empty()) return {};
    EXPECT_EQ(lines.front(), header);
    std::vector<std::string> names;
    std::stringstream head(lines.front());
    for (std::string x; std::getline(head, x, ',');) names.push_back(x);
    std::vector<Json> objects;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        std::stringstream fields(lines[i] + ",");  // a last empty field counts too
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        EXPECT_EQ(f.size(), names.size()) << lines[i];
        // A row of the wrong length is reported and skipped, since the loop below pairs each field
        // with the column name at the same index.
        if (f.size() != names.size()) continue;
        Json j;
        for (std::size_t k = 0; k < f.size(); ++k) {
            const std::string& name = names[k];
            // CSV has only text, so the column name decides the type: strings here, then "1" as
            // true for kept, and numbers for the rest. A new column that holds text or a fraction
            // needs a branch of its own, because the last one reads unsigned whole numbers.
            if (name == "input" || name == "type" || name == "structure") {
                j[name] = f[k];
            } else if (name == "kept") {
                j[name] = f[k] == "1";
            } else if (name == "temporal_reference") {
                j[name] = std::stoi(f[k]);
            } else if (name.starts_with("quantiser")) {
                // Two decimals, or nothing.
                EXPECT_TRUE(f[k].empty() || (f[k].size() > 3 && f[k][f[k].size() - 3] == '.')) << lines[i];
                // "6.00" becomes the number 6.0, and an empty field becomes null, which is how the
                // JSON lines show a picture without a quantiser.
                j[name] = f[k].empty() ? Json() : Json(std::stod(f[k]));
            } else {
                j[name] = std::stoull(f[k]);
            }
        }
        objects.push_back(j);
    }
    return objects;
}

// The exact first line of the CSV form. The names double as the keys under which stats_objects
// files the fields, so they have to equal the JSON keys.
const std::string kStatsHeader =
    "input,picture,type,temporal_reference,structure,kept,bits_in,bits_out,quantiser_in,quantiser_out";

// A short stream with a burst of heavy noise in a few pictures, which one
// pass of the rate controller misses: a file is made again from its start
// at a corrected ratio and lands on target; standard output stays one pass.
TEST_F(Command, AFileThatMissesItsTargetIsMadeAgain) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    // 48 frames of a test picture, of which only frames 30 to 35 carry strong noise. The
    // controller has spent much of its budget by the time the costly part arrives, which is what
    // makes one pass miss.
    ASSERT_TRUE(shell("ffmpeg -nostdin -v error -f lavfi -i "
                      "\"testsrc2=s=176x144:r=25,noise=alls=60:allf=t:enable='between(n,30,35)'\" "
                      "-frames:v 48 -c:v mpeg2video -bf 2 -g 12 -qscale:v 3 -f mpeg2video burst.m2v"));
    const Bytes input = read_file(path("burst.m2v"));
    const auto share = [&](std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(input.size()); };
    std::size_t last = input.size() + 1;
    for (const char* ratio : {"0.8", "0.6", "0.5"}) {
        SCOPED_TRACE(ratio);
        const double target = std::stod(ratio);
        // What has gone to standard output cannot be taken back, so -c stays at one pass. That
        // makes it the yardstick here: its bytes must equal the streaming interface at the
        // uncorrected ratio.
        const CliRun piped = run({"-c", "--ratio", ratio, "burst.m2v"}, "</dev/null", ">" + quote(path("piped.m2v")));
        ASSERT_EQ(piped.status, 0) << piped.err;
        const Bytes one_pass = read_file(path("piped.m2v"));
        EXPECT_EQ(one_pass, test::run_stream_api(input, std::llround(target * 10000)));
        // A guard for the test itself: if one pass came within 3% of the target, there would be
        // nothing to correct and the check for more than one pass below would fail for a
        // misleading reason.
        ASSERT_GT(std::fabs(share(one_pass.size()) - target), 0.03 * target) << "the fixture must miss in one pass";
        // The miss may go either way and has its own wording for each, so the expected text is
        // chosen from the measured size.
        EXPECT_NE(piped.err.find(share(one_pass.size()) > target ? " not reached;" : " undershot (the stream gave more than asked)"),
                  std::string::npos)
            << piped.err;
        EXPECT_EQ(piped.err.find("passes"), std::string::npos) << piped.err;

        const CliRun r = run({"-f", "--json", "--ratio", ratio, "--stats", "s.jsonl", "-o", "out.m2v", "burst.m2v"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json summary = json_lines(r.out).at(0);
        EXPECT_GT(summary["passes"].get<int>(), 1) << summary;
        // The number of passes is bounded: the first, and at most two corrections.
        EXPECT_LE(summary["passes"].get<int>(), 3) << summary;
        EXPECT_EQ(summary["target_reached"], true) << summary;
        EXPECT_EQ(summary["target_side"], Json()) << summary;
        const Bytes out = read_file(path("out.m2v"));
        EXPECT_EQ(summary["output_bytes"], out.size());
        EXPECT_NEAR(share(out.size()), target, 0.03 * target);
        // The kept file is one whole pass at the ratio reported, not something patched together
        // from several passes.
        EXPECT_EQ(out, test::run_stream_api(input, ten_thousandths_used(summary)));
        EXPECT_EQ(ffmpeg_messages(path("out.m2v")), "");
        EXPECT_EQ(ffprobe_frame_count(path("out.m2v")), 48);
        EXPECT_LT(out.size(), last) << "a smaller target, a smaller output";
        last = out.size();
        // The stats are the kept pass's alone: those of one pass at its ratio.
        char used[32];
        // Four decimals are the library's unit of one ten-thousandth, so passing this text back on
        // the command line asks for precisely the ratio that was kept.
        std::snprintf(used, sizeof used, "%.4f", summary["ratio_used"].get<double>());
        // One pass at the kept ratio, with -c so that it cannot be corrected again. If the
        // statistics of a discarded pass had stayed in s.jsonl, the two files would differ.
        ASSERT_EQ(run({"-c", "--ratio", used, "--stats", "one.jsonl", "burst.m2v"}, "</dev/null", ">/dev/null").status, 0);
        EXPECT_EQ(stats_objects(path("s.jsonl"), "").size(), 48u);
        EXPECT_EQ(read_file(path("s.jsonl")), read_file(path("one.jsonl")));
    }
    EXPECT_EQ(files(), (std::set<std::string>{"burst.m2v", "one.jsonl", "out.m2v", "piped.m2v", "s.jsonl"}))
        << "no temporary file of a pass is left";

    // The summary line gives the passes and the ratio kept; a size is a
    // capacity: the output fits it and lands at most 3% below.
    const uint64_t size = input.size() / 2;
    const CliRun sized = run({"-f", "--size", std::to_string(size), "-o", "out.m2v", "burst.m2v"});
    ASSERT_EQ(sized.status, 0) << sized.err;
    EXPECT_NE(sized.err.find(" passes, aimed at "), std::string::npos) << sized.err;
    // For a size the limits are one-sided, unlike the 3% either way allowed for a ratio above.
    const std::size_t got = read_file(path("out.m2v")).size();
    EXPECT_LE(got, size) << sized.err;
    EXPECT_GE(static_cast<double>(got), 0.97 * static_cast<double>(size)) << sized.err;

    // A read error in the second pass: the earlier output stays as it was
    // and neither pass's temporary file is left.
    const Bytes earlier = read_file(path("out.m2v"));
    const std::set<std::string> before = files();
    // Reading fails after one and a half times the input's length, so the first pass reads the
    // whole file and the error falls in the middle of the second. By then one complete temporary
    // file exists and another has been started, and both have to go. The ASAN setting permits the
    // preloaded library to come before the sanitizer's own.
    const CliRun failed = run({"-f", "--ratio", "0.5", "-o", "out.m2v", "burst.m2v"}, "</dev/null", "",
                              std::string("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") + QUORVEX_FAIL_READ_SHIM +
                                  " QUORVEX_FAIL_READ_AFTER=" + std::to_string(input.size() * 3 / 2) + " ");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "quorvex: cannot read burst.m2v: Input/output error\n");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(read_file(path("out.m2v")), earlier);
}

// --stats: a line per picture in coded order, the same as CSV and as JSON
// lines and for every thread count, whose bytes add up to the pictures'
// part of the input and of the output.
TEST_F(Command, StatsHasALinePerPicture) {
    const Bytes input = copy_fixture("m2_cif_dc9_ibp.m2v", "in.m2v");
    // Filled by the first of the four runs; the other three, with another form or thread count,
    // are compared with it.
    std::vector<Json> first;
    for (const std::string threads : {"1", "8"}) {
        for (const std::string stats : {"stats.csv", "stats.jsonl"}) {
            SCOPED_TRACE(stats + ", -T " + threads);
            const CliRun r = run({"-f", "-T", threads, "--ratio", "0.7", "--stats", stats, "-o", "out.m2v", "in.m2v"});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<Json> objects = stats_objects(path(stats), kStatsHeader);
            if (first.empty()) {
                first = objects;
            } else {
                EXPECT_EQ(objects, first);
            }
        }
    }
    // Taken from the last run. It is used further down to check that the bits reported outside the
    // pictures are the same on both sides.
    const uint64_t output_size = fs::file_size(path("out.m2v"));
    ASSERT_EQ(first.size(), 20u);
    uint64_t bits_in = 0, bits_out = 0;
    std::string types;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const Json& j = first[i];
        EXPECT_EQ(j["input"], "in.m2v");
        EXPECT_EQ(j["picture"], i);
        EXPECT_EQ(j["structure"], "frame");
        EXPECT_EQ(j["kept"], true);
        // A picture starts and ends on a byte boundary, so its bits are a multiple of 8.
        EXPECT_EQ(j["bits_in"].get<uint64_t>() % 8, 0u);
        EXPECT_LE(j["bits_out"].get<uint64_t>(), j["bits_in"].get<uint64_t>()) << j;
        // The stream's own quantiser (ffmpeg's -qscale 3 on every macroblock).
        EXPECT_EQ(j["quantiser_in"], 6.0) << j;
        bits_in += j["bits_in"].get<uint64_t>();
        bits_out += j["bits_out"].get<uint64_t>();
        types += j["type"].get<std::string>();
    }
    // The start I P B P is coded order: the P picture that a B picture refers to comes before it.
    // In display order the B would be second.
    EXPECT_EQ(types.substr(0, 4), "IPBP");
    // The target of 0.7 covers the whole file, headers included, so the pictures' own share is
    // checked against a looser 0.8.
    EXPECT_LT(bits_out, bits_in * 8 / 10);
    // Sequence and GOP headers are outside the pictures, on both sides alike.
    EXPECT_LE(bits_in / 8, input.size());
    EXPECT_EQ(input.size() - bits_in / 8, output_size - bits_out / 8);
    // The statistics file must not hit an input or an output of the same run, nor share standard
    // output with the stream or the JSON objects. These are usage errors, so the input is still
    // intact afterwards.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--stats", "in.m2v", "in.m2v"}, "is an input"},
        {{"--stats", "in.small.m2v", "in.m2v"}, "is the output of in.m2v"},
        {{"--stats", "-", "-c", "in.m2v"}, "standard output"},
        {{"--stats", "-", "--json", "-o", "x.m2v", "in.m2v"}, "standard output"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        const CliRun bad = run(c.args, "</dev/null", ">/dev/null");
        EXPECT_EQ(bad.status, 2);
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    }
    EXPECT_EQ(read_file(path("in.m2v")), input);
    // A path that cannot be written is a failure, status 1, not a usage error, as nothing in the
    // line itself is wrong.
    const CliRun unwritable = run({"-f", "--stats", "no/such/dir/s.csv", "-o", "out.m2v", "in.m2v"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot write no/such/dir/s.csv"), std::string::npos) << unwritable.err;
}

// A picture as ffmpeg's decoder shows it with -debug qp: its type and the
// quantiser_scale values of its macroblocks.
struct DecodedPicture {
    std::string type;
    // A set, because the tests only ask whether one value covers the whole picture: its size is
    // then 1. A -1 in it marks a table row that could not be split.
    std::set<int> quantisers;
};

// The pictures ffmpeg's decoder shows with -debug qp. It shows a reference
// picture once the next one is decoded, so without B pictures they come in
// coded order, and the stream's last picture does not come.
std::vector<DecodedPicture> decoder_quantisers(const std::string& file) {
    // The table is printed as log text, so it is read line by line. A "New frame" line opens a
    // picture, and the lines of digits after it are its macroblock rows. One decoder thread keeps
    // the lines of different pictures from mixing.
    const std::string log =
        run_command("ffmpeg -nostdin -nostats -threads 1 -debug qp -i " + quote(file) + " -f null - 2>&1");
    std::vector<DecodedPicture> pictures;
    bool in_table = false;
    const std::string marker = "New frame, type: ";
    for (const std::string& line : lines_of(log)) {
        // Log lines start with the decoder's name in brackets; what follows "] " is the text
        // proper.
        const std::size_t at = line.find("] ");
        if (const std::size_t m = line.find(marker); m != std::string::npos) {
            pictures.push_back({line.substr(m + marker.size(), 1), {}});
            in_table = true;
            continue;
        }
        const std::string rest = at == std::string::npos ? std::string() : line.substr(at + 2);
        // A line that is blank, or has anything but digits and spaces, ends the table until the
        // next picture opens. As in_table is set only after a picture was added, pictures.back()
        // below always exists.
        if (!in_table || rest.find_first_not_of(" 0123456789") != std::string::npos ||
            rest.find_first_not_of(' ') == std::string::npos) {
            in_table = false;
            continue;
        }
        // Two characters a macroblock ("%2d"): the values here stay below 100.
        if (rest.size() % 2 != 0) pictures.back().quantisers.insert(-1);
        // Cut by position, not at spaces, because two-digit values touch each other: " 6 610" is
        // 6, 6 and 10.
        for (std::size_t k = 0; k + 2 <= rest.size(); k += 2) pictures.back().quantisers.insert(std::stoi(rest.substr(k, 2)));
    }
    return pictures;
}

// The mean quantiser in is the stream's own: on streams ffmpeg made with one
// quantiser (linear and non-linear scale, MPEG-1) and with one per picture
// (its rate control, without B pictures so that decoding order is coded
// order), equal to what ffmpeg's decoder reads and to the standard's scale
// for the code ffmpeg was given. The fixed rules write it unchanged, the
// rate-distortion mode reads the same, and no thread count changes a line.
TEST_F(Command, StatsQuantiserInIsWhatTheDecoderReads) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    // The expected scale follows from the code given to ffmpeg: the linear scale is twice the
    // code, so 5 gives 10 and 6 gives 12, while the non-linear table turns code 12 into 16. Equal
    // qmin and qmax hold the encoder to that one code.
    const struct {
        const char* what;
        const char* codec;
        double scale;  // of every macroblock; 0: one per picture
    } cases[] = {
        {"linear, code 5", "-c:v mpeg2video -qscale:v 5 -qmin 5 -qmax 5 -bf 2", 10},
        {"non-linear, code 12", "-c:v mpeg2video -qscale:v 12 -qmin 12 -qmax 12 -non_linear_quant 1 -bf 2", 16},
        // MPEG-1's scale counts in MPEG-2's units: code 6 is the step of MPEG-2's linear code 6.
        {"MPEG-1, code 6", "-c:v mpeg1video -qscale:v 6 -qmin 6 -qmax 6 -bf 1", 12},
        {"rate control", "-c:v mpeg2video -b:v 150k -bf 0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = path("q.m2v");
        int status = -1;
        run_command(std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=176x144:r=25 -frames:v 12 -g 6 ") +
                        c.codec + " -f mpeg2video -y " + quote(in),
                    &status);
        ASSERT_EQ(status, 0);
        const std::vector<DecodedPicture> decoded = decoder_quantisers(in);
        // Twelve pictures are encoded and the decoder shows all but the last, so eleven are
        // expected.
        ASSERT_EQ(decoded.size(), 11u);
        std::set<double> seen;
        std::string fixed_lines;
        // The fixed rules run first, without --ratio. The text of the statistics file is compared
        // as a whole, so even a difference in order or formatting between 1 and 8 threads would
        // show.
        for (const std::string threads : {"1", "8"}) {
            const CliRun r = run({"-q", "-f", "-T", threads, "--stats", "s.jsonl", "-o", "out.m2v", "q.m2v"});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string text = text_of(read_file(path("s.jsonl")));
            if (fixed_lines.empty()) fixed_lines = text;
            EXPECT_EQ(text, fixed_lines) << "-T " << threads;
        }
        const std::vector<Json> stats = stats_objects(path("s.jsonl"), "");
        ASSERT_EQ(stats.size(), 12u);
        for (std::size_t i = 0; i < stats.size(); ++i) {
            double scale = c.scale;
            if (i < decoded.size()) {
                ASSERT_EQ(decoded[i].quantisers.size(), 1u) << "picture " << i << ": one quantiser on every macroblock";
                // Only the stream without B pictures is decoded in the order in which it is shown,
                // so only there may decoded[i] be matched with line i by type and value. In the
                // other rows one value covers the whole stream and the order does not matter.
                if (c.scale == 0) {
                    scale = *decoded[i].quantisers.begin();
                    EXPECT_EQ(stats[i]["type"], decoded[i].type) << stats[i];
                }
                EXPECT_EQ(*decoded[i].quantisers.begin(), scale) << "picture " << i;
            } else if (c.scale == 0) {
                continue;  // the last picture, which the decoder does not show
            }
            EXPECT_EQ(stats[i]["quantiser_in"], scale) << stats[i];
            EXPECT_EQ(stats[i]["quantiser_out"], scale) << stats[i];
            // Collects the distinct scales, so that the check after the loop can show that the
            // rate-controlled stream really varies; with a single value the row would prove no
            // more than the others.
            seen.insert(scale);
        }
        if (c.scale == 0) {
            EXPECT_GT(seen.size(), 2u) << "the quantiser varies from picture to picture";
        }
        // The mode reads the same quantisers, whatever it writes.
        std::string mode_lines;
        for (const std::string threads : {"1", "8"}) {
            const CliRun r =
                run({"-q", "-f", "-T", threads, "--ratio", "0.6", "--stats", "s.jsonl", "-o", "out.m2v", "q.m2v"});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string text = text_of(read_file(path("s.jsonl")));
            if (mode_lines.empty()) mode_lines = text;
            EXPECT_EQ(text, mode_lines) << "-T " << threads;
        }
        // Shows that the second mode took effect; otherwise the equal quantisers below would only
        // compare the fixed rules with themselves.
        EXPECT_NE(mode_lines, fixed_lines);
        const std::vector<Json> mode = stats_objects(path("s.jsonl"), "");
        ASSERT_EQ(mode.size(), stats.size());
        for (std::size_t i = 0; i < mode.size(); ++i) {
            EXPECT_EQ(mode[i]["quantiser_in"], stats[i]["quantiser_in"]) << mode[i];
        }
    }
}

// The older form "quorvex IN OUT" would have made b.m2v the output here. The bytes of both inputs
// are kept so that the test can see whether either file was written to.
TEST_F(Command, EveryOperandIsAnInputAndNoneIsOverwritten) {
    const Bytes a = copy_fixture("m2_qcif_closedgop.m2v", "a.m2v");
    const Bytes b = copy_fixture("tiny_m2enc_cif_field.m2v", "b.m2v");
    // `quorvex *.m2v` and `quorvex -f *.m2v`: b.m2v is an input, not the
    // output of a.m2v.
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "with -f" : "without -f");
        // The second round would otherwise find the outputs of the first, and the files compared
        // below could be old ones.
        fs::remove(path("a.small.m2v"));
        fs::remove(path("b.small.m2v"));
        std::vector<std::string> args = {"a.m2v", "b.m2v"};
        if (force) args.insert(args.begin(), "-f");
        const CliRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path("a.m2v")), a);
        EXPECT_EQ(read_file(path("b.m2v")), b);
        EXPECT_EQ(read_file(path("a.small.m2v")), expected_output("m2_qcif_closedgop.m2v"));
        EXPECT_EQ(read_file(path("b.small.m2v")), expected_output("tiny_m2enc_cif_field.m2v"));
        EXPECT_EQ(files(), (std::set<std::string>{"a.m2v", "b.m2v", "a.small.m2v", "b.small.m2v"}));
        // One summary line each, then the total.
        EXPECT_EQ(occurrences(r.err, "quorvex: a.m2v -> a.small.m2v: "), 1u) << r.err;
        EXPECT_EQ(occurrences(r.err, "quorvex: b.m2v -> b.small.m2v: "), 1u) << r.err;
        EXPECT_NE(r.err.find("quorvex: 2 inputs, 2 written: " + thousands(a.size() + b.size()) + " -> "), std::string::npos)
            << r.err;
    }

    // A second run over the same folder: a.m2v's default output is one of
    // the inputs now, and stays as it is even with -f.
    const Bytes first_output = read_file(path("a.small.m2v"));
    // a.m2v would be written to a.small.m2v, which is now an input, and -f does not lift that
    // protection. The other two inputs are still processed, into a.small.small.m2v and
    // b.small.m2v, hence 2 written and 1 failed, and the refusal sets the status to 2.
    const CliRun again = run({"-f", "a.m2v", "a.small.m2v", "b.m2v"});
    EXPECT_EQ(again.status, 2) << again.err;
    EXPECT_NE(again.err.find("quorvex: a.small.m2v is one of the inputs; refusing to overwrite it"), std::string::npos)
        << again.err;
    EXPECT_EQ(read_file(path("a.small.m2v")), first_output);
    EXPECT_EQ(read_file(path("a.small.small.m2v")), first_output);  // thinning twice changes nothing
    EXPECT_NE(again.err.find("quorvex: 3 inputs, 2 written, 1 failed: "), std::string::npos) << again.err;
}

// A failure, such as a missing file or unsupported video, counts 1 and a refusal to overwrite
// counts 2; the command ends with the highest. In the second row the missing file alone would give
// 1, and the existing c.small.m2v raises it to 2.
TEST_F(Command, OneFailedInputDoesNotStopTheOthers) {
    copy_fixture("m2_qcif_closedgop.m2v", "a.m2v");
    copy_fixture("reject_422.m2v", "pro.m2v");
    copy_fixture("m2_odd_100x76.m2v", "c.m2v");
    // One repeated byte that is neither 0 nor 1 can hold no start code, so this file fails as not
    // being video at all.
    write_file(path("noise.bin"), Bytes(5000, 0x5A));
    write_file(path("c.small.m2v"), bytes_of("keep me"));
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;  // the highest of the inputs'
        std::set<std::string> written;
    } cases[] = {
        {"failures only", {"a.m2v", "missing.m2v", "pro.m2v", "noise.bin", "c.m2v", "-f"}, 1, {"a.small.m2v", "c.small.m2v"}},
        {"a refusal too", {"missing.m2v", "a.m2v", "c.m2v"}, 2, {"a.small.m2v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("a.small.m2v"));
        // Put back for each row: in the first it is there to be replaced with -f, in the second to
        // be protected.
        write_file(path("c.small.m2v"), bytes_of("keep me"));
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_file(path("a.small.m2v")), expected_output("m2_qcif_closedgop.m2v"));
        if (c.written.contains("c.small.m2v")) {
            EXPECT_EQ(read_file(path("c.small.m2v")), expected_output("m2_odd_100x76.m2v"));
        } else {
            EXPECT_EQ(text_of(read_file(path("c.small.m2v"))), "keep me");
            EXPECT_NE(r.err.find("quorvex: c.small.m2v exists; use -f (--force) to overwrite it"), std::string::npos) << r.err;
        }
        EXPECT_NE(r.err.find("quorvex: cannot open missing.m2v: No such file or directory"), std::string::npos) << r.err;
        for (const std::string& name : files()) {
            // The only names with ".small" allowed are the expected outputs and the file placed
            // there beforehand. A leftover for pro.m2v or noise.bin would fail here.
            EXPECT_TRUE(name.find(".small") == std::string::npos || c.written.contains(name) || name == "c.small.m2v") << name;
        }
    }
}

// -T changes neither the output nor the summary's figures: the fixtures one
// after another (several of the library's batches), and a stream it rejects
// after some output.
TEST_F(Command, TheOutputIsTheSameOnEveryNumberOfThreads) {
    // Twelve fixtures in a row, with sizes that change at the joints, so that several threads have
    // more than one batch to share.
    Bytes long_input;
    for (int round = 0; round < 4; ++round) {
        for (const char* name : {"m2_cif_dc9_ibp.m2v", "tiny_m2enc_cif_field.m2v", "m2_odd_100x76.m2v"}) {
            long_input = concat(long_input, read_file(data_path(name)));
        }
    }
    write_file(path("long.m2v"), long_input);
    // The good stream comes first, so the threads have already produced output when the rejected
    // part is reached.
    write_file(path("bad.m2v"), concat(read_file(data_path("m2_qcif_closedgop.m2v")), read_file(data_path("reject_422.m2v"))));
    // The JSON object without its time and speed.
    auto figures = [](const std::string& json) { return json.substr(0, json.find(",\"elapsed_seconds\"")); };
    for (const std::string input : {"long", "bad"}) {
        SCOPED_TRACE(input);
        // The run with one thread is the reference for status, figures and output of the others.
        const CliRun one = run({"-f", "-T", "1", "--json", input + ".m2v"});
        // An empty value stands for "no file", which is what the rejected input must leave. The
        // check two lines further down makes sure that this happens for "bad" and only for it.
        const Bytes want = fs::exists(path(input + ".small.m2v")) ? read_file(path(input + ".small.m2v")) : Bytes{};
        EXPECT_EQ(one.status, input == "long" ? 0 : 1) << one.err;
        EXPECT_EQ(want.empty(), input == "bad");
        EXPECT_NE(one.out.find(input == "long" ? "\"pictures_ended\":" : "4:2:2 video is not supported"), std::string::npos)
            << one.out;
        for (const char* threads : {"2", "8", "0"}) {
            SCOPED_TRACE(threads);
            // Removed before the run, so the output of the previous thread count cannot pass for
            // this one's. A count of 0 asks for one thread per core.
            fs::remove(path(input + ".small.m2v"));
            const CliRun r = run({"-f", "--threads", threads, "--json", input + ".m2v"});
            EXPECT_EQ(r.status, one.status) << r.err;
            // The cut is made at the elapsed time. If an object has no such field, find gives npos
            // and the whole object is compared.
            EXPECT_EQ(figures(r.out), figures(one.out));
            EXPECT_EQ(fs::exists(path(input + ".small.m2v")) ? read_file(path(input + ".small.m2v")) : Bytes{}, want);
        }
    }
}

// A last operand that does not exist is most likely meant as the output, so the message shows the
// -o form, quoted for the shell when the name has a space. The refusal covers the whole line:
// clip.m2v is a good input, yet no output is made from it.
TEST_F(Command, TheFormerOutputOperandIsRefusedWithAHint) {
    copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    const std::set<std::string> before = files();
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"clip.m2v", "out.m2v"},
         "quorvex: out.m2v: No such file or directory; every FILE is an input (to name the output file, use -o out.m2v)"},
        {{"-f", "clip.m2v", "new folder/out.m2v"}, "use -o 'new folder/out.m2v')"},
        {{"-", "out.m2v"}, "use -o out.m2v)"},
        {{"clip.m2v", "-"}, "would read standard input as a second input (to write clip.m2v's output to standard output, use -c)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const CliRun r = run(c.args, "<clip.m2v");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files(), before);
    }
}

TEST_F(Command, StandardInputAndOutputCarryTheSameStreamAsFiles) {
    copy_fixture("tiny_m2enc_cif_field.m2v", "field.m2v");
    // The file written here is checked against the stored result once and then serves as the
    // reference for the streams below.
    const CliRun file_mode = run({"field.m2v", "-o", "file.m2v"});
    ASSERT_EQ(file_mode.status, 0) << file_mode.err;
    EXPECT_EQ(file_mode.out, "");
    const Bytes file_output = read_file(path("file.m2v"));
    EXPECT_EQ(file_output, expected_output("tiny_m2enc_cif_field.m2v"));

    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* stdin_redirect;
        // How often the output appears in the stream: with -c several inputs are written one after
        // the other, in the order given.
        int copies;
    } cases[] = {
        {"file to standard output", {"-c", "field.m2v"}, "</dev/null", 1},
        {"file to standard output with -o -", {"-o", "-", "field.m2v"}, "</dev/null", 1},
        {"standard input to standard output", {"-"}, "<field.m2v", 1},
        {"no operand", {}, "<field.m2v", 1},
        {"two files, one after the other", {"-c", "field.m2v", "field.m2v"}, "</dev/null", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun r = run(c.args, c.stdin_redirect);
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes expected;
        for (int k = 0; k < c.copies; ++k) expected = concat(expected, file_output);
        EXPECT_EQ(bytes_of(r.out), expected);
        // A single input gives one summary line; two give one line each and a total, so 2 + 1 = 3.
        EXPECT_EQ(occurrences(r.err, "quorvex: "), static_cast<std::size_t>(c.copies > 1 ? c.copies + 1 : 1)) << r.err;
        EXPECT_NE(r.err.find("-> standard output"), std::string::npos) << r.err;
    }

    const CliRun from_stdin = run({"-", "-o", "from_stdin.m2v"}, "<field.m2v");
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(read_file(path("from_stdin.m2v")), file_output);
    EXPECT_NE(from_stdin.err.find("standard input -> from_stdin.m2v"), std::string::npos) << from_stdin.err;
}

// The decoder must read the same pictures from a pipe, where it cannot seek, as from the file.
// framemd5 prints a checksum for each decoded frame, so equal text means equal pictures.
TEST_F(Command, StreamPipedIntoADecoderDecodesAsTheFile) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    copy_fixture("tiny_m2enc_cif_field.m2v", "field.m2v");
    ASSERT_EQ(run({"-o", "file.m2v", "field.m2v"}).status, 0);
    // The status of a pipeline is that of its last command, here ffmpeg. The status of quorvex is
    // therefore written to a file, which is kept outside the work folder.
    const std::string status_file = (root_ / "status").string();
    const std::string cd = "cd " + quote(work_.string()) + " && ";
    int status = 0;
    const std::string piped = run_command(cd + "{ " + quote(kCli) + " -c field.m2v 2>/dev/null; echo $? >" +
                                              quote(status_file) + "; } | ffmpeg -nostdin -v error -i - -f framemd5 - 2>&1",
                                          &status);
    ASSERT_EQ(status, 0) << piped;
    EXPECT_EQ(text_of(read_file(status_file)), "0\n");
    const std::string from_file = run_command(cd + "ffmpeg -nostdin -v error -i file.m2v -f framemd5 - 2>&1");
    // Guards against two empty or failed decodes that agree with each other: lines for the frames
    // of stream 0 must be there.
    EXPECT_GT(occurrences(piped, "\n0,"), 0u) << piped;  // decoded pictures, no error text
    EXPECT_EQ(piped, from_file);
}

// The input has to be recognised as a file, not by its name: a hard link has another name and a
// path through sub/.. another spelling. For the append row ">>" is needed, because with ">" the
// shell itself would empty the file before the command starts.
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
        {"same name", {"clip.m2v", "-o", "clip.m2v"}, "</dev/null", ""},
        {"another path", {"clip.m2v", "-o", "./sub/../clip.m2v"}, "</dev/null", ""},
        {"hard link", {"clip.m2v", "-o", "hard.m2v"}, "</dev/null", ""},
        {"symbolic link", {"soft.m2v", "-o", "clip.m2v"}, "</dev/null", ""},
        {"link to the input", {"clip.m2v", "-o", "soft.m2v"}, "</dev/null", ""},
        {"standard input is the output", {"-", "-o", "clip.m2v"}, "<clip.m2v", ""},
        {"standard output appends to the input", {"-c", "clip.m2v"}, "</dev/null", ">>clip.m2v"},
    };
    for (const auto& c : cases) {
        // Force allows replacing an existing output, but never the input, so both rounds expect
        // the same refusal with status 2.
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (force ? " with --force" : ""));
            std::vector<std::string> args = c.args;
            if (force) args.insert(args.begin(), "--force");
            const CliRun r = run(args, c.stdin_redirect, c.stdout_redirect);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("refusing to overwrite it"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(path("clip.m2v")), input);
            // The links are part of the listing, so this also shows that none was replaced or
            // removed and that no temporary file was left.
            EXPECT_EQ(files(), before);
        }
    }
}

TEST_F(Command, ReplacesAnExistingOutputOnlyWhenForced) {
    copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    write_file(path("out.m2v"), bytes_of("keep me"));
    const std::set<std::string> before = files();

    const CliRun refused = run({"clip.m2v", "-o", "out.m2v"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("out.m2v exists; use -f (--force) to overwrite it"), std::string::npos) << refused.err;
    EXPECT_EQ(text_of(read_file(path("out.m2v"))), "keep me");

    for (const char* force : {"-f", "--force"}) {
        SCOPED_TRACE(force);
        // Written again for each spelling of the option, so that a right result in the second
        // round cannot come from the first.
        write_file(path("out.m2v"), bytes_of("keep me"));
        const CliRun r = run({force, "clip.m2v", "-o", "out.m2v"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path("out.m2v")), expected_output("m2_qcif_closedgop.m2v"));
        EXPECT_EQ(files(), before);
    }
}

// The name is built from the last path component only: d1/b.m2v goes to out/b.small.m2v, so inputs
// from different folders can meet in the same file.
TEST_F(Command, WritesIntoAnOutputFolder) {
    copy_fixture("m2_qcif_closedgop.m2v", "a.m2v");
    fs::create_directories(work_ / "d1");
    fs::create_directories(work_ / "d2");
    fs::create_directories(work_ / "out");
    copy_fixture("tiny_m2enc_cif_field.m2v", "d1/b.m2v");
    copy_fixture("tiny_m2enc_cif_field.m2v", "d2/b.m2v");

    const CliRun r = run({"--output-dir", "out", "a.m2v", "d1/b.m2v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out/a.small.m2v")), expected_output("m2_qcif_closedgop.m2v"));
    EXPECT_EQ(read_file(path("out/b.small.m2v")), expected_output("tiny_m2enc_cif_field.m2v"));
    EXPECT_NE(r.err.find("d1/b.m2v -> out/b.small.m2v"), std::string::npos) << r.err;

    // Outputs that would land on the same file are refused before anything
    // is written, as is a folder that is not there.
    const std::set<std::string> before = files();
    // Two inputs that lead to one output are a usage error, status 2, and -f does not help, since
    // one result would destroy the other. The paths need not be spelled alike: a.m2v and ./a.m2v
    // are recognised as colliding. A folder that is missing, or is a file, is a failure with
    // status 1.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } refusals[] = {
        {{"-f", "--output-dir", "out", "d1/b.m2v", "d2/b.m2v"}, 2, "d1/b.m2v and d2/b.m2v would both be written to out/b.small.m2v"},
        {{"a.m2v", "./a.m2v"}, 2, "a.m2v and ./a.m2v would both be written to ./a.small.m2v"},
        {{"a.m2v", "a.m2v"}, 2, "a.m2v is given twice"},
        {{"--output-dir", "nowhere", "a.m2v"}, 1, "cannot write to nowhere: No such file or directory"},
        {{"--output-dir", "a.m2v", "d1/b.m2v"}, 1, "cannot write to a.m2v: Not a directory"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.message);
        const CliRun refused = run(c.args);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_EQ(files(), before);
    }
}

TEST_F(Command, OutputKeepsTheInputsModeAndTime) {
    copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    // The first entry is the access time, the second the modification time. The nanoseconds of the
    // second are not round, so a copy that keeps whole seconds only would be noticed.
    const struct timespec past[2] = {{1500000000, 0}, {1600000000, 123456789}};
    const struct {
        const char* name;
        // An output made from a file gets that file's mode exactly, whatever the umask: 0600 stays
        // private under umask 000, and 0444 stays readable to others under 077. Standard input
        // gives no mode to copy, so the usual 0666 is reduced by the umask: 0666 without 027 is
        // 0640.
        mode_t input_mode;
        const char* umask;
        bool from_stdin;
        bool existing_output;
        mode_t expected;
    } cases[] = {
        {"private recording, open umask", 0600, "000", false, false, 0600},
        {"group-readable", 0640, "022", false, false, 0640},
        {"read-only", 0444, "077", false, false, 0444},
        {"replacing a world-readable output", 0600, "022", false, true, 0600},
        {"standard input: the umask decides", 0600, "027", true, false, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("out.m2v"));
        // The older output is readable by everyone. Replacing it must not hand its wider mode to
        // the content of a private input.
        if (c.existing_output) {
            write_file(path("out.m2v"), bytes_of("old"));
            ::chmod(path("out.m2v").c_str(), 0644);
        }
        ::chmod(path("clip.m2v").c_str(), c.input_mode | 0200);  // still readable and writable by the test
        ::utimensat(AT_FDCWD, path("clip.m2v").c_str(), past, 0);
        ::chmod(path("clip.m2v").c_str(), c.input_mode);
        // The umask is set in the shell that run() starts, so it holds for that one command and
        // leaves the test process alone.
        const std::string umask = std::string("umask ") + c.umask + "; ";
        const CliRun r = c.from_stdin ? run({"-f", "-o", "out.m2v", "-"}, "<clip.m2v", "", umask)
                                      : run({"-f", "-o", "out.m2v", "clip.m2v"}, "</dev/null", "", umask);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat out {};
        ASSERT_EQ(::stat(path("out.m2v").c_str(), &out), 0);
        EXPECT_EQ(out.st_mode & 07777, c.expected);
        // For standard input no time is compared, as the output is not expected to take one over.
        if (!c.from_stdin) {
            EXPECT_EQ(out.st_mtim.tv_sec, past[1].tv_sec);
            EXPECT_EQ(out.st_mtim.tv_nsec, past[1].tv_nsec);
        }
        EXPECT_EQ(read_file(path("out.m2v")), expected_output("m2_qcif_closedgop.m2v"));
        ::chmod(path("clip.m2v").c_str(), 0644);
    }
}

// A sequence extension (start code included) with the given chroma_format,
// horizontal size extension and marker bit; progressive, Main@Main.
Bytes sequence_extension(int chroma_format, int horizontal_extension = 0, bool marker = true) {
    // The second payload byte packs several fields: chroma_format 3 gives 0x88 | 3 << 1 = 0x8E.
    // The two bits of the horizontal extension straddle bytes, the upper one here and the lower
    // one at the top of the next; a value of 1 adds 4096 to the width. The marker is the lowest
    // bit of the byte after that.
    return {0x00, 0x00, 0x01, 0xB5, 0x14,
            static_cast<uint8_t>(0x80 | 0x08 | chroma_format << 1 | (horizontal_extension >> 1)),
            static_cast<uint8_t>((horizontal_extension & 1) << 7), static_cast<uint8_t>(marker ? 0x01 : 0x00), 0x00, 0x00};
}

TEST_F(Command, RejectedStreamSaysWhyInOneLineAndLeavesNoFile) {
    const Bytes closed = copy_fixture("m2_qcif_closedgop.m2v", "next.m2v");
    // The fixture's first sequence header, then an extension the library
    // does not take, then the fixture.
    const Bytes header(closed.begin(), closed.begin() + 12);
    // A sequence header without matrices is 4 bytes of start code and 8 of fields, so the first 12
    // bytes are the whole header. This makes sure that the fixture does begin with one.
    ASSERT_EQ(header[3], 0xB3);
    copy_fixture("reject_422.m2v", "pro.m2v");
    write_file(path("444.m2v"), concat(concat(header, sequence_extension(3)), closed));
    write_file(path("wide.m2v"), concat(concat(header, sequence_extension(1, 1)), closed));
    write_file(path("nomarker.m2v"), concat(concat(header, sequence_extension(1, 0, false)), closed));
    // An existing file named as the output with -f. It must keep its content, which means that it
    // may be replaced only after the whole stream has gone through.
    write_file(path("old.m2v"), bytes_of("old output"));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"default output", {"pro.m2v"}, "pro.m2v: 4:2:2 video is not supported (only 4:2:0); no output written"},
        {"existing output, forced", {"-f", "pro.m2v", "-o", "old.m2v"},
         "pro.m2v: 4:2:2 video is not supported (only 4:2:0); no output written"},
        {"standard output", {"-c", "pro.m2v"},
         "pro.m2v: 4:2:2 video is not supported (only 4:2:0); the stream on standard output is incomplete"},
        {"4:4:4", {"444.m2v"}, "444.m2v: 4:4:4 video is not supported (only 4:2:0); no output written"},
        {"size extension", {"wide.m2v"},
         "wide.m2v: a sequence extension with a picture size of 4096 or more, or without its marker bit, is not supported; "
         "no output written"},
        {"no marker bit", {"nomarker.m2v"}, "nomarker.m2v: a sequence extension with a picture size of 4096 or more"},
    };
    const std::set<std::string> before = files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 can match at the start only, so this tests that the message begins
        // the error output; the count of line ends below then shows that nothing follows it.
        EXPECT_EQ(r.err.rfind("quorvex: " + c.message, 0), 0u) << r.err;
        EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(files(), before);
        EXPECT_EQ(text_of(read_file(path("old.m2v"))), "old output");
    }
    // The next input is still thinned.
    const CliRun both = run({"pro.m2v", "next.m2v"});
    // The status reports the rejected input although the one after it succeeded.
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(read_file(path("next.small.m2v")), expected_output("m2_qcif_closedgop.m2v"));
    EXPECT_FALSE(fs::exists(path("pro.small.m2v")));
}

// A bare PES stream: the elementary stream in video PES packets of at most
// 2 KiB, no pack headers.
Bytes pes_packets(const Bytes& elementary) {
    Bytes out;
    for (std::size_t at = 0; at < elementary.size(); at += 2000) {
        const std::size_t n = std::min<std::size_t>(2000, elementary.size() - at);
        // The length field counts what follows it: the three header bytes 0x81, 0x00, 0x00 and the
        // payload. A full packet has 2000 + 3 = 2003 = 0x07D3, stored high byte first.
        const std::size_t length = n + 3;
        const Bytes header = {0x00, 0x00, 0x01, 0xE0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x81, 0x00, 0x00};
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), elementary.begin() + static_cast<std::ptrdiff_t>(at),
                   elementary.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

// The files are made with ffmpeg, and the expectations depend on the build: with container support
// most of them are processed in their own format, without it they are refused with a command that
// extracts the video. What neither build takes is refused the same way from a file and from
// standard input.
TEST_F(Command, RefusesEveryInputThatIsNotAnElementaryStream) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    // The containers, made here: MPEG-2 video with AC-3 audio.
    ASSERT_TRUE(shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i sine -t 2 "
                      "-c:v mpeg2video -b:v 1M -c:a ac3 rip.mkv"));
    // These copy the packets of rip.mkv without encoding again, so the files hold the same video
    // and differ only in the container around it.
    for (const char* make : {"-map 0 -c copy rip.mp4", "-map 0 -c copy rip.mov", "-map 0 -c copy rip.avi",
                             "-map 0:v -c copy rip.mxf", "-map 0 -c copy -f mpegts tv.ts",
                             "-map 0 -c copy -f mpegts -mpegts_m2ts_mode 1 rip.m2ts", "-map 0 -c copy -f vob rip.vob",
                             "-map 0:v -c copy -f mpeg2video video.m2v"}) {
        ASSERT_TRUE(shell(std::string("ffmpeg -nostdin -v error -i rip.mkv ") + make));
    }
    // tail starts at byte 1001, so 1000 bytes are gone. The sixth packet starts at 5 * 188 = 940
    // and is cut; the next starts at 1128, which is byte 128 of the new file, as the expected
    // message says.
    ASSERT_TRUE(shell("tail -c +1001 tv.ts >cut.ts && tail -c +1001 rip.vob >cut.vob && head -c 150000 tv.ts >head.ts"));
    write_file(path("bare.pes"), pes_packets(read_file(path("video.m2v"))));
    // libx264 is not part of every ffmpeg build. Without it the two H.264 files do not exist, and
    // the loop passes over their rows.
    const bool x264 = run_command("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx264") != std::string::npos;
    if (x264) {
        ASSERT_TRUE(shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=176x144:rate=25 -t 1 -c:v libx264 -f mpegts h264.ts"));
        ASSERT_TRUE(shell("ffmpeg -nostdin -v error -i h264.ts -c copy -f h264 raw.h264"));
    }
    Bytes random(300000);
    const TestSeed seed(1);
    std::mt19937 generator(seed);
    for (uint8_t& b : random) b = static_cast<uint8_t>(generator());
    // Noise without a sequence header: it must be refused for that reason.
    random.erase(std::unique(random.begin(), random.end(), [](uint8_t x, uint8_t y) { return x == 0 && y == 0; }), random.end());
    write_file(path("noise.bin"), random);
    write_file(path("empty.m2v"), {});
    // It was needed only to make bare.pes and has no row of its own.
    fs::remove(path("video.m2v"));

    const struct {
        const char* input;
        const char* what;  // a part of the message
        bool hint;         // an ffmpeg command to extract the video follows
        // With container support: the output it writes, or (starting with
        // the input's name) the message that refuses it; null when the
        // container layer does not take it.
        const char* container;
    } cases[] = {
        {"rip.mkv", "rip.mkv: this is a Matroska or WebM file holding MPEG-2 video", true, "rip.small.mkv"},
        {"rip.mp4", "rip.mp4: this is an MP4 or QuickTime file holding MPEG-2 video", true, "rip.small.mp4"},
        {"rip.mov", "rip.mov: this is an MP4 or QuickTime file", true, "rip.small.mov"},
        {"rip.avi", "rip.avi: this is an AVI file holding MPEG-2 video", true, "rip.small.avi"},
        {"rip.mxf", "rip.mxf: this is an MXF file", true, "rip.small.mxf"},
        {"tv.ts", "tv.ts: this is an MPEG transport stream (188-byte packets) holding MPEG-2 video", true, "tv.small.ts"},
        {"rip.m2ts", "rip.m2ts: this is an MPEG transport stream (192-byte packets)", true, "rip.small.m2ts"},
        {"cut.ts", "cut.ts: this is an MPEG transport stream (188-byte packets from byte 128)", true, "cut.small.ts"},
        {"head.ts", "head.ts: this is an MPEG transport stream", true, "head.small.ts"},
        {"rip.vob", "rip.vob: this is an MPEG program stream", true, "rip.small.vob"},
        {"cut.vob", "cut.vob: this is an MPEG program stream", true, "cut.small.vob"},
        {"bare.pes", "bare.pes: this is a stream of MPEG PES packets holding MPEG-2 video", true, nullptr},
        {"h264.ts", "h264.ts: this is an MPEG transport stream (188-byte packets) holding H.264 video; quorvex takes MPEG-2 "
                    "and MPEG-1 video only", false,
         "h264.ts: holds no MPEG-1 or MPEG-2 video (video h264); no output written"},
        {"raw.h264", "raw.h264: this is an H.264 video elementary stream; quorvex takes MPEG-2 and MPEG-1 video only", false,
         nullptr},
        {"noise.bin", "noise.bin: not an MPEG video elementary stream: no sequence header found", false, nullptr},
        {"empty.m2v", "empty.m2v: the input is empty", false, nullptr},
    };
    // Taken after the last input was made; each row has to bring the folder back to this state.
    const std::set<std::string> before = files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        if (!fs::exists(path(c.input))) continue;  // no libx264
#if QUORVEX_CLI_HAS_CONTAINERS
        // Containers go to the container layer: thinned into the same kind
        // of container, or refused for what they hold.
        if (c.container != nullptr) {
            const std::string expected = c.container;
            // A container's size cannot be chosen: its other streams are copied whole.
            const CliRun sized = run({"--size", "1K", c.input});
            EXPECT_EQ(sized.status, 1);
            EXPECT_NE(sized.err.find("--size takes elementary streams"), std::string::npos) << sized.err;
            const CliRun r = run({c.input});
            // The one field serves two purposes: "h264.ts: holds no ..." starts with the input's
            // name and is a message, while "rip.small.mkv" does not start with "rip.mkv" and is an
            // output name.
            if (expected.rfind(c.input, 0) == 0) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "quorvex: " + expected + "\n");
                EXPECT_EQ(files(), before);
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err.rfind("quorvex: " + std::string(c.input) + " -> " + expected + ": ", 0), 0u) << r.err;
                EXPECT_TRUE(fs::exists(path(expected)));
                // Removed so that the listing is again the one taken before the loop.
                fs::remove(path(expected));
            }
            continue;
        }
#endif
#if !QUORVEX_CLI_HAS_CONTAINERS
        if (c.container != nullptr && c.hint) {
            EXPECT_NE(run({c.input}).err.find("container support was not built"), std::string::npos);
        }
#endif
        // The kind of input is wrong, which -f cannot change, so both rounds expect the same
        // message.
        for (const bool force : {false, true}) {
            const CliRun r = force ? run({"-f", c.input}) : run({c.input});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("quorvex: " + std::string(c.what), 0), 0u) << r.err;
            // The command is offered exactly where it would help: for a container that holds video
            // the program can take, not for H.264, noise or an empty file.
            EXPECT_EQ(r.err.find("ffmpeg -i") != std::string::npos, c.hint) << r.err;
            EXPECT_EQ(r.err.find("smaller"), std::string::npos) << r.err;
            EXPECT_EQ(files(), before);
        }
        // The same from standard input.
        std::string from_file = "<";
        from_file += quote(c.input);
        const CliRun piped = run({"-o", "out.m2v", "-"}, from_file);
        EXPECT_EQ(piped.status, 1);
        EXPECT_NE(piped.err.find("standard input: "), std::string::npos) << piped.err;
        EXPECT_EQ(files(), before);
    }

    // The hint's command gives what quorvex takes.
    // (With container support the containers need none: bare PES packets do.)
#if QUORVEX_CLI_HAS_CONTAINERS
    const std::string stem = "bare";
    const CliRun mkv = run({"bare.pes"});
#else
    const std::string stem = "rip";
    const CliRun mkv = run({"rip.mkv"});
#endif
    // The offset of 2 skips the indentation, so that the text starts with ffmpeg itself; it is cut
    // at the end of its line below and run as a user would run it.
    const std::string hint = mkv.err.substr(mkv.err.find("  ffmpeg -i ") + 2);
    ASSERT_TRUE(shell("</dev/null " + hint.substr(0, hint.find('\n')) + " -v error"));
    const CliRun extracted = run({stem + ".m2v"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(ffmpeg_messages(path(stem + ".small.m2v")), "");
    // Two seconds at 25 frames/s: no frame was lost on the way through the container, the
    // extraction and the command.
    EXPECT_EQ(ffprobe_frame_count(path(stem + ".small.m2v")), 50);
}

// The figures in the object are compared with counts and sizes taken from the files themselves.
// The last row has a quote and a backslash in its name, so the object can be parsed back to the
// same name only if both were escaped.
TEST_F(Command, JsonHasAnObjectForEveryInput) {
    const Bytes closed = read_file(data_path("m2_qcif_closedgop.m2v"));
    const Bytes open_start = read_file(data_path("tiny_opengop_start_altscan.m2v"));
    const Bytes size_change = concat(read_file(data_path("m2_odd_100x76.m2v")), open_start);
    const struct {
        const char* input;
        Bytes stream;
        const char* reason;  // a part of drop_reason, or null
    } cases[] = {
        {"closed.m2v", closed, nullptr},
        {"field.m2v", read_file(data_path("tiny_m2enc_cif_field.m2v")), nullptr},
        {"open.m2v", open_start, "starts with an open GOP"},
        {"cut.m2v", cut_at_second_picture(closed), "starts in the middle of a GOP"},
        {"joined.m2v", size_change, "picture size changes from 100x76 to 176x144"},
        {"we\"ird\\name.m2v", closed, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        write_file(path(c.input), c.stream);
        const CliRun r = run({"--json", "-f", c.input, "-o", "out.m2v"});
        ASSERT_EQ(r.status, 0) << r.err;
        // One object on one line, and nothing else on standard output; no
        // summary on standard error.
        ASSERT_EQ(occurrences(r.out, "\n"), 1u) << r.out;
        // "pictures:" is part of the summary line, so its absence shows that the object replaces
        // the summary and does not come on top of it.
        EXPECT_EQ(r.err.find("pictures:"), std::string::npos) << r.err;
        const Json j = Json::parse(r.out);

        const Bytes output = read_file(path("out.m2v"));
        const uint64_t in_pictures = picture_start_codes(c.stream);
        const uint64_t out_pictures = picture_start_codes(output);
        EXPECT_EQ(j["input"], c.input);
        EXPECT_EQ(j["output"], "out.m2v");
        EXPECT_EQ(j["status"], 0);
        EXPECT_EQ(j["input_bytes"], fs::file_size(path(c.input)));
        EXPECT_EQ(j["output_bytes"], fs::file_size(path("out.m2v")));
        EXPECT_EQ(j["pictures_in"], in_pictures);
        EXPECT_EQ(j["pictures_out"], out_pictures);
        EXPECT_EQ(j["pictures_dropped"], in_pictures - out_pictures);
        const double reduction = 100.0 * (1.0 - static_cast<double>(output.size()) / static_cast<double>(c.stream.size()));
        // The tolerance leaves room for a figure rounded to two decimals, which may be off by
        // 0.005.
        EXPECT_NEAR(j["reduction_percent"].get<double>(), reduction, 0.006);
        const long long ended = j["pictures_ended"];
        EXPECT_GT(ended, 0);
        EXPECT_LE(ended, static_cast<long long>(in_pictures));  // dropped pictures end too
        EXPECT_GE(j["elapsed_seconds"].get<double>(), 0.0);
        EXPECT_GE(j["speed_mb_per_second"].get<double>(), 0.0);
        // A reason and a loss of pictures belong together: null when the counts are equal, a text
        // when some were dropped.
        if (c.reason == nullptr) {
            EXPECT_TRUE(j["drop_reason"].is_null());
            EXPECT_EQ(in_pictures, out_pictures);
        } else {
            EXPECT_NE(j["drop_reason"].get<std::string>().find(c.reason), std::string::npos) << j["drop_reason"];
            EXPECT_GT(in_pictures, out_pictures);
        }
    }
}

// A caller that reads JSON must find its answer on standard output even when things go wrong. A
// mistake in the line as a whole gives one object for the run; failures of single inputs give one
// object each, in the order of the operands.
TEST_F(Command, JsonAnswersFailuresToo) {
    copy_fixture("m2_qcif_closedgop.m2v", "a.m2v");
    copy_fixture("reject_422.m2v", "pro.m2v");
    Bytes transport;
    for (int k = 0; k < 20; ++k) {
        Bytes packet(188, 0xFF);
        packet[0] = 0x47;
        transport.insert(transport.end(), packet.begin(), packet.end());
    }
    write_file(path("tv.ts"), transport);
    write_file(path("movie.vob"), concat({0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8},
                                         read_file(path("a.m2v"))));
    // Stands in the way of the default output of a.m2v. That refusal has status 2 and so decides
    // the status of the whole run.
    write_file(path("a.small.m2v"), bytes_of("keep"));

    const CliRun r = run({"--json", "a.m2v", "missing.m2v", "pro.m2v", "tv.ts", "-o", "x"}, "</dev/null");
    EXPECT_EQ(r.status, 2);  // -o with several inputs
    ASSERT_EQ(json_lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(json_lines(r.out)[0]["status"], 2);
    EXPECT_NE(json_lines(r.out)[0]["error"].get<std::string>().find("-o names the output of one input"), std::string::npos);

    const CliRun several = run({"--json", "a.m2v", "missing.m2v", "pro.m2v", "tv.ts", "movie.vob"});
    EXPECT_EQ(several.status, 2);
    const std::vector<Json> objects = json_lines(several.out);
    // The loop below indexes expected[] with the position of the object, so a wrong number has to
    // end the test here.
    ASSERT_EQ(objects.size(), 5u) << several.out;
    const struct {
        const char* input;
        int status;
        const char* error;
    } expected[] = {
        {"a.m2v", 2, "a.small.m2v exists; use -f (--force) to overwrite it"},
        {"missing.m2v", 1, "cannot open missing.m2v: No such file or directory"},
        {"pro.m2v", 1, "pro.m2v: 4:2:2 video is not supported (only 4:2:0); no output written"},
#if QUORVEX_CLI_HAS_CONTAINERS
        // Hand-made: no tables in the transport stream, no PES packets after the pack header.
        {"tv.ts", 1, "tv.ts: holds no stream that libavformat can read; no output written"},
        {"movie.vob", 1, "movie.vob: not a container format that libavformat reads; no output written"},
#else
        {"tv.ts", 1, "tv.ts: this is an MPEG transport stream (188-byte packets), not an MPEG video elementary stream"},
        {"movie.vob", 1,
         "movie.vob: this is an MPEG program stream (such as a DVD .vob or .mpg file) holding MPEG-2 video, not a video "
         "elementary stream, and container support was not built into this quorvex; extract its video first"},
#endif
    };
    for (std::size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(expected[i].input);
        EXPECT_EQ(objects[i]["input"], expected[i].input);
        EXPECT_EQ(objects[i]["status"], expected[i].status);
        EXPECT_EQ(objects[i]["error"], expected[i].error);
        // The same sentence also goes to standard error, so a person watching sees what the
        // program reading the objects gets.
        EXPECT_NE(several.err.find(std::string("quorvex: ") + expected[i].error), std::string::npos) << several.err;
    }
    EXPECT_EQ(objects[3]["input_format"], "mpeg-ts");
    // The stream carries no tables, so no video is known to be in it and there is nothing to
    // suggest extracting.
    EXPECT_FALSE(objects[3].contains("hint"));
    EXPECT_EQ(objects[4]["input_format"], "mpeg-ps");
    EXPECT_EQ(objects[4]["video_codec"], "MPEG-2");
#if !QUORVEX_CLI_HAS_CONTAINERS
    EXPECT_EQ(objects[4]["hint"], "ffmpeg -i movie.vob -map 0:v:0 -c copy -f mpeg2video movie.m2v");
#endif

    const CliRun usage = run({"--json", "--bogus"});
    EXPECT_EQ(usage.status, 2);
    // Compared as raw text, which also fixes the order of the keys and the line end.
    EXPECT_EQ(usage.out, "{\"error\":\"unrecognized option '--bogus'\",\"status\":2}\n");
    const CliRun collision = run({"--json", "a.m2v", "./a.m2v"});
    EXPECT_EQ(collision.status, 2);
    ASSERT_EQ(json_lines(collision.out).size(), 1u);
    EXPECT_NE(json_lines(collision.out)[0]["error"].get<std::string>().find("would both be written"), std::string::npos);
}

TEST_F(Command, SummaryLineExplainsThePictures) {
    copy_fixture("tiny_opengop_start_altscan.m2v", "open.m2v");
    const CliRun r = run({"open.m2v"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes input = read_file(path("open.m2v"));
    const Bytes output = read_file(path("open.small.m2v"));
    const uint64_t in_pictures = picture_start_codes(input);
    const uint64_t out_pictures = picture_start_codes(output);
    // The fixture must lose pictures, or the explanation checked below would have no reason to
    // appear.
    ASSERT_GT(in_pictures, out_pictures);
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("quorvex: open.m2v -> open.small.m2v: " + thousands(input.size()) + " -> " +
                                  thousands(output.size()) + " bytes (",
                              0),
              0u)
        << r.err;
    EXPECT_NE(lines[0].find("; pictures: " + std::to_string(in_pictures) + " in, " + std::to_string(out_pictures) + " out, " +
                            std::to_string(in_pictures - out_pictures) + " dropped (the stream starts with an open GOP"),
              std::string::npos)
        << r.err;
    // The count of ended pictures is part of the JSON object only; the line for people leaves it
    // out.
    EXPECT_EQ(lines[0].find("ended"), std::string::npos) << r.err;

    // -q silences the summary of a successful run but must not change what is written.
    const CliRun quiet = run({"-q", "-f", "open.m2v"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(read_file(path("open.small.m2v")), output);
}

// The counts come from several sources: the bytes themselves, ffprobe where it is installed, and
// fixed text for two fixtures. The part with --verbose then reuses the text that --info printed,
// so the two cannot drift apart.
TEST_F(Command, InfoAndVerboseShowTheStreamsFacts) {
    const char* const fixtures[] = {"m2_qcif_closedgop.m2v", "tiny_m2_cif_interlaced_nlq_matrices.m2v",
                                    "tiny_m1_qcif_ibbp.m1v", "tiny_m2enc_cif_field.m2v"};
    std::vector<std::string> names;
    for (const char* fixture : fixtures) {
        copy_fixture(fixture, fixture);
        names.emplace_back(fixture);
    }
    const std::set<std::string> before = files();
    std::vector<std::string> args = names;
    args.insert(args.begin(), {"--info", "--json"});
    const CliRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), before);  // nothing written
    const std::vector<Json> objects = json_lines(r.out);
    ASSERT_EQ(objects.size(), names.size()) << r.out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const Json& j = objects[i];
        EXPECT_EQ(j["input"], names[i]);
        EXPECT_EQ(j["input_bytes"], fs::file_size(path(names[i])));
        const Json& s = j["stream"];
        EXPECT_EQ(s["pictures"], picture_start_codes(read_file(path(names[i]))));
        // Without ffprobe the comparison with the raw picture count above still stands; only the
        // second opinion is skipped.
        if (!have_program("ffprobe")) continue;
        // ffprobe, an independent reader, agrees on what it reports.
        const Json probe = Json::parse(run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                   "stream=width,height,r_frame_rate,nb_read_frames,codec_name,field_order "
                                                   "-of json " + quote(path(names[i]))))["streams"][0];
        EXPECT_EQ(s["width"], probe["width"]);
        EXPECT_EQ(s["height"], probe["height"]);
        EXPECT_EQ(s["format"], probe["codec_name"] == "mpeg1video" ? "MPEG-1" : "MPEG-2");
        // ffprobe gives this count as a JSON string, so the number is turned into text to match
        // it.
        EXPECT_EQ(std::to_string(s["frames"].get<int>()), probe["nb_read_frames"].get<std::string>());
        const std::string rate = probe["r_frame_rate"];
        // The rate is a fraction written as text. For "25/1", std::stod stops at the slash and
        // gives 25, and the part after the slash gives 1.
        EXPECT_NEAR(s["frame_rate"].get<double>(), std::stod(rate) / std::stod(rate.substr(rate.find('/') + 1)), 0.001);
        if (probe.contains("field_order")) {
            EXPECT_EQ(s["progressive_sequence"], probe["field_order"] == "progressive");
        }
        // Picture types, frame by frame, for streams of frame pictures.
        if (s["field_pictures"] != 0) continue;
        // ffprobe lists one type per frame. With field pictures a frame holds two pictures, which
        // may differ in type, so such streams were passed over above.
        const std::string types = run_command("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
                                              quote(path(names[i])));
        EXPECT_EQ(s["i_pictures"], occurrences(types, "I"));
        EXPECT_EQ(s["p_pictures"], occurrences(types, "P"));
        EXPECT_EQ(s["b_pictures"], occurrences(types, "B"));
    }

    const CliRun text = run({"--info", "m2_qcif_closedgop.m2v", "tiny_m2enc_cif_field.m2v"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string first_line =
        "m2_qcif_closedgop.m2v: MPEG video elementary stream, " + thousands(fs::file_size(path("m2_qcif_closedgop.m2v"))) + " bytes\n";
    const std::vector<std::string> parts = {first_line,
                                            "\n  picture:    176x144, square pixels\n",
                                            "\n  frame rate: 25 frames/s\n",
                                            "\n  GOPs:       4, closed, 9 frames, an I or P frame every 2 frames\n",
                                            "tiny_m2enc_cif_field.m2v: MPEG video elementary stream",
                                            "\n  scan:       interlaced; field pictures\n",
                                            "\n  pictures:   12 (1 I, 5 P, 6 B), 6 frames, 0.24 s\n"};
    for (const std::string& part : parts) {
        EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
    }

    // --verbose puts the same facts under the summary.
    const CliRun verbose = run({"-v", "m2_qcif_closedgop.m2v"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    // Cuts the facts about the first file out of the text: from after its heading line up to the
    // name of the second file.
    const std::string facts = text.out.substr(text.out.find('\n') + 1, text.out.find("tiny_m2enc") - text.out.find('\n') - 1);
    EXPECT_NE(verbose.err.find("m2_qcif_closedgop.small.m2v: "), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("\n" + facts), std::string::npos) << verbose.err;

    // The first operand is the output that the --verbose run above has just written, so this part
    // cannot be moved ahead of it. An input that fails still gets its object, next to the one that
    // succeeded.
    const CliRun refused = run({"--info", "--json", "m2_qcif_closedgop.small.m2v", "missing.m2v"});
    EXPECT_EQ(refused.status, 1);
    ASSERT_EQ(json_lines(refused.out).size(), 2u) << refused.out;
    EXPECT_EQ(json_lines(refused.out)[0]["status"], 0);
    EXPECT_EQ(json_lines(refused.out)[1]["status"], 1);
}

// Status 2 means that the line is wrong and comes with the pointer to --help when an option is
// unknown; status 1 means that the line was fine but a file could not be read or written. The last
// row has no operand and reads /dev/null, hence the empty input.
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
        {{"--bogus", "clip.m2v"}, 2, "quorvex: unrecognized option '--bogus'\n" + try_help},
        {{"-z", "clip.m2v"}, 2, "quorvex: invalid option -- 'z'\n" + try_help},
        {{"-o", "a.m2v", "clip.m2v", "clip.m2v"}, 2, "quorvex: -o names the output of one input, but 2 are given"},
        {{"--json", "clip.m2v", "-o", "-"}, 2, "quorvex: --json prints on standard output, so the stream cannot go there"},
        {{"missing.m2v"}, 1, "quorvex: cannot open missing.m2v: No such file or directory\n"},
        {{"folder"}, 1, "quorvex: folder: Is a directory\n"},
        {{"clip.m2v", "-o", "nowhere/out.m2v"}, 1, "quorvex: cannot write nowhere/out.m2v: No such file or directory\n"},
        {{"clip.m2v", "-o", "folder"}, 1, "quorvex: folder: Is a directory\n"},
        {{}, 1, "quorvex: standard input: the input is empty"},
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
    const CliRun to_null = run({"clip.m2v", "-o", "/dev/null"});
    EXPECT_EQ(to_null.status, 0) << to_null.err;
    // A regular output may be put in place by replacing the file of that name. Doing so to
    // /dev/null would turn it into a regular file for the whole system when the test runs as root,
    // so it must still be a character device.
    struct stat null_stat {};
    ASSERT_EQ(::stat("/dev/null", &null_stat), 0);
    EXPECT_TRUE(S_ISCHR(null_stat.st_mode));
}

TEST_F(Command, WriteAndReadErrorsNameThePathAndLeaveNothing) {
    const Bytes piece = copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    // Larger than what the probe reads first, so that a read error can come
    // after it, with the output already started.
    Bytes big;
    while (big.size() < 3'000'000) big = concat(big, piece);
    // At least 3,000,000 bytes, while the failing read is set to come after 1,500,000: past the
    // first look at the data, and well before its end.
    write_file(path("big.m2v"), big);
    const std::set<std::string> before = files();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string stdout_redirect;
        // For the size limit the shell first ignores SIGXFSZ. By default that signal would kill
        // the process at the limit; ignored, the write returns an error that the command can
        // report. For the read error a library is preloaded that makes reading fail after the
        // given number of bytes.
        std::string prefix;
        const char* message;
    } cases[] = {
        {"full device", {"clip.m2v", "-o", "/dev/full"}, "", "", "quorvex: cannot write /dev/full: No space left on device\n"},
        {"full standard output", {"-c", "clip.m2v"}, ">/dev/full", "",
         "quorvex: cannot write standard output: No space left on device\n"},
        // Files larger than 8 KiB cannot be written: the temporary file fails.
        {"file size limit", {"clip.m2v", "-o", "out.m2v"}, "", "trap '' XFSZ; ulimit -f 16; ",
         "quorvex: cannot write out.m2v: File too large\n"},
        {"read error after the probe", {"big.m2v", "-o", "out.m2v"}, "",
         std::string("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") + QUORVEX_FAIL_READ_SHIM +
             " QUORVEX_FAIL_READ_AFTER=1500000 ",
         "quorvex: cannot read big.m2v: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun r = run(c.args, "</dev/null", c.stdout_redirect, c.prefix);
        EXPECT_EQ(r.status, 1);
        // Compared as a whole, so the error comes as a single line, with neither a summary nor a
        // second message.
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(files(), before);
    }
}

// Changes the owner of everything under `root` (root included).
void chown_tree(const fs::path& root, uid_t id) {
    ::lchown(root.c_str(), id, id);
    // lchown changes a symbolic link itself and not the file it points to, so nothing outside the
    // folder can be touched.
    for (const auto& entry : fs::recursive_directory_iterator(root)) ::lchown(entry.path().c_str(), id, id);
}

TEST_F(Command, ReportsPermissionErrorsWithTheirPath) {
    // As root, the command runs as a throw-away user, for whom the
    // permissions hold.
    std::string as_user;
    // Root may read and write whatever the permission bits say, so the expected errors would not
    // occur. setpriv drops to another user for the command alone; the shell opens the capture
    // files beforehand and keeps its own rights.
    if (::geteuid() == 0) {
        if (!have_program("setpriv")) GTEST_SKIP() << "root, and no setpriv to run as another user";
        constexpr uid_t kUser = 54321;
        as_user = "setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) + " --clear-groups ";
        copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
        fs::create_directories(work_ / "folder");
        // Done after the files are in place, because the user has to own them for the owner bits
        // set below to apply to it.
        chown_tree(work_, kUser);
    } else {
        copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
        fs::create_directories(work_ / "folder");
    }
    fs::permissions(path("clip.m2v"), fs::perms::none);
    const CliRun unreadable = run({"clip.m2v", "-o", "x.m2v"}, "</dev/null", "", as_user);
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "quorvex: cannot open clip.m2v: Permission denied\n");
    fs::permissions(path("clip.m2v"), fs::perms::owner_read | fs::perms::owner_write);
    // The folder can be listed and entered, but nothing can be created in it. The output has a
    // temporary file in the same folder first, yet the message has to name the path the user gave.
    fs::permissions(work_ / "folder", fs::perms::owner_read | fs::perms::owner_exec);
    const CliRun unwritable = run({"clip.m2v", "-o", "folder/out.m2v"}, "</dev/null", "", as_user);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err, "quorvex: cannot write folder/out.m2v: Permission denied\n");
    const CliRun into_folder = run({"--output-dir", "folder", "clip.m2v"}, "</dev/null", "", as_user);
    EXPECT_EQ(into_folder.status, 1);
    EXPECT_EQ(into_folder.err, "quorvex: cannot write folder/clip.small.m2v: Permission denied\n");
    EXPECT_EQ(files(), (std::set<std::string>{"clip.m2v", "folder"}));
}

TEST_F(Command, HelpAndVersion) {
    for (const char* option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        const CliRun r = run({option});
        EXPECT_EQ(r.status, 0);
        // The version macro is a string literal, joined to its neighbours by the compiler, so this
        // is an exact comparison of the whole output.
        EXPECT_EQ(r.out, "quorvex " QUORVEX_CLI_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const CliRun r = run({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: quorvex [OPTION]... [FILE]...\n", 0), 0u) << r.out;
        // The line breaks and spaces are part of the search, so an option has to stand in its own
        // column at the start of a line and not just be mentioned somewhere.
        for (const char* part : {"\nOptions:\n", "\nExit status:\n", "\nExamples:\n", "  -o, --output=FILE ", "      --output-dir=DIR ",
                                 "  -c, --stdout ", "  -f, --force ", "  -q, --quiet ", "  -v, --verbose ", "  -l, --info ",
                                 "      --json ", "  -h, --help ", "  -V, --version ", "      -- ", "\n  0  success",
                                 "\n  1  failure", "\n  2  usage error", "quorvex *.m2v"}) {
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        }
    }
}

TEST_F(Command, ShowsProgressOnlyOnATerminal) {
    if (!have_program("script")) GTEST_SKIP() << "script (util-linux) not installed";
    const std::string cd = "cd " + quote(work_.string()) + " && ";
    const auto on_terminal = [&](const std::string& options) {
        const std::string command = quote(kCli) + " " + options;
        // script runs the command on a terminal of its own and passes on what appears there,
        // standard output and standard error together. Its own record goes to /dev/null.
        return run_command(cd + "script -qefc " + quote(command) + " /dev/null </dev/null");
    };
    // The input must outlast the first progress interval, however fast the
    // machine: it starts at 50 MB and doubles until a progress line shows
    // (at most 400 MB).
    const Bytes piece = read_file(data_path("m2_qcif_closedgop.m2v"));
    Bytes input;
    // Runs `options` on ever longer inputs until `part` shows.
    const auto until_shown = [&](const std::string& options, const std::string& part) {
        std::string shown;
        // Tries 400, 800, 1600 and 3200 copies and stops as soon as the text appears, so a slow
        // machine is done with the shortest input.
        for (int pieces = 400; pieces <= 3200; pieces *= 2) {
            // The input is shared by both calls of this helper and never shrinks. A second call
            // therefore starts with the length that was enough for the first and writes the files
            // again only if it needs more.
            if (input.size() < static_cast<std::size_t>(pieces) * piece.size()) {
                while (input.size() < static_cast<std::size_t>(pieces) * piece.size()) {
                    input.insert(input.end(), piece.begin(), piece.end());
                }
                write_file(path("long.m2v"), input);
                write_file(path("second.m2v"), input);
            }
            shown = on_terminal(options);
            if (shown.find(part) != std::string::npos) break;
        }
        return shown;
    };
    const std::string shown = until_shown("-f long.m2v", "\rquorvex: ");
    EXPECT_NE(shown.find("\rquorvex: "), std::string::npos) << shown;
    // The parts of a progress line: share done, amount, speed, pictures and the time left.
    for (const char* part : {"%, ", " MB, ", " MB/s, ", " pictures", " left"}) EXPECT_NE(shown.find(part), std::string::npos) << part;
    EXPECT_NE(shown.find("long.m2v -> long.small.m2v"), std::string::npos) << shown;

    // With several inputs the line names the current one and adds the total.
    const std::string several = until_shown("-f long.m2v second.m2v", "\rquorvex: 1/2 long.m2v: ");
    EXPECT_NE(several.find("\rquorvex: 1/2 long.m2v: "), std::string::npos) << several;
    EXPECT_NE(several.find("; all: "), std::string::npos) << several;
    EXPECT_NE(several.find("quorvex: 2 inputs, 2 written: "), std::string::npos) << several;

    // On a terminal as well, -q leaves nothing at all: neither progress nor summary.
    EXPECT_EQ(on_terminal("-f -q long.m2v"), "");

    const CliRun not_terminal = run({"-f", "long.m2v"});
    EXPECT_EQ(not_terminal.status, 0);
    // Progress lines overwrite themselves with a carriage return, so a log file without one has
    // received no progress.
    EXPECT_EQ(not_terminal.err.find('\r'), std::string::npos) << not_terminal.err;
}

TEST_F(Command, RefusesToReadOrWriteTheStreamOnATerminal) {
    if (!have_program("script")) GTEST_SKIP() << "script (util-linux) not installed";
    copy_fixture("m2_qcif_closedgop.m2v", "clip.m2v");
    // Inside script, standard input and output are the terminal.
    const struct {
        const char* args;
        const char* message;
    } cases[] = {
        {"-c clip.m2v", "refusing to write the stream to a terminal"},
        {"-o out.m2v -", "refusing to read the stream from a terminal"},
        {"", "missing FILE operand (standard input is a terminal)"},
    };
    // A compressed stream would garble the terminal, and waiting for one to be typed would look
    // like a hang, so these are refused as usage errors. script passes on the exit status of the
    // command, which is how the 2 gets here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string command = quote(kCli) + " " + c.args;
        int status = 0;
        const std::string shown =
            run_command("cd " + quote(work_.string()) + " && script -qefc " + quote(command) + " /dev/null </dev/null", &status);
        EXPECT_EQ(status, 2);
        EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
        // In the second row an output file was named; not even that may have been created.
        EXPECT_EQ(files(), std::set<std::string>{"clip.m2v"});
    }
}

TEST_F(Command, InterruptedRunLeavesNoFileBehind) {
    const Bytes input = read_file(data_path("m2_qcif_closedgop.m2v"));
    // The input is never copied into the work folder, so the folder starts empty and has to be
    // empty again after each signal.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        int feed[2];
        ASSERT_EQ(::pipe(feed), 0);
        // Started directly and not through run(), which waits for the end and puts a shell in
        // between. Here the process number is that of the command itself, so the signal reaches it
        // while it is working.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child makes the pipe its standard input and closes both original ends; if it kept
        // the writing end, it could never see the end of its own input. _exit leaves without
        // running the test program's clean-up a second time, should the start fail.
        if (child == 0) {
            ::dup2(feed[0], STDIN_FILENO);
            ::close(feed[0]);
            ::close(feed[1]);
            if (::chdir(work_.c_str()) != 0) ::_exit(127);
            ::execl(kCli.c_str(), "quorvex", "-q", "-o", "out.m2v", "-", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(feed[0]);
        // More than the probe reads before it judges the input, then the
        // pipe stays open: the command waits for more with its temporary
        // file in place.
        const Bytes part = concat(input, Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(input.size() / 2)));
        // The bytes must all be in before the signal is sent. Whatever the pipe cannot hold at
        // once is taken over by the child as it reads.
        ASSERT_EQ(::write(feed[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
        bool temporary_seen = false;
        // Waits up to 1000 * 10 ms = 10 s for a name that starts with ".out.m2v.", the temporary
        // file next to the output. Sending the signal earlier would only show that a command which
        // has made no file leaves none.
        for (int i = 0; i < 1000 && !temporary_seen; ++i) {
            for (const std::string& name : files()) temporary_seen = temporary_seen || name.rfind(".out.m2v.", 0) == 0;
            if (!temporary_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(temporary_seen);
        ::kill(child, signal_number);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(feed[1]);
        // The command must end by the signal itself and not by a normal exit, so that a calling
        // shell can tell it was interrupted. The writing end is closed only after the wait, since
        // the end of input would have let the command finish by itself.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_EQ(files(), std::set<std::string>{});
    }
}

}  // namespace
}  // namespace quorvex::test
