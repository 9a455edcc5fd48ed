// Whole-stream properties on streams made by real encoders in the test
// setup (ffmpeg, and mpeg2enc where installed) and on the field-picture and
// dual-prime fixtures: the output decodes cleanly to as many pictures as the
// input, is smaller, is stable under a second pass and does not depend on
// how the input is cut into runs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/stream_runner.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

// Describes how to obtain one input stream, which two parameterised tests then put through the
// fixed rules and the rate-distortion mode. The fixture class turns the recipe into bytes, by
// running a shell command or reading a stored file. Each test first skips if a program is lacking,
// then takes the picture count ffprobe finds in the input as its reference, and lastly judges the
// outputs with external decoders and by comparing bytes. The skip checks have to come before the
// input is made, since a failing command counts as a test failure.
struct Recipe {
    const char* name;
    const char* tool;     // program the recipe needs, or nullptr for a fixture
    const char* command;  // shell command writing OUT; or the fixture's name
};


const Recipe kRecipes[] = {
    {"progressive_ibbp", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"testsrc2=s=352x288:r=25,noise=alls=8:allf=t\" -frames:v 12 "
     "-c:v mpeg2video -bf 2 -g 12 -qscale:v 3 -f mpeg2video -y OUT"},
    {"interlaced_frame_ildct_ilme", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"testsrc=s=352x288:r=50,noise=alls=8:allf=t,"
     "tinterlace=mode=interleave_top,setfield=tff\" -frames:v 10 -c:v mpeg2video -flags +ildct+ilme -top 1 "
     "-bf 2 -g 10 -qscale:v 4 -f mpeg2video -y OUT"},
    {"alternate_scan", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"mandelbrot=s=352x288:r=25,noise=alls=8:allf=t\" -frames:v 10 "
     "-c:v mpeg2video -bf 2 -g 10 -alternate_scan 1 -qscale:v 3 -f mpeg2video -y OUT"},
    {"intra_vlc_1", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"testsrc2=s=352x288:r=25,noise=alls=12:allf=t\" -frames:v 10 "
     "-c:v mpeg2video -bf 1 -g 5 -intra_vlc 1 -qscale:v 2 -f mpeg2video -y OUT"},
    {"non_linear_quant", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"mandelbrot=s=352x288:r=25,noise=alls=8:allf=t\" -frames:v 10 "
     "-c:v mpeg2video -bf 2 -g 10 -non_linear_quant 1 -qmin 1 -qmax 28 -b:v 3M -f mpeg2video -y OUT"},
    {"custom_matrices", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"testsrc2=s=352x288:r=25,noise=alls=8:allf=t\" -frames:v 10 "
     "-c:v mpeg2video -bf 2 -g 10 -qscale:v 3 "
     "-intra_matrix 8,10,12,14,16,18,20,22,10,12,14,16,18,20,22,24,12,14,16,18,20,22,24,26,14,16,18,20,22,24,"
     "26,28,16,18,20,22,24,26,28,30,18,20,22,24,26,28,30,32,20,22,24,26,28,30,32,34,22,24,26,28,30,32,34,36 "
     "-inter_matrix 16,17,18,19,20,21,22,23,17,18,19,20,21,22,23,24,18,19,20,21,22,23,24,25,19,20,21,22,23,24,"
     "25,26,20,21,22,23,24,25,26,27,21,22,23,24,25,26,27,28,22,23,24,25,26,27,28,29,23,24,25,26,27,28,29,30 "
     "-f mpeg2video -y OUT"},
    {"intra_only_q1_escapes", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"mandelbrot=s=352x288:r=25,noise=alls=30:allf=t\" -frames:v 4 "
     "-c:v mpeg2video -g 1 -qscale:v 1 -qmin 1 -f mpeg2video -y OUT"},
    {"mpeg1_ibbp", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"testsrc2=s=352x288:r=25,noise=alls=8:allf=t\" -frames:v 12 "
     "-c:v mpeg1video -bf 2 -g 12 -qscale:v 3 -f mpeg1video -y OUT"},
    {"mpeg1_intra_q1_escapes", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"mandelbrot=s=176x144:r=25,noise=alls=30:allf=t\" -frames:v 4 "
     "-c:v mpeg1video -g 1 -qscale:v 1 -qmin 1 -f mpeg1video -y OUT"},
    {"hd_1080", "ffmpeg",
     "ffmpeg -nostdin -v error -f lavfi -i \"testsrc2=s=1920x1080:r=25,noise=alls=6:allf=t\" -frames:v 4 "
     "-c:v mpeg2video -bf 1 -g 4 -qscale:v 4 -f mpeg2video -y OUT"},
    {"mpeg2enc_interlaced_ibbp", "mpeg2enc",
     "ffmpeg -nostdin -v error -f lavfi -i \"mandelbrot=s=352x288:r=25,noise=alls=8:allf=t\" -frames:v 12 "
     "-pix_fmt yuv420p -f yuv4mpegpipe - | mpeg2enc -v 0 -f 3 -b 4000 -I 1 -R 2 -g 12 -G 12 -o OUT >/dev/null 2>&1"},
    {"field_pictures", nullptr, "tiny_m2enc_cif_field.m2v"},
    {"dual_prime_frame", nullptr, "tiny_m2enc_cif_dualprime_frame.m2v"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Recipe's namespace.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Recipe& r, std::ostream* os) { *os << r.name; }

class GeneratedStreamTest : public ::testing::TestWithParam<Recipe> {
protected:
    // The input stream: generated into the test's temporary folder, or the fixture.
    Bytes make_input() {
        const Recipe& r = GetParam();
        // For a fixture the command field holds a file name, so it must not reach the shell.
        if (r.tool == nullptr) return read_file(data_path(r.command));
        const std::string out = temp_path(std::string(r.name) + ".in.m2v");
        std::string command = r.command;
        for (std::size_t at = command.find("OUT"); at != std::string::npos; at = command.find("OUT", at)) {
            // The single quotes keep a path with spaces one shell word. Since each OUT in the text
            // is replaced, a recipe must not use those three capitals for anything else.
            command.replace(at, 3, "'" + out + "'");
        }
        int status = 0;
        run_command(command, &status);
        // ASSERT_EQ cannot be used here, as it needs a function returning void. The failure is
        // recorded and the run goes on; the callers' own check stops the test if the input came
        // back empty.
        EXPECT_EQ(status, 0) << command;
        return read_file(out);
    }
};

TEST_P(GeneratedStreamTest, OutputDecodesIsSmallerAndStable) {
    if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    // The null test comes first because fixtures name no tool. The mpeg2enc recipe also pipes its
    // pictures from ffmpeg, which the check before this one covers.
    if (GetParam().tool != nullptr && !have_program(GetParam().tool)) GTEST_SKIP() << GetParam().tool << " is needed";
    const Bytes input = make_input();
    ASSERT_FALSE(input.empty());
    const std::string in_path = temp_path("in.m2v");
    const std::string out_path = temp_path("out.m2v");
    // A fixture was read from the data folder and a generated stream from its own file; writing
    // both to one path lets ffprobe count them alike.
    write_file(in_path, input);
    const int pictures = ffprobe_frame_count(in_path);
    // With a count of 0, an output holding no pictures would pass the comparison further down.
    ASSERT_GT(pictures, 0);

    const RunResult one = run_stream(input);
    write_file(out_path, one.output);
    EXPECT_EQ(ffmpeg_messages(out_path), "");
    EXPECT_EQ(ffprobe_frame_count(out_path), pictures);
    // mpeg2dec is an optional second decoder: where it is not installed this check drops out and
    // the test still runs.
    if (have_program("mpeg2dec")) {
        EXPECT_EQ(mpeg2dec_status(out_path), 0);
    }
    // Strict: an output that merely equals its input in size fails here.
    EXPECT_LT(one.output.size(), input.size());

    // A second pass keeps every level it is given.
    EXPECT_EQ(run_stream(one.output).output, one.output);
    for (uint32_t fixed : {11u, 12u}) {
        const TestSeed seed(fixed);
        EXPECT_EQ(run_stream_randomly(input, seed, 4096).output, one.output);
    }
    EXPECT_EQ(run_stream_in_runs(input, 65536).output, one.output);
}

// The rate-distortion mode at 90, 70 and 50% of the input: every output
// decodes cleanly to as many pictures, a smaller target gives a smaller
// output, and the output does not depend on how the input is cut.
TEST_P(GeneratedStreamTest, RateDistortionModeDecodesAtEveryTarget) {
    if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    if (GetParam().tool != nullptr && !have_program(GetParam().tool)) GTEST_SKIP() << GetParam().tool << " is needed";
    const Bytes input = make_input();
    ASSERT_FALSE(input.empty());
    const std::string in_path = temp_path("in.m2v");
    write_file(in_path, input);
    const int pictures = ffprobe_frame_count(in_path);
    ASSERT_GT(pictures, 0);
    // One more than the input size, so the first output may be as large as the input, while each
    // later one must be strictly smaller than the one before. For an input of 1000 bytes, 1000
    // passes at the first ratio; if that gave 900, the next may have at most 899.
    std::size_t last = input.size() + 1;
    // Ratios are in ten-thousandths, so 7000 stands for 70%. They must stay in falling order,
    // because each size is compared with the one before it.
    for (int64_t ratio : {9000, 7000, 5000}) {
        SCOPED_TRACE(testing::Message() << "ratio " << ratio);
        const Bytes out = run_stream_api(input, ratio);
        const std::string out_path = temp_path("rd" + std::to_string(ratio) + ".m2v");
        write_file(out_path, out);
        EXPECT_EQ(ffmpeg_messages(out_path), "");
        EXPECT_EQ(ffprobe_frame_count(out_path), pictures);
        if (have_program("mpeg2dec")) {
            EXPECT_EQ(mpeg2dec_status(out_path), 0);
        }
        EXPECT_LT(out.size(), last);
        last = out.size();
        // The run at 70% is repeated with the input cut by 777 and must give the same bytes as the
        // default cutting.
        if (ratio == 7000) {
            EXPECT_EQ(run_stream_api(input, ratio, 777), out);
        }
    }
}

// Recipe names go to GoogleTest unchanged, so each must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Streams, GeneratedStreamTest, ::testing::ValuesIn(kRecipes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvex::test
