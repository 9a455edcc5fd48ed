// The rate-distortion mode's skips against a decoder: every fixture's slices
// rewritten under fixed lambdas, once with every skip the skip rules allow
// and once with only the skips a P macroblock without motion compensation is
// by definition (the others written "not coded", which keeps the
// macroblock's own prediction bit for bit). The two streams must decode to
// the same pictures: a skip that changed a prediction, or the vectors or
// directions a later macroblock inherits, would show in ffmpeg's decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "slice/rd_slice_rewriter.h"
#include "stream/header_parsers.h"
#include "support/stream_runner.h"

namespace quorvex::test {
namespace {

using slice_detail::RdSkips;
using slice_detail::RdSliceCounts;

struct Rewritten {
    Bytes stream;
    RdSliceCounts counts;  // summed over the slices
    SliceQuantisers quantisers;
};

// The stream with the slices of its I, P and B pictures rewritten, lambda[t]
// for picture_coding_type t; every other chunk copied. A sequence end code
// closes the last slice (a slice is rewritten up to the start code after it).
Rewritten rewrite_slices(Bytes in, const double (&lambda)[4], RdSkips skips) {
    const uint8_t sequence_end[] = {0, 0, 1, 0xB7};
    if (in.size() < 4 || !std::equal(in.end() - 4, in.end(), sequence_end)) {
        in.insert(in.end(), sequence_end, sequence_end + 4);
    }
    std::vector<std::size_t> starts;  // offsets of start-code prefixes
    for (std::size_t i = 0; i + 3 < in.size(); ++i) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) starts.push_back(i);
    }
    Rewritten r;
    if (starts.empty()) return r;
    r.stream.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(starts[0] + 3));
    HeaderState headers;
    reset_headers(headers);
    SliceScratch scratch;
    std::vector<uint8_t> buf;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const uint8_t code = in[starts[k] + 3];
        const std::size_t from = starts[k] + 4;
        // A chunk runs through the next start code's prefix.
        const std::size_t to = k + 1 < starts.size() ? starts[k + 1] + 3 : in.size();
        const std::size_t len = to - from;
        buf.assign(len + 256, 0);
        std::memcpy(buf.data(), in.data() + from, len);
        r.stream.push_back(code);
        if (code == 0xB3) parse_sequence_header(headers, buf.data());
        if (code == 0xB5) parse_extension(headers, buf.data());
        if (code == 0x00) parse_picture_header(headers, buf.data());
        const int type = headers.picture_coding_type;
        if (code >= 0x01 && code <= 0xAF && type >= 1 && type <= 3) {
            PictureParams p = headers;
            p.rd_mode = 1;
            p.rd_lambda = lambda[type];
            RdSliceCounts counts;
            if (rewrite_slice_rd(p, scratch, code, buf.data(), len, &counts, skips)) {
                r.stream.insert(r.stream.end(), scratch.writer.buf, scratch.writer.buf + scratch.writer.bytes);
                r.counts.skipped += counts.skipped;
                r.counts.not_coded += counts.not_coded;
                r.counts.kept_one += counts.kept_one;
                r.quantisers.in_count += scratch.quantisers.in_count;
                r.quantisers.out_count += scratch.quantisers.out_count;
                continue;
            }
        }
        r.stream.insert(r.stream.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    }
    release_scratch(scratch);
    return r;
}

std::string framemd5(const std::string& path) {
    return run_command("ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -f framemd5 - | grep -v '^#'");
}

TEST(RdSkips, SkippedMacroblocksDecodeAsTheNotCodedOnesTheyReplace) {
    if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    // Lambdas (I, P, B) of a moderate and of a strong reduction.
    const double lambdas[][4] = {{0, 20, 40, 120}, {0, 200, 400, 1200}};
    struct Fixture {
        const char* name;
        bool rule_skips;  // has macroblocks only the skip rules skip (P forward with a zero vector, B)
    };
    const Fixture fixtures[] = {
        {"m2_cif_dc9_ibp.m2v", true},           {"m2_qcif_closedgop.m2v", true},
        {"m2_odd_100x76.m2v", true},            {"tiny_m1_qcif_ibbp.m1v", true},
        {"tiny_m2_cif_interlaced_nlq_matrices.m2v", true}, {"tiny_m2enc_cif_dualprime_frame.m2v", false},
        {"tiny_m2enc_cif_field.m2v", true},    {"tiny_opengop_start_altscan.m2v", true},
    };
    for (const Fixture& f : fixtures) {
        const Bytes input = read_file(data_path(f.name));
        const int pictures = ffprobe_frame_count(data_path(f.name));
        const bool input_clean = ffmpeg_messages(data_path(f.name)).empty();
        for (const auto& lambda : lambdas) {
            SCOPED_TRACE(testing::Message() << f.name << " lambda P " << lambda[2]);
            const Rewritten all = rewrite_slices(input, lambda, RdSkips::kAll);
            const Rewritten plain = rewrite_slices(input, lambda, RdSkips::kWithoutMotionOnly);
            // The same macroblocks lose every block; only how they are written differs.
            const auto emptied = [](const RdSliceCounts& c) { return c.skipped + c.not_coded + c.kept_one; };
            EXPECT_EQ(emptied(all.counts), emptied(plain.counts));
            EXPECT_GT(all.counts.not_coded, 0u);
            // The macroblocks with blocks as written: those read, less the
            // ones that lost them all and went without.
            EXPECT_EQ(all.quantisers.in_count - all.quantisers.out_count, all.counts.skipped + all.counts.not_coded);
            if (f.rule_skips) {
                EXPECT_GT(all.counts.skipped, plain.counts.skipped);
            } else {
                EXPECT_EQ(all.counts.skipped, plain.counts.skipped);
            }
            const std::string all_path = temp_path(std::string(f.name) + ".skips_all.m2v");
            const std::string plain_path = temp_path(std::string(f.name) + ".skips_plain.m2v");
            write_file(all_path, all.stream);
            write_file(plain_path, plain.stream);
            if (input_clean) {
                EXPECT_EQ(ffmpeg_messages(all_path), "");
                EXPECT_EQ(ffmpeg_messages(plain_path), "");
            }
            EXPECT_EQ(ffprobe_frame_count(all_path), pictures);
            if (have_program("mpeg2dec")) {
                EXPECT_EQ(mpeg2dec_status(all_path), 0);
            }
            EXPECT_EQ(framemd5(all_path), framemd5(plain_path));
        }
    }
}

}  // namespace
}  // namespace quorvex::test
