// The quorvex command on containers: the output's name, the summary and its
// JSON, standard input to standard output, refusals without output.
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "probe.h"

namespace quorvex::container::test {
namespace {

namespace fs = std::filesystem;

struct CommandRun {
    int status = -1;
    std::string out, err;
};

// Runs the command in dir with a shell redirection for standard input.
CommandRun quorvex(const std::string& dir, const std::string& args) {
    const std::string err_file = dir + "/.stderr";
    CommandRun r;
    r.out = run("cd '" + dir + "' && '" QUORVEX_CLI "' 2>'" + err_file + "' " + args, &r.status);
    const std::vector<uint8_t> err = read_bytes(err_file);
    r.err.assign(err.begin(), err.end());
    fs::remove(err_file);
    return r;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string folder_with(const std::vector<std::string>& fixtures) {
    const std::string dir = temp_file("work");
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& f : fixtures) fs::copy_file(fixture(f), dir + "/" + f);
    return dir;
}

TEST(ContainerCommand, WritesNameSmallExtNextToTheInputAndSummarises) {
    const std::string dir = folder_with({"pal_ac3.vob", "movie.mkv"});
    for (const auto& [name, small] : {std::pair<std::string, std::string>{"pal_ac3.vob", "pal_ac3.small.vob"},
                                      {"movie.mkv", "movie.small.mkv"}}) {
        SCOPED_TRACE(name);
        const CommandRun r = quorvex(dir, name);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("quorvex: " + name + " -> " + small + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("smaller"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(decode_messages(dir + "/" + small).empty());
    }
    EXPECT_NE(quorvex(dir, "-f pal_ac3.vob").err.find("a playable VOB file, not a DVD-Video structure"),
              std::string::npos);
    // Nothing else is left in the folder (no temporary files); an existing
    // output is kept without --force.
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"movie.mkv", "movie.small.mkv", "pal_ac3.small.vob", "pal_ac3.vob"}));
    EXPECT_EQ(quorvex(dir, "movie.mkv").status, 2);
}

TEST(ContainerCommand, JsonListsTheThinnedAndTheCopiedStreams) {
    const std::string dir = folder_with({"two_programs.ts", "open_gop_part2.vob"});
    const CommandRun r = quorvex(dir, "--json two_programs.ts");
    ASSERT_EQ(r.status, 0) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["output"], "two_programs.small.ts");
    EXPECT_EQ(j["container"], "mpegts");
    EXPECT_EQ(j["output_container"], "mpegts");
    EXPECT_EQ(j["input_bytes"], fs::file_size(dir + "/two_programs.ts"));
    EXPECT_EQ(j["output_bytes"], fs::file_size(dir + "/two_programs.small.ts"));
    ASSERT_EQ(j["video_streams_thinned"].size(), 2u);
    EXPECT_EQ(j["video_streams_thinned"][0]["index"], 0);
    EXPECT_EQ(j["video_streams_thinned"][1]["index"], 2);
    ASSERT_EQ(j["streams_copied"].size(), 2u);
    for (const Json& s : j["streams_copied"]) EXPECT_EQ(s["type"], "audio");
    EXPECT_EQ(j["pictures_in"], 150);

    const CommandRun g = quorvex(dir, "--json open_gop_part2.vob");
    ASSERT_EQ(g.status, 0) << g.err;
    const Json k = Json::parse(g.out);
    EXPECT_EQ(k["pictures_dropped"], 2);
    EXPECT_NE(k["video_streams_thinned"][0]["drop_reason"].get<std::string>().find("before the start"), std::string::npos);
    EXPECT_EQ(k["drop_reason"], k["video_streams_thinned"][0]["drop_reason"]);
    ASSERT_EQ(k["streams_left_out"].size(), 1u);
    EXPECT_NE(k["streams_left_out"][0].get<std::string>().find("dvd_nav_packet"), std::string::npos);
}

TEST(ContainerCommand, StreamsATransportStreamFromStandardInputToStandardOutput) {
    const std::string dir = folder_with({"two_programs.ts"});
    ASSERT_EQ(quorvex(dir, "-q two_programs.ts").status, 0);
    const CommandRun r = quorvex(dir, "-qc <two_programs.ts >piped.ts");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(read_bytes(dir + "/piped.ts"), read_bytes(dir + "/two_programs.small.ts"));
    // MP4 needs to seek back in its output: a pipe is refused, cleanly.
    fs::copy_file(fixture("camera.mp4"), dir + "/camera.mp4");
    const CommandRun m = quorvex(dir, "-qc camera.mp4 | cat >/dev/null");
    EXPECT_NE(m.err.find("quorvex: camera.mp4: cannot start the mp4 output"), std::string::npos) << m.err;
}

// Every packet of a file (stream, timestamps, size, hash of its data), as
// ffmpeg reads them: Matroska writes a new segment UID on every run, so its
// bytes differ between runs while its packets do not.
std::string packets_of(const std::string& path) {
    int status = -1;
    const std::string out = run("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -c copy -f framemd5 - 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Worker threads rewrite each video stream's slices: every packet comes out
// the same for every thread count, in both modes; a transport stream is
// byte for byte the same file.
TEST(ContainerCommand, ThreadCountsGiveTheSamePackets) {
    const std::string dir = folder_with({"two_programs.ts", "movie.mkv"});
    for (const std::string name : {"two_programs.ts", "movie.mkv"}) {
        for (const std::string mode : {"", "--ratio 0.7 "}) {
            SCOPED_TRACE(name + " " + mode);
            const std::string ext = name.substr(name.rfind('.'));
            ASSERT_EQ(quorvex(dir, "-qf -T 1 " + mode + "-o one" + ext + " " + name).status, 0);
            const std::string one = packets_of(dir + "/one" + ext);
            ASSERT_NE(one.find("0,"), std::string::npos) << one;
            for (const char* threads : {"2", "8", "0"}) {
                const CommandRun r = quorvex(dir, std::string("-qf -T ") + threads + " " + mode + "-o many" + ext + " " + name);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(packets_of(dir + "/many" + ext), one) << threads << " threads";
                if (ext == ".ts") {
                    EXPECT_EQ(read_bytes(dir + "/many" + ext), read_bytes(dir + "/one" + ext)) << threads;
                }
            }
        }
    }
}

TEST(ContainerCommand, RefusesWithoutWritingAnything) {
    const std::string dir = folder_with({"h264.ts", "audio_only.mpg", "chroma422.mov"});
    const auto before = files_in(dir);
    for (const auto& [name, says] : {std::pair<std::string, std::string>{"h264.ts", "holds no MPEG-1 or MPEG-2 video (video h264)"},
                                     {"audio_only.mpg", "holds no MPEG-1 or MPEG-2 video (audio mp2)"},
                                     {"chroma422.mov", "4:2:2 video is not supported (only 4:2:0)"}}) {
        SCOPED_TRACE(name);
        const CommandRun r = quorvex(dir, name);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("quorvex: " + name + ": " + says + "; no output written"), std::string::npos) << r.err;
    }
    EXPECT_EQ(files_in(dir), before);
}

}  // namespace
}  // namespace quorvex::container::test
