// Picture selection on real encoder output: the fixtures, cut, joined or
// given user data at start codes, and the pictures that survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "headers/synthetic_stream.h"
#include "support/stream_runner.h"

namespace quorvex::test {
namespace {

// Cuts a stream that begins with a start code into its chunks; each chunk's
// label names the picture it belongs to as "g<gop number>:<type><temporal
// reference>", with a ' for a second field, so that pictures stay
// recognisable after cutting.
std::vector<Chunk> split_chunks(const Bytes& s) {
    std::vector<Chunk> out;
    auto next_prefix = [&s](std::size_t from) {
        for (std::size_t i = from; i + 3 <= s.size(); ++i) {
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
        }
        return s.size();
    };
    std::size_t at = next_prefix(0);
    EXPECT_EQ(at, 0u) << "stream does not begin with a start code";
    int gop = 0;
    std::string picture = "head";
    std::size_t picture_header = 0;
    bool first_field_open = false;
    while (at + 4 <= s.size()) {
        const uint8_t code = s[at + 3];
        const std::size_t end = next_prefix(at + 4);
        Chunk c{code, Bytes(s.begin() + static_cast<std::ptrdiff_t>(at + 4), s.begin() + static_cast<std::ptrdiff_t>(end)), ""};
        if (code == 0xB8) {
            ++gop;
            picture = "g" + std::to_string(gop);
        } else if (code == 0xB3) {
            picture = "seq";
            first_field_open = false;
        } else if (code == 0x00 && c.body.size() >= 2) {
            const int temporal_reference = c.body[0] << 2 | c.body[1] >> 6;
            const char type = "?IPBD567"[(c.body[1] >> 3) & 7];
            picture = "g" + std::to_string(gop) + ":" + type + std::to_string(temporal_reference);
            picture_header = out.size();
        } else if (code == 0xB5 && c.body.size() >= 3 && c.body[0] >> 4 == 8) {
            if ((c.body[2] & 3) == 3) {
                first_field_open = false;
            } else if (first_field_open) {
                first_field_open = false;
                picture += "'";
                for (std::size_t i = picture_header; i < out.size(); ++i) out[i].label = picture;
            } else {
                first_field_open = true;
            }
        }
        c.label = picture;
        out.push_back(std::move(c));
        at = end;
    }
    return out;
}

Bytes join(const std::vector<Chunk>& chunks) {
    Bytes out;
    for (const Chunk& c : chunks) {
        out.insert(out.end(), {0x00, 0x00, 0x01, c.code});
        out.insert(out.end(), c.body.begin(), c.body.end());
    }
    return out;
}

struct PictureSummary {
    std::string name;
    int slices = 0;
    bool operator==(const PictureSummary&) const = default;
};

void PrintTo(const PictureSummary& p, std::ostream* os) { *os << p.name << "/" << p.slices; }

std::vector<PictureSummary> pictures_of(const std::vector<Chunk>& chunks) {
    std::vector<PictureSummary> out;
    for (const Chunk& c : chunks) {
        if (c.code == 0x00) out.push_back({c.label, 0});
        if (c.code >= 0x01 && c.code <= 0xAF && !out.empty()) ++out.back().slices;
    }
    return out;
}

// Pictures mpeg2dec decodes from the file, -1 when it does not say.
long mpeg2dec_frames(const std::string& path) {
    const std::string out = run_command("mpeg2dec -o null '" + path + "' 2>&1");
    const std::size_t at = out.find(" frames decoded");
    if (at == std::string::npos) return -1;
    const std::size_t before = out.find_last_not_of("0123456789", at - 1);
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    return start == at ? -1 : std::stol(out.substr(start, at - start));
}

std::vector<Chunk> fixture(const std::string& name) { return split_chunks(read_file(data_path(name))); }

std::size_t index_of(const std::vector<Chunk>& chunks, uint8_t code, const std::string& label, int nth = 1) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].code == code && chunks[i].label == label && --nth == 0) return i;
    }
    ADD_FAILURE() << "no chunk " << label;
    return chunks.size();
}

