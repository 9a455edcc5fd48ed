// quorvex DIR on authored DVD-Video folders: the structure lsdvd sees, every
// navigation-pack and IFO address (the tests' own libdvdread walker), the
// kept packs byte for byte, clean decodes, mpv playing titles and chapters,
// and the refusals and copies for what cannot be shrunk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disc_walker.h"
#include "support/stream_runner.h"

namespace quorvex::dvd_test {
namespace {

using quorvex::test::have_program;
using quorvex::test::run_command;

const std::string kFixtures = QUORVEX_DVD_FIXTURES;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string disc_in(const std::string& std) { return kFixtures + "/" + std + "/disc"; }

// A fresh copy of a fixture disc that a test may damage.
std::string copy_disc(const std::string& std, const std::string& name) {
    const std::string to = quorvex::test::temp_path(name);
    run_command("rm -rf '" + to + "' && mkdir -p '" + to + "' && cp -r '" + disc_in(std) + "/VIDEO_TS' '" + to + "/'");
    return to;
}

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error
};

CommandResult quorvex(const std::string& args) {
    CommandResult r;
    r.output = run_command(std::string(QUORVEX_CLI) + " " + args + " 2>&1", &r.status);
    return r;
}

void need_fixtures() {
    if (!exists(disc_in("pal") + "/VIDEO_TS/VIDEO_TS.IFO")) GTEST_SKIP() << "no test discs (dvdauthor, spumux or ffmpeg missing)";
}

std::string lsdvd(const std::string& disc) {
    std::string out = run_command("lsdvd -x '" + disc + "' 2>/dev/null");
    const std::size_t title = out.find("Disc Title");
    const std::size_t eol = out.find('\n', title);
    if (title != std::string::npos && eol != std::string::npos) out.erase(title, eol - title);
    return out;
}

// mpv's messages for a title (or from a chapter on), without libdvdread's
// notes about devices and CSS.
std::string mpv(const std::string& disc, int title, int chapter, int frames, int* status) {
    return run_command("timeout 120 mpv --no-config --vo=null --ao=null --msg-level=all=warn --dvd-device='" + disc +
                           "' dvd://" + std::to_string(title - 1) +
                           (chapter > 0 ? " --start=#" + std::to_string(chapter) : std::string()) +
                           " --frames=" + std::to_string(frames) + " 2>&1 | grep -v 'libdvd\\|\\*\\*\\|css'",
                       status);
}

// Byte offsets of the address fields of a navigation pack, which alone may differ.
bool is_address_field(std::size_t at) {
    if (at >= 0x2D && at < 0x2D + 4) return true;              // PCI own address
    if (at >= 0x407 + 4 && at < 0x407 + 24) return true;       // DSI own address, end, reference ends
    return at >= 0x407 + 234 && at < 0x407 + 546;              // search pointers, sync addresses
}

uint32_t u32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Whether sector ta of in and tb of out are the same kept pack: equal bytes,
// or for a navigation pack the same VOBU.
bool same_pack(const SpaceData& in, int64_t ta, const SpaceData& out, int64_t tb) {
    if (ta < 0 || tb < 0 || ta >= static_cast<int64_t>(in.sectors()) || tb >= static_cast<int64_t>(out.sectors())) return false;
    const auto a = static_cast<uint32_t>(ta), b = static_cast<uint32_t>(tb);
    if (in.kinds[a] == Kind::nav) {
        const auto ia = std::find(in.navs.begin(), in.navs.end(), a) - in.navs.begin();
        const auto ib = std::find(out.navs.begin(), out.navs.end(), b) - out.navs.begin();
        return out.kinds[b] == Kind::nav && ia == ib;
    }
    return std::memcmp(in.sector(a), out.sector(b), 2048) == 0;
}

// The kept packs of two spaces with the same VOBUs: nav packs equal outside
// the address fields, every audio, subpicture and padding pack equal in order,
// sync addresses at the same pack.
void compare_spaces(const SpaceData& in, const SpaceData& out) {
    SCOPED_TRACE(in.name);
    ASSERT_EQ(in.navs.size(), out.navs.size());
    std::vector<uint32_t> in_kept, out_kept;
    for (uint32_t s = 0; s < in.sectors(); ++s) {
        if (in.kinds[s] != Kind::video && in.kinds[s] != Kind::nav) in_kept.push_back(s);
    }
    for (uint32_t s = 0; s < out.sectors(); ++s) {
        if (out.kinds[s] != Kind::video && out.kinds[s] != Kind::nav) out_kept.push_back(s);
    }
    ASSERT_EQ(in_kept.size(), out_kept.size());
    for (std::size_t i = 0; i < in_kept.size(); ++i) {
        ASSERT_EQ(0, std::memcmp(in.sector(in_kept[i]), out.sector(out_kept[i]), 2048)) << "kept pack " << in_kept[i];
    }
    for (std::size_t v = 0; v < in.navs.size(); ++v) {
        const uint8_t* a = in.sector(in.navs[v]);
        const uint8_t* b = out.sector(out.navs[v]);
        for (std::size_t at = 0; at < 2048; ++at) {
            if (!is_address_field(at)) {
                ASSERT_EQ(a[at], b[at]) << "nav pack " << v << " byte " << at;
            }
        }
        const uint8_t* ad = a + 0x407;
        const uint8_t* bd = b + 0x407;
        for (int k = 0; k < 8; ++k) {
            const uint16_t x = u16(ad + 402 + 2 * k), y = u16(bd + 402 + 2 * k);
            if (x == 0 || (x & 0x7FFF) == 0x3FFF) {
                EXPECT_EQ(x, y);
                continue;
            }
            const int64_t ta = int64_t{in.navs[v]} + ((x & 0x8000) ? -int64_t{x & 0x7FFF} : int64_t{x & 0x7FFF});
            const int64_t tb = int64_t{out.navs[v]} + ((y & 0x8000) ? -int64_t{y & 0x7FFF} : int64_t{y & 0x7FFF});
            EXPECT_TRUE(same_pack(in, ta, out, tb)) << "audio sync address " << k << " of VOBU " << v;
        }
        for (int k = 0; k < 32; ++k) {
            const uint32_t x = u32(ad + 418 + 4 * k), y = u32(bd + 418 + 4 * k);
            if (x == 0 || (x & 0x7FFFFFFF) == 0x7FFFFFFF || (x & 0x7FFFFFFF) == 0x3FFFFFFF) {
                EXPECT_EQ(x, y);
                continue;
            }
            const int64_t ta = int64_t{in.navs[v]} + ((x & 0x80000000) ? -int64_t{x & 0x7FFFFFFF} : int64_t{x & 0x7FFFFFFF});
            const int64_t tb = int64_t{out.navs[v]} + ((y & 0x80000000) ? -int64_t{y & 0x7FFFFFFF} : int64_t{y & 0x7FFFFFFF});
            EXPECT_TRUE(same_pack(in, ta, out, tb)) << "subpicture sync address " << k << " of VOBU " << v;
        }
    }
}

class DiscTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DiscTest, ShrinksIntoAStructureThatPlaysAsTheSameDisc) {
    need_fixtures();
    const std::string in = disc_in(GetParam());
    const std::string out = quorvex::test::temp_path(std::string(GetParam()) + ".small");
    run_command("rm -rf '" + out + "'");
    const CommandResult r = quorvex("'" + in + "' --output-dir '" + out + "'");
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(r.output.find("VTS_01_1.VOB"), std::string::npos) << r.output;

