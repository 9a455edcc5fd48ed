// The rate-distortion mode on whole streams: a minute of video lands within
// 3% of its target and decodes cleanly, a smaller target never gives a
// larger output, every fixture decodes cleanly at 90, 70 and 50%, every
// picture's vbv_delay says "not specified", and at 100% the pictures decode
// exactly as the input's do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stream/vbv_delay.h"
#include "support/stream_runner.h"

namespace quorvex::test {
namespace {

TEST(RdMode, AMinuteLandsWithinThreePercentOfItsTarget) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    const std::string in_path = temp_path("minute.m2v");
    int status = 0;
    run_command("ffmpeg -nostdin -v error -f lavfi -i \"testsrc2=s=352x288:r=25,noise=alls=8:allf=t\" "
                "-frames:v 1500 -c:v mpeg2video -bf 2 -g 12 -b:v 2M -f mpeg2video -y '" + in_path + "'",
                &status);
    ASSERT_EQ(status, 0);
    const Bytes input = read_file(in_path);
    const int pictures = ffprobe_frame_count(in_path);
    ASSERT_EQ(pictures, 1500);
    std::size_t larger = input.size() + 1;
    for (int64_t ratio : {9500, 9000, 8000, 7000, 6000, 5000}) {
        SCOPED_TRACE(testing::Message() << "ratio " << ratio);
        const Bytes out = run_stream_api(input, ratio);
        const double got = static_cast<double>(out.size()) / static_cast<double>(input.size());
        EXPECT_NEAR(got / (static_cast<double>(ratio) / 10000), 1.0, 0.03) << got;
        EXPECT_LT(out.size(), larger) << "a smaller target gave a larger output";
        larger = out.size();
        const std::string out_path = temp_path("minute.rd" + std::to_string(ratio) + ".m2v");
        write_file(out_path, out);
        EXPECT_EQ(ffmpeg_messages(out_path), "");
        EXPECT_EQ(ffprobe_frame_count(out_path), pictures);
    }
}

// On short streams too, where the controller has little time to settle, and
// down to targets the mode cannot reach (it then gives what it can, and a
// still smaller target gives no more): the output never grows as the target
// falls.
TEST(RdMode, ASmallerTargetNeverGivesALargerOutput) {
    const int64_t ratios[] = {10000, 9500, 9000, 8500, 8000, 7500, 7000, 6500, 6000, 5500, 5000,
                              4500,  4000, 3500, 3000, 2500, 2000, 1500, 1000, 500,  100,  1};
    for (const std::string name : {"m2_cif_dc9_ibp.m2v", "tiny_m2enc_cif_field.m2v", "tiny_m1_qcif_ibbp.m1v",
                                   "tiny_m2_cif_interlaced_nlq_matrices.m2v", "tiny_m2_qcif_intra_q1.m2v"}) {
        SCOPED_TRACE(name);
        const Bytes input = read_file(data_path(name));
        std::size_t larger = input.size() + 1;
        for (const int64_t ratio : ratios) {
            const std::size_t size = run_stream_api(input, ratio).size();
            EXPECT_LE(size, larger) << "ratio " << ratio;
            larger = size;
        }
    }
}

// The fixtures with expected outputs are the valid streams of tests/data;
// ffmpeg's messages are checked for those it decodes cleanly itself (it
// cannot decode MPEG-1 D pictures).
TEST(RdMode, EveryFixtureDecodesCleanlyAtEveryTarget) {
    if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    for (const auto& entry : std::filesystem::directory_iterator(data_path("expected"))) {
        const std::string name = entry.path().stem().string();
        const Bytes input = read_file(data_path(name));
        const bool ffmpeg_decodes = ffmpeg_messages(data_path(name)).empty();
        const std::string fixed_path = temp_path(name + ".fixed.m2v");
        write_file(fixed_path, run_stream(input).output);
        const int pictures = ffprobe_frame_count(fixed_path);
        for (int64_t ratio : {9000, 7000, 5000}) {
            SCOPED_TRACE(testing::Message() << name << ", ratio " << ratio);
            const std::string out_path = temp_path(name + ".rd" + std::to_string(ratio) + ".m2v");
            write_file(out_path, run_stream_api(input, ratio));
            if (ffmpeg_decodes) {
                EXPECT_EQ(ffmpeg_messages(out_path), "");
            }
            EXPECT_EQ(ffprobe_frame_count(out_path), pictures) << "the pictures the fixed rules keep";
            if (have_program("mpeg2dec")) {
                EXPECT_EQ(mpeg2dec_status(out_path), 0);
            }
        }
    }
}

TEST(RdMode, EveryPictureSaysItsDelayIsNotSpecified) {
    const Bytes input = read_file(data_path("m2_cif_dc9_ibp.m2v"));
    for (int64_t ratio : {0, 7000}) {
        const Bytes out = run_stream_api(input, ratio);
        int pictures = 0, unspecified = 0;
        for (std::size_t i = 0; i + 8 < out.size(); ++i) {
            if (out[i] != 0 || out[i + 1] != 0 || out[i + 2] != 1 || out[i + 3] != 0) continue;
            ++pictures;
            unspecified += vbv_delay(&out[i + 4]) == kVbvDelayUnspecified;
        }
        ASSERT_GT(pictures, 0);
        if (ratio == 0) {
            EXPECT_EQ(out, run_stream(input).output) << "the default stays the fixed rules";
        } else {
            EXPECT_EQ(unspecified, pictures);
        }
    }
}

TEST(RdMode, AtTheFullSizeEveryPictureDecodesAsTheInputs) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    for (const std::string name : {"m2_cif_dc9_ibp.m2v", "tiny_m1_qcif_ibbp.m1v", "tiny_m2_qcif_intra_q1.m2v"}) {
        const std::string in_path = data_path(name);
        const std::string out_path = temp_path(name + ".full.m2v");
        write_file(out_path, run_stream_api(read_file(in_path), 10000));
        auto md5s = [](const std::string& path) {
            return run_command("ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -f framemd5 - | grep -v '^#'");
        };
        const std::string expected = md5s(in_path);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(md5s(out_path), expected) << name;
    }
}

}  // namespace
}  // namespace quorvex::test