std::vector<Chunk> slice_of(const std::vector<Chunk>& chunks, std::size_t from, std::size_t to) {
    return {chunks.begin() + static_cast<std::ptrdiff_t>(from), chunks.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<Chunk> operator+(std::vector<Chunk> a, const std::vector<Chunk>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Inserts user data behind the last header chunk of the named picture.
std::vector<Chunk> with_user_data(std::vector<Chunk> chunks, const std::string& picture) {
    std::size_t i = index_of(chunks, 0x00, picture);
    while (i + 1 < chunks.size() && chunks[i + 1].code == 0xB5) ++i;
    const std::string text = "user data of " + picture;
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(i + 1), Chunk{0xB2, Bytes(text.begin(), text.end()), picture});
    return chunks;
}

// The sequence header, its extensions and the first GOP header of a stream.
std::vector<Chunk> sequence_and_gop_head(const std::vector<Chunk>& chunks) {
    return slice_of(chunks, 0, index_of(chunks, 0xB8, "g1") + 1);
}

struct RealCase {
    const char* name;
    std::function<std::vector<Chunk>()> input;
    std::set<std::string> dropped;  // pictures left out whole
    // Pictures whose header stays while their slices are dropped.
    std::set<std::string> emptied = {};
    bool ffmpeg_decodes = true;  // ffmpeg has no D-picture decoder
};

const RealCase kRealCases[] = {
    // Begins with an open GOP: its two leading B pictures refer to a picture
    // that is not in the stream.
    {"open_gop_start", [] { return fixture("tiny_opengop_start_altscan.m2v"); }, {"g1:B0", "g1:B1"}},
    // A sequence header of the same size before every GOP; the leading B
    // pictures of its open GOPs keep their references.
    {"sequence_header_every_gop_open", [] { return fixture("m2_odd_100x76.m2v"); }, {}},
    {"sequence_header_every_gop_closed", [] { return fixture("m2_qcif_closedgop.m2v"); }, {}},
    // Starts at the second P picture of the first GOP, behind the stream's
    // sequence header and GOP header: all up to the next I, and the B
    // pictures right after that I.
    {"start_at_second_p",
     [] {
         const auto s = fixture("m2_odd_100x76.m2v");
         return sequence_and_gop_head(s) + slice_of(s, index_of(s, 0x00, "g1:P6"), s.size());
     },
     {"g1:P6", "g1:B4", "g1:B5", "g1:P9", "g1:B7", "g1:B8", "g2:B0", "g2:B1"}},
    // The second GOP of the 100x76 stream behind the first GOP of a 176x144
    // stream: its leading B pictures would refer across the size change.
    {"size_change",
     [] {
         const auto qcif = fixture("m2_qcif_closedgop.m2v");
         const auto odd = fixture("m2_odd_100x76.m2v");
         return slice_of(qcif, 0, index_of(qcif, 0xB3, "seq", 2)) +
                slice_of(odd, index_of(odd, 0xB3, "seq", 2), odd.size());
     },
     {"g2:B0", "g2:B1"}},
    // User data in the dropped pictures goes with them.
    {"user_data_in_dropped_pictures",
     [] {
         auto s = fixture("tiny_opengop_start_altscan.m2v");
         for (const char* p : {"g1:B0", "g1:B1", "g1:P5"}) s = with_user_data(s, p);
         return s;
     },
     {"g1:B0", "g1:B1"}},
    // Field pictures beginning with an I field and a P field.
    {"field_pairs_from_i_p", [] { return fixture("tiny_m2enc_cif_field.m2v"); }, {}},
    // Field pictures cut to begin at the second frame, then the whole stream
    // again: each dropped first field takes its second field along, up to the
    // sequence end; the repeated stream keeps everything.
    {"field_pairs_from_p",
     [] {
         const auto s = fixture("tiny_m2enc_cif_field.m2v");
         return sequence_and_gop_head(s) + slice_of(s, index_of(s, 0x00, "g1:P3"), s.size()) + s;
     },
     {"g1:P3", "g1:P3'", "g1:B1", "g1:B1'", "g1:B2", "g1:B2'", "g1:P5", "g1:P5'", "g1:B4", "g1:B4'"}},
    // D pictures: only the first has no reference.
    {"d_pictures", [] { return fixture("x_mpeg1_d_pictures.m1v"); }, {}, {"g1:D0"}, false},
};

void PrintTo(const RealCase& k, std::ostream* os) { *os << k.name; }

class RealStreamTest : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealStreamTest, DropsExactlyThePicturesWithoutReferences) {
    const RealCase& k = GetParam();
    // Labelled afresh, since the parts of a joined stream count GOPs apart.
    const std::vector<Chunk> input = split_chunks(join(k.input()));
    ::testing::internal::CaptureStdout();
    const RunResult run = run_stream(join(input));
    const std::string notices = ::testing::internal::GetCapturedStdout();

    std::vector<PictureSummary> expected;
    int second_fields = 0;
    for (PictureSummary p : pictures_of(input)) {
        if (p.name.back() == '\'') ++second_fields;
        if (k.dropped.count(p.name)) continue;
        if (k.emptied.count(p.name)) p.slices = 0;
        expected.push_back(p);
    }
    const std::vector<Chunk> output = split_chunks(run.output);
    EXPECT_EQ(pictures_of(output), expected);

    // Every picture ends once, but the last one's final slice is still
    // pending at Flush unless a sequence end code follows it.
    const int in = static_cast<int>(pictures_of(input).size());
    EXPECT_EQ(run.pictures, input.back().code == 0xB7 ? in : in - 1);
    std::string expected_notices;
    for (int i = 0; i < second_fields; ++i) expected_notices += "Notice!\n";
    EXPECT_EQ(notices, expected_notices);

    // User data stays with the pictures that are kept.
    std::size_t user_data_in = 0, user_data_out = 0;
    for (const Chunk& c : input) user_data_in += c.code == 0xB2 && !k.dropped.count(c.label);
    for (const Chunk& c : output) user_data_out += c.code == 0xB2;
    EXPECT_EQ(user_data_out, user_data_in);

    const std::string out = temp_path("out.m2v");
    write_file(out, run.output);
    if (k.ffmpeg_decodes) {
        if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
        EXPECT_EQ(ffmpeg_messages(out), "");
    } else {
        if (!have_program("mpeg2dec")) GTEST_SKIP() << "mpeg2dec not installed";
        const long with_slices = std::count_if(expected.begin(), expected.end(), [](const PictureSummary& p) {
            return p.slices > 0;
        });
        EXPECT_EQ(mpeg2dec_frames(out), with_slices);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealStreamTest, ::testing::ValuesIn(kRealCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(RealStreams, UserDataInDroppedPicturesChangesNothing) {
    auto kept_only = with_user_data(fixture("tiny_opengop_start_altscan.m2v"), "g1:P5");
    auto with_dropped = with_user_data(with_user_data(kept_only, "g1:B0"), "g1:B1");
    EXPECT_EQ(run_stream(join(with_dropped)).output, run_stream(join(kept_only)).output);
}

}  // namespace
}  // namespace quorvex::test