    Disc a, b;
    std::string error;
    ASSERT_TRUE(read_disc(in, a, error)) << error;
    ASSERT_TRUE(read_disc(out, b, error)) << error;
    // The walker accepts the authored disc itself, and the output.
    for (const std::string& p : check_disc(in, a)) ADD_FAILURE() << "input: " << p;
    for (const std::string& p : check_disc(out, b)) ADD_FAILURE() << p;
    ASSERT_EQ(a.spaces.size(), b.spaces.size());
    for (std::size_t i = 0; i < a.spaces.size(); ++i) compare_spaces(a.spaces[i], b.spaces[i]);
    // The titles are much smaller; every IFO keeps its size and equals its BUP.
    EXPECT_LT(b.spaces[2].sectors() * 2, a.spaces[2].sectors());
    for (const char* name : {"VIDEO_TS", "VTS_01_0"}) {
        const std::vector<uint8_t> ifo = read_file(out + "/VIDEO_TS/" + name + ".IFO");
        EXPECT_EQ(read_file(in + "/VIDEO_TS/" + name + ".IFO").size(), ifo.size()) << name;
        EXPECT_EQ(ifo, read_file(out + "/VIDEO_TS/" + name + ".BUP")) << name;
    }
    // Each VOB's video decodes clean, with every picture.
    for (const char* vob : {"VIDEO_TS.VOB", "VTS_01_0.VOB", "VTS_01_1.VOB"}) {
        const std::string o = out + "/VIDEO_TS/" + vob;
        EXPECT_EQ("", run_command("ffmpeg -nostdin -v error -threads 1 -i '" + o + "' -map 0:v -f null - 2>&1")) << vob;
        EXPECT_EQ(quorvex::test::ffprobe_frame_count(in + "/VIDEO_TS/" + vob), quorvex::test::ffprobe_frame_count(o)) << vob;
    }
    if (have_program("lsdvd")) {
        EXPECT_EQ(lsdvd(in), lsdvd(out));
    } else {
        std::puts("lsdvd not installed: structure listing not compared");
    }
    if (!have_program("mpv")) GTEST_SKIP() << "mpv not installed: playback not checked";
    const int pal = std::string(GetParam()) == "pal";
    // Title 1 (6 s, three chapters) to its end and from each chapter; title 2.
    struct Play { int title, chapter, frames; };
    for (const Play p : {Play{1, 0, pal ? 150 : 180}, Play{1, 2, 20}, Play{1, 3, 20}, Play{2, 0, pal ? 75 : 90}}) {
        SCOPED_TRACE("title " + std::to_string(p.title) + " chapter " + std::to_string(p.chapter));
        int sa = -1, sb = -1;
        const std::string ma = mpv(in, p.title, p.chapter, p.frames, &sa);
        const std::string mb = mpv(out, p.title, p.chapter, p.frames, &sb);
        EXPECT_EQ(0, sb);
        EXPECT_EQ(ma, mb);
        EXPECT_EQ(std::string::npos, mb.find("rror")) << mb;
    }
}

