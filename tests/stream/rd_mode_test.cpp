// The rate-distortion mode on whole streams: a minute of video lands within
// 3% of its target and decodes cleanly, a smaller target never gives a
// larger output, every fixture decodes cleanly at 90, 70 and 50%, every
// picture's vbv_delay says "not specified", at 100% the pictures decode
// exactly as the input's do, and intra blocks take Table B-15 where they are
// coded at a high rate.
#include <gtest/gtest.h>

#include <algorithm>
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

// intra_vlc_format of each picture coding extension, in stream order.
std::string intra_vlc_flags(const Bytes& s) {
    std::string flags;
    for (std::size_t i = 0; i + 8 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB5 && (s[i + 4] >> 4) == 8) {
            flags += (s[i + 7] & 0x08) != 0 ? '1' : '0';
        }
    }
    return flags;
}

// Intra blocks read with Table B-14 are written with B-15 from the picture
// after the first I picture coded at 224 bits per macroblock or more, and
// keep B-14 at lower rates. The rich stream ends without a sequence end
// code, so its last slice (intra blocks, under a switched picture coding
// extension) must be rewritten as well. Every output decodes cleanly; at
// 100% exactly as the input does, the levels being kept.
TEST(RdMode, IntraBlocksTakeTableB15WhereTheyAreCodedAtAHighRate) {
    if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    auto intra_only = [](const std::string& name, int qscale) {
        const std::string path = temp_path(name);
        int status = 0;
        run_command("ffmpeg -nostdin -v error -f lavfi -i \"testsrc2=s=176x144:r=25,noise=alls=12:allf=t\" "
                    "-frames:v 10 -c:v mpeg2video -g 1 -bf 0 -qmin 1 -qscale:v " + std::to_string(qscale) +
                        " -f mpeg2video -y '" + path + "'",
                    &status);
        EXPECT_EQ(status, 0);
        return path;
    };
    const std::string rich = intra_only("intra_q1_b14.m2v", 1);
    const std::string poor = intra_only("intra_q31_b14.m2v", 31);
    auto md5s = [](const std::string& path) {
        return run_command("ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -f framemd5 - | grep -v '^#'");
    };
    const struct {
        std::string path;
        std::string flags;  // of the output
    } cases[] = {{rich, "0111111111"}, {poor, "0000000000"}};
    for (const auto& c : cases) {
        const Bytes input = read_file(c.path);
        ASSERT_EQ(intra_vlc_flags(input), "0000000000") << c.path;
        const Bytes end_code = {0x00, 0x00, 0x01, 0xB7};
        ASSERT_FALSE(input.size() >= 4 && std::equal(end_code.begin(), end_code.end(), input.end() - 4))
            << "the stream must end without a sequence end code";
        for (int64_t ratio : {10000, 9000, 5000}) {
            SCOPED_TRACE(testing::Message() << c.path << ", ratio " << ratio);
            const Bytes out = run_stream_api(input, ratio);
            EXPECT_EQ(intra_vlc_flags(out), c.flags);
            const std::string out_path = temp_path("intra_vlc.rd" + std::to_string(ratio) + ".m2v");
            write_file(out_path, out);
            EXPECT_EQ(ffmpeg_messages(out_path), "");
            EXPECT_EQ(ffprobe_frame_count(out_path), 10);
            if (have_program("mpeg2dec")) {
                EXPECT_EQ(mpeg2dec_status(out_path), 0);
            }
            if (ratio == 10000) {
                EXPECT_EQ(md5s(out_path), md5s(c.path));
            }
        }
    }
}

}  // namespace
}  // namespace quorvex::test