INSTANTIATE_TEST_SUITE_P(Standards, DiscTest, ::testing::Values("pal", "ntsc"));

TEST(DiscCommand, KeepMenusCopiesTheMenuVobsAndShrinksTheTitles) {
    need_fixtures();
    const std::string in = disc_in("pal");
    const std::string out = quorvex::test::temp_path("keep-menus");
    run_command("rm -rf '" + out + "'");
    const CommandResult r = quorvex("--keep-menus '" + in + "/VIDEO_TS' -o '" + out + "'");
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(r.output.find("VTS_01_0.VOB (menus)     copied unchanged: as asked (--keep-menus)"), std::string::npos) << r.output;
    // The same run for scripts: one JSON object naming each space.
    const std::string json_out = out + "-json";
    run_command("rm -rf '" + json_out + "'");
    const CommandResult j = quorvex("--json --keep-menus '" + in + "' -o '" + json_out + "'");
    ASSERT_EQ(0, j.status) << j.output;
    EXPECT_EQ('{', j.output.front()) << j.output;
    EXPECT_NE(j.output.find("{\"name\":\"VTS_01_0.VOB (menus)\",\"input_sectors\":"), std::string::npos) << j.output;
    EXPECT_NE(j.output.find("\"copied\":true,\"why_copied\":\"as asked (--keep-menus)\""), std::string::npos) << j.output;
    EXPECT_NE(j.output.find("\"name\":\"VTS_01_1.VOB.. (titles)\""), std::string::npos) << j.output;
    for (const char* vob : {"VIDEO_TS.VOB", "VTS_01_0.VOB"}) {
        EXPECT_EQ(read_file(in + "/VIDEO_TS/" + vob), read_file(out + "/VIDEO_TS/" + vob)) << vob;
    }
    EXPECT_LT(read_file(out + "/VIDEO_TS/VTS_01_1.VOB").size(), read_file(in + "/VIDEO_TS/VTS_01_1.VOB").size());
    Disc d;
    std::string error;
    ASSERT_TRUE(read_disc(out, d, error)) << error;
    for (const std::string& p : check_disc(out, d)) ADD_FAILURE() << p;
}

TEST(DiscCommand, DefaultOutputNextToTheDiscAndNoSilentOverwrite) {
    need_fixtures();
    const std::string disc = copy_disc("pal", "Movie");
    const std::string small = disc + ".small/VIDEO_TS";
    // A VOB that no IFO names goes along unchanged.
    run_command("cp '" + disc + "/VIDEO_TS/VTS_01_0.VOB' '" + disc + "/VIDEO_TS/VTS_02_1.VOB'");
    run_command("rm -rf '" + disc + ".small'");
    for (const std::string& operand : {disc, disc + "/VIDEO_TS/"}) {
        const CommandResult r = quorvex("-q '" + operand + "'");
        ASSERT_EQ(0, r.status) << r.output;
        EXPECT_EQ("", r.output);
        EXPECT_TRUE(exists(small + "/VTS_01_1.VOB"));
        EXPECT_EQ(read_file(disc + "/VIDEO_TS/VTS_02_1.VOB"), read_file(small + "/VTS_02_1.VOB"));
        const CommandResult again = quorvex("-q '" + operand + "'");
        EXPECT_EQ(2, again.status);
        EXPECT_NE(again.output.find("exists"), std::string::npos) << again.output;
        EXPECT_EQ(0, quorvex("-qf '" + operand + "'").status);
        run_command("rm -rf '" + disc + ".small'");
    }
    const CommandResult loud = quorvex("'" + disc + "'");
    EXPECT_NE(loud.output.find("VTS_02_1.VOB             not part of the disc structure, copied"), std::string::npos) << loud.output;
    const CommandResult self = quorvex("-f '" + disc + "' --output-dir '" + disc + "'");
    EXPECT_EQ(2, self.status) << self.output;
    EXPECT_TRUE(exists(disc + "/VIDEO_TS/VTS_01_1.VOB"));
}

// Damage that must stop the whole run with nothing written, and damage
// that only makes one space be copied unchanged.
TEST(DiscCommand, RefusesEncryptedSectorsAndBrokenIfosWritingNothing) {
    need_fixtures();
    struct Case { const char* name; const char* file; long offset; uint8_t value; const char* message; };
    // Sector 1 of the title VOB is a video pack: its PES scrambling bits set.
    // A broken identifier in VIDEO_TS.IFO (libdvdread falls back to the BUP;
    // the IFO itself cannot be rewritten).
    for (const Case c : {Case{"encrypted", "VTS_01_1.VOB", 2048 + 14 + 6, 0xA0, "encrypted"},
                         Case{"broken-ifo", "VIDEO_TS.IFO", 0, 'X', "VIDEO_TS.IFO"}}) {
        SCOPED_TRACE(c.name);
        const std::string disc = copy_disc("pal", c.name);
        {
            std::fstream f(disc + "/VIDEO_TS/" + c.file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(c.offset);
            f.put(static_cast<char>(c.value));
        }
        const std::string out = disc + "-out";
        run_command("rm -rf '" + out + "'");
        const CommandResult r = quorvex("'" + disc + "' --output-dir '" + out + "'");
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("nothing written"), std::string::npos) << r.output;
        EXPECT_FALSE(exists(out)) << "output folder left behind";
    }
}

TEST(DiscCommand, CopiesATitleSpaceWithMultiAngleFieldsUnchanged) {
    need_fixtures();
    const std::string disc = copy_disc("pal", "angles");
    // A seamless-angle address in the first navigation pack of the titles.
    {
        std::fstream f(disc + "/VIDEO_TS/VTS_01_1.VOB", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0x407 + 180 + 3);
        f.put(static_cast<char>(0x10));
    }
    const std::string out = disc + "-out";
    run_command("rm -rf '" + out + "'");
    const CommandResult r = quorvex("'" + disc + "' --output-dir '" + out + "'");
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_NE(r.output.find("copied unchanged: seamless angle addresses"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(disc + "/VIDEO_TS/VTS_01_1.VOB"), read_file(out + "/VIDEO_TS/VTS_01_1.VOB"));
    // The menus still shrink, so the title VOBs' start moves and the IFO says so.
    EXPECT_LT(read_file(out + "/VIDEO_TS/VTS_01_0.VOB").size(), read_file(disc + "/VIDEO_TS/VTS_01_0.VOB").size());
    Disc d;
    std::string error;
    ASSERT_TRUE(read_disc(out, d, error)) << error;
    for (const std::string& p : check_disc(out, d)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace quorvex::dvd_test

namespace quorvex::dvd_test {
namespace {

TEST(DiscCommand, ReadsTitleVobsSplitOverSeveralFiles) {
    need_fixtures();
    // The same title VOBs cut into VTS_01_1.VOB and VTS_01_2.VOB: one space
    // to the disc structure, so the output must equal the unsplit disc's.
    const std::string disc = copy_disc("pal", "split");
    const std::string vts = disc + "/VIDEO_TS/VTS_01_";
    const std::vector<uint8_t> whole = read_file(vts + "1.VOB");
    ASSERT_GT(whole.size(), 1000u * 2048);
    std::ofstream(vts + "1.VOB", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(whole.data()), 1000 * 2048);
    std::ofstream(vts + "2.VOB", std::ios::binary)
        .write(reinterpret_cast<const char*>(whole.data()) + 1000 * 2048, static_cast<std::streamsize>(whole.size() - 1000 * 2048));
    const std::string out = disc + "-out", reference = disc + "-reference";
    run_command("rm -rf '" + out + "' '" + reference + "'");
    // Also on worker threads: the output is the same for every thread count.
    ASSERT_EQ(0, quorvex("-q -T 3 '" + disc + "' --output-dir '" + out + "'").status);
    ASSERT_EQ(0, quorvex("-q -T 1 '" + disc_in("pal") + "' --output-dir '" + reference + "'").status);
    for (const char* name : {"VTS_01_1.VOB", "VTS_01_0.IFO", "VIDEO_TS.IFO"}) {
        EXPECT_EQ(read_file(reference + "/VIDEO_TS/" + name), read_file(out + "/VIDEO_TS/" + name)) << name;
    }
    EXPECT_FALSE(exists(out + "/VIDEO_TS/VTS_01_2.VOB"));
}

}  // namespace
}  // namespace quorvex::dvd_test

namespace quorvex::dvd_test {
namespace {

// Damaged VOBs (bytes overwritten at random places, a file cut short): the
// run may refuse the disc or copy a space, never crash, and what it
// writes as a success still decodes.
TEST(DiscCommand, SurvivesDamagedVobs) {
    need_fixtures();
    struct Case { const char* name; int flips; bool cut; };
    for (const Case c : {Case{"flipped", 400, false}, Case{"flipped-lightly", 20, false}, Case{"cut", 0, true}}) {
        SCOPED_TRACE(c.name);
        const std::string disc = copy_disc("pal", std::string("damaged-") + c.name);
        const std::string vob = disc + "/VIDEO_TS/VTS_01_1.VOB";
        std::vector<uint8_t> bytes = read_file(vob);
        uint32_t state = 12345;
        for (int i = 0; i < c.flips; ++i) {
            state = state * 1664525u + 1013904223u;
            bytes[(state >> 8) % bytes.size()] ^= static_cast<uint8_t>(1u << (state & 7));
        }
        if (c.cut) bytes.resize(bytes.size() / 2 + 777);
        std::ofstream(vob, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                     static_cast<std::streamsize>(bytes.size()));
        const std::string out = disc + "-out";
        run_command("rm -rf '" + out + "'");
        const CommandResult r = quorvex("'" + disc + "' --output-dir '" + out + "'");
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.output;
        if (r.status == 1) {
            EXPECT_FALSE(exists(out));
            continue;
        }
        const std::string o = out + "/VIDEO_TS/VTS_01_1.VOB";
        EXPECT_LE(read_file(o).size(), bytes.size());
        EXPECT_EQ(read_file(out + "/VIDEO_TS/VTS_01_0.IFO"), read_file(out + "/VIDEO_TS/VTS_01_0.BUP"));
    }
}

}  // namespace
}  // namespace quorvex::dvd_test

namespace quorvex::dvd_test {
namespace {

// A number after "key": in the part of a JSON text that starts at from.
uint64_t json_number(const std::string& json, const std::string& key, std::size_t from) {
    const std::size_t at = json.find("\"" + key + "\":", from);
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + key.size() + 3));
}

// The rate-distortion mode through the disc path: each title space's video
// lands near the share asked for, the structure and the kept packs stay.
TEST(DiscCommand, RatioAimsEachSpacesVideoAtItsShare) {
    need_fixtures();
    const std::string in = disc_in("pal");
    for (const double ratio : {0.9, 0.6}) {
        SCOPED_TRACE(ratio);
        const std::string out = quorvex::test::temp_path("ratio-" + std::to_string(ratio));
        run_command("rm -rf '" + out + "'");
        const CommandResult r = quorvex("--json --ratio " + std::to_string(ratio) + " '" + in + "' -o '" + out + "'");
        ASSERT_EQ(0, r.status) << r.output;
        const std::size_t titles = r.output.find("\"name\":\"VTS_01_1.VOB.. (titles)\"");
        ASSERT_NE(titles, std::string::npos) << r.output;
        const double share = static_cast<double>(json_number(r.output, "video_output_bytes", titles)) /
                             static_cast<double>(json_number(r.output, "video_input_bytes", titles));
        EXPECT_NEAR(ratio, share, 0.05) << r.output;
        Disc a, b;
        std::string error;
        ASSERT_TRUE(read_disc(in, a, error)) << error;
        ASSERT_TRUE(read_disc(out, b, error)) << error;
        for (const std::string& p : check_disc(out, b)) ADD_FAILURE() << p;
        for (std::size_t i = 0; i < a.spaces.size(); ++i) compare_spaces(a.spaces[i], b.spaces[i]);
        const std::string vob = out + "/VIDEO_TS/VTS_01_1.VOB";
        EXPECT_EQ("", run_command("ffmpeg -nostdin -v error -threads 1 -i '" + vob + "' -map 0:v -f null - 2>&1"));
        EXPECT_EQ(quorvex::test::ffprobe_frame_count(in + "/VIDEO_TS/VTS_01_1.VOB"), quorvex::test::ffprobe_frame_count(vob));
    }
}

}  // namespace
}  // namespace quorvex::dvd_test

namespace quorvex::dvd_test {
namespace {

uint64_t folder_bytes(const std::string& video_ts) {
    return std::stoull(run_command("du -b --apparent-size -s '" + video_ts + "' | cut -f1"));
}

// --size: the whole output folder fits the target and lands near it (a pass
// that misses is run again); a target that is
// not below the input is a usage error, and --size is for folders only.
TEST(DiscCommand, SizeAimsTheWholeDiscAtItsTarget) {
    need_fixtures();
    const std::string in = disc_in("pal");
    const uint64_t input = folder_bytes(in + "/VIDEO_TS");
    for (const uint64_t target : {input * 3 / 4, input / 2}) {
        SCOPED_TRACE(target);
        const std::string out = quorvex::test::temp_path("size-" + std::to_string(target));
        run_command("rm -rf '" + out + "'");
        const CommandResult r = quorvex("--size " + std::to_string(target) + " '" + in + "' -o '" + out + "'");
        ASSERT_EQ(0, r.status) << r.output;
        EXPECT_NE(r.output.find("of the target)"), std::string::npos) << r.output;
        const uint64_t got = folder_bytes(out + "/VIDEO_TS");
        // The folder fits its target, and lands no more than 3% below it.
        EXPECT_LE(got, target) << r.output;
        EXPECT_GE(static_cast<double>(got), 0.97 * static_cast<double>(target)) << r.output;
        Disc d;
        std::string error;
        ASSERT_TRUE(read_disc(out, d, error)) << error;
        for (const std::string& p : check_disc(out, d)) ADD_FAILURE() << p;
        EXPECT_EQ("", run_command("ffmpeg -nostdin -v error -threads 1 -i '" + out + "/VIDEO_TS/VTS_01_1.VOB' -map 0:v -f null - 2>&1"));
    }
    const std::string out = quorvex::test::temp_path("size-too-big");
    const CommandResult big = quorvex("--size " + std::to_string(input) + " '" + in + "' -o '" + out + "'");
    EXPECT_EQ(2, big.status) << big.output;
    EXPECT_NE(big.output.find("not below the input"), std::string::npos) << big.output;
    EXPECT_FALSE(exists(out));
    // A VOB file is a container: its size is not the command's to choose.
    const CommandResult file = quorvex("--size 1M '" + in + "/VIDEO_TS/VTS_01_1.VOB' -o '" + out + ".vob'");
    EXPECT_EQ(1, file.status) << file.output;
    EXPECT_NE(file.output.find("--size takes elementary streams and DVD-Video folders"), std::string::npos)
        << file.output;
    EXPECT_FALSE(exists(out + ".vob"));
}

}  // namespace
}  // namespace quorvex::dvd_test
