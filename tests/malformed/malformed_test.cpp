// Damaged and hostile streams through the public interface: truncations,
// bit flips, an over-long slice, zeros, random bytes, the end-of-input value
// and every start-code value. Nothing may crash or trip a sanitizer, the
// output must not depend on how the input is cut into runs, nothing outside
// the rewritten slices may be lost, and ffmpeg must survive the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quorvex/quorvex.h"
#include "stream_patch.h"
#include "support/stream_runner.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

constexpr uint8_t kPrefix[] = {0x00, 0x00, 0x01};

bool is_slice(uint8_t v) { return v >= 0x01 && v <= 0xAF; }

bool starts_with(const Bytes& whole, const Bytes& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool ends_with(const Bytes& whole, const Bytes& part) {
    return part.size() <= whole.size() && std::equal(part.rbegin(), part.rend(), whole.rbegin());
}

Bytes slice_of(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Offsets of the value bytes of the start codes the splitter finds: a value
// byte follows 00 00 01 and does not count towards the next prefix.
std::vector<std::size_t> value_bytes(const Bytes& s) {
    std::vector<std::size_t> at;
    uint32_t window = 0xFFFFFF;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (window == 0x000001) {
            at.push_back(i);
            window = 0xFFFFFF;
        } else {
            window = ((window << 8) | s[i]) & 0xFFFFFF;
        }
    }
    return at;
}

// The complete chunks of a stream as (value, bytes between the value byte
// and the next prefix), for comparing the header structure of input and
// output. The last chunk is left out: a stream may end inside it.
struct Chunk {
    uint8_t value;
    Bytes body;
    bool operator==(const Chunk&) const = default;
};

std::vector<Chunk> chunks_with(const Bytes& s, const std::vector<uint8_t>& values) {
    std::vector<Chunk> out;
    const auto at = value_bytes(s);
    for (std::size_t k = 0; k + 1 < at.size(); ++k) {
        const uint8_t v = s[at[k]];
        if (std::find(values.begin(), values.end(), v) == values.end()) continue;
        out.push_back({v, slice_of(s, at[k] + 1, at[k + 1] - 3)});
    }
    return out;
}

// Sequence headers and group-of-pictures headers are never dropped.
const std::vector<uint8_t> kKeptHeaders = {0xB3, 0xB8};

// The values 0xB4 (loses its value byte) and 0xBE (may be taken back at a
// run's end) change the chunk structure of the output.
bool has_special_value(const Bytes& s) {
    return fuzz::any_value_byte(s.data(), s.size(), [](uint8_t v) { return v == 0xB4 || v == 0xBE; });
}

RunResult run(const Bytes& input, const std::function<std::size_t(std::size_t)>& next_run = {}) {
    // One run at most 64 KiB, as the public header asks of hosts.
    return run_stream(input, [&](std::size_t offset) { return next_run ? next_run(offset) : 65536; });
}

RunResult run_randomly(const Bytes& input, uint32_t seed, std::size_t max_run) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, max_run);
    return run(input, [&](std::size_t) { return size(rng); });
}

bool has_end_marker(const Bytes& s) {
    return fuzz::any_value_byte(s.data(), s.size(), [](uint8_t v) { return v == 0xBE; });
}

Bytes patched(Bytes s) {
    fuzz::patch_sequence_extensions(s.data(), s.size());
    return s;
}

// What ffmpeg made of a stream: its exit status (128 and above: killed by
// a signal), the pictures it decoded and the lines it complained with.
struct Decode {
    int status = -1;
    int frames = 0;
    int complaints = 0;
};

Decode ffmpeg_decode(const Bytes& stream, const std::string& name) {
    const std::string path = temp_path(name + ".m2v");
    const std::string errors = temp_path(name + ".err");
    write_file(path, stream);
    Decode d;
    const std::string frames = run_command("ffmpeg -nostdin -v error -threads 1 -i '" + path +
                                               "' -f framemd5 - 2>'" + errors + "'",
                                           &d.status);
    for (std::size_t i = 0; i < frames.size();) {
        const std::size_t eol = frames.find('\n', i);
        const std::size_t end = eol == std::string::npos ? frames.size() : eol;
        if (end > i && frames[i] != '#') ++d.frames;
        i = end + 1;
    }
    const std::string complaints = run_command("cat '" + errors + "'");
    d.complaints = static_cast<int>(std::count(complaints.begin(), complaints.end(), '\n'));
    return d;
}

std::string param_name(const std::string& file) {
    std::string n = file;
    for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
}

// ---------------------------------------------------------------------------
// Truncation: at every start code (before its prefix and right after its
// value byte) and in the middle of every slice.

struct Truncation {
    const char* fixture;
    bool ffmpeg_counts_pictures;  // ffmpeg decodes every picture kind in it
};

constexpr Truncation kTruncations[] = {
    {"tiny_m1_qcif_ibbp.m1v", true},
    {"tiny_m2_cif_interlaced_nlq_matrices.m2v", true},
    {"tiny_m2enc_cif_field.m2v", true},
    {"tiny_opengop_start_altscan.m2v", false},  // leading B pictures dropped
    {"x_mpeg1_d_pictures.m1v", false},          // ffmpeg has no D-picture decoder
};

class TruncatedStream : public ::testing::TestWithParam<Truncation> {};

// The chunks completed before the cut come out as in the whole stream, and
// the pending chunk is appended as it came in (unless its picture is
// dropped): the output is a prefix of the whole stream's output, followed by
// the cut chunk's value byte and bytes.
TEST_P(TruncatedStream, KeepsEverythingBeforeTheCutAndTheCutChunkUnchanged) {
    const Bytes input = read_file(data_path(GetParam().fixture));
    const RunResult whole = run(input);
    const auto at = value_bytes(input);
    ASSERT_GT(at.size(), 20u);

    std::vector<std::size_t> cuts;
    for (std::size_t k = 0; k < at.size(); ++k) {
        if (at[k] > 3) cuts.push_back(at[k] - 3);  // before the prefix
        cuts.push_back(at[k] + 1);  // right after the value byte
        if (is_slice(input[at[k]]) && k + 1 < at.size()) cuts.push_back((at[k] + at[k + 1]) / 2);
    }
    int pending_kept = 0;
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(::testing::Message() << "cut at " << cut);
        const Bytes truncated = slice_of(input, 0, cut);
        const RunResult r = run(truncated);
        const auto pending = std::upper_bound(at.begin(), at.end(), cut - 1);
        const std::size_t start = pending == at.begin() ? 0 : *std::prev(pending);
        const Bytes tail = slice_of(input, start, cut);
        if (ends_with(r.output, tail) && starts_with(whole.output, slice_of(r.output, 0, r.output.size() - tail.size()))) {
            ++pending_kept;
        } else {
            EXPECT_TRUE(starts_with(whole.output, r.output)) << "output of " << r.output.size() << " bytes";
        }
        EXPECT_LE(r.pictures, whole.pictures);
    }
    // Only chunks of dropped pictures may lose their pending part.
    if (GetParam().ffmpeg_counts_pictures) {
        EXPECT_EQ(pending_kept, static_cast<int>(cuts.size()));
    }
}

// A sample of the truncated outputs through ffmpeg: it must not crash, and
// where it decodes every picture kind it finds as many pictures in the
// output as in the truncated input.
TEST_P(TruncatedStream, DecodesInFfmpeg) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const Bytes input = read_file(data_path(GetParam().fixture));
    const auto at = value_bytes(input);
    int complaints = 0;
    for (int n = 1; n <= 6; ++n) {
        const std::size_t k = at.size() * static_cast<std::size_t>(n) / 7;
        for (const std::size_t cut : {at[k] - 3, (at[k] + at[k + 1]) / 2}) {
            SCOPED_TRACE(::testing::Message() << "cut at " << cut);
            const Bytes truncated = slice_of(input, 0, cut);
            const Bytes output = run(truncated).output;
            const Decode out = ffmpeg_decode(output, "out_" + std::to_string(cut));
            EXPECT_TRUE(out.status >= 0 && out.status < 128) << "ffmpeg status " << out.status;
            if (GetParam().ffmpeg_counts_pictures) {
                EXPECT_EQ(out.frames, ffmpeg_decode(truncated, "in_" + std::to_string(cut)).frames);
            }
            complaints += out.complaints;
        }
    }
    RecordProperty("ffmpeg_complaint_lines", complaints);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TruncatedStream, ::testing::ValuesIn(kTruncations),
                         [](const auto& param_info) { return param_name(param_info.param.fixture); });

// ---------------------------------------------------------------------------
// Random bit flips at fixed seeds.

constexpr const char* kFlipFixtures[] = {
    "tiny_m1_qcif_ibbp.m1v",
    "tiny_m2_cif_interlaced_nlq_matrices.m2v",
    "tiny_m2_qcif_intra_q1.m2v",
    "tiny_m2enc_cif_dualprime_frame.m2v",
    "tiny_m2enc_cif_field.m2v",
    "tiny_opengop_start_altscan.m2v",
    "x_mpeg1_d_pictures.m1v",
    "m2_qcif_closedgop.m2v",
    "m2_odd_100x76.m2v",
};

Bytes flip_bits(Bytes s, uint32_t seed, int flips) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> bit(0, s.size() * 8 - 1);
    for (int i = 0; i < flips; ++i) {
        const std::size_t b = bit(rng);
        s[b / 8] ^= static_cast<uint8_t>(0x80u >> (b % 8));
    }
    return patched(std::move(s));
}

class BitFlippedStream : public ::testing::TestWithParam<const char*> {};

TEST_P(BitFlippedStream, SameOutputForAnyRunsAndHeadersKept) {
    const Bytes input = read_file(data_path(GetParam()));
    for (uint32_t k = 1; k <= 12; ++k) {
        const int flips = 1 << (k % 4 * 2);  // 1, 4, 16 or 64 bits
        SCOPED_TRACE(::testing::Message() << flips << " flips");
        const TestSeed seed(k);
        const Bytes damaged = flip_bits(input, seed, flips);
        const RunResult one = run(damaged);
        if (!has_end_marker(damaged)) {
            const RunResult random = run_randomly(damaged, seed, 3000);
            EXPECT_EQ(random.output, one.output);
            EXPECT_EQ(random.pictures, one.pictures);
        }
        if (!has_special_value(damaged)) {
            EXPECT_EQ(chunks_with(one.output, kKeptHeaders), chunks_with(damaged, kKeptHeaders));
        }
    }
}

TEST_P(BitFlippedStream, DecodesInFfmpeg) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const Bytes input = read_file(data_path(GetParam()));
    int complaints = 0;
    for (uint32_t k = 1; k <= 4; ++k) {
        const TestSeed seed(k);
        const Decode d = ffmpeg_decode(run(flip_bits(input, seed, 16)).output, "flipped_" + std::to_string(seed));
        EXPECT_TRUE(d.status >= 0 && d.status < 128) << "ffmpeg status " << d.status;
        complaints += d.complaints;
    }
    RecordProperty("ffmpeg_complaint_lines", complaints);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BitFlippedStream, ::testing::ValuesIn(kFlipFixtures),
                         [](const auto& param_info) { return param_name(param_info.param); });

// ---------------------------------------------------------------------------
// A slice chunk longer than the chunk buffer: it is cut, its first part goes
// through the slice layer, the rest is passed on as a continuation, and the
// stream around it is unaffected.

TEST(OverlongSlice, IsCutAndTheStreamAroundItIsUnaffected) {
    const Bytes input = read_file(data_path("tiny_m2_qcif_intra_q1.m2v"));
    const auto at = value_bytes(input);
    const auto first_slice = std::find_if(at.begin(), at.end(), [&](std::size_t i) { return is_slice(input[i]); });
    ASSERT_NE(first_slice, at.end());
    const std::size_t slice_end = *std::next(first_slice) - 3;  // where the next prefix begins
    // 240,000 bytes without a prefix between the slice and the next start code.
    Bytes filler(240000);
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint8_t>(i % 7 == 0 ? 0x5A : 0xFF);
    const Bytes before = slice_of(input, 0, slice_end);
    const Bytes after = slice_of(input, slice_end, input.size());
    const Bytes stream = concat({before, filler, after});

    const RunResult whole = run(input);
    const RunResult r = run(stream);
    {
        const TestSeed seed(7);
        EXPECT_EQ(run_randomly(stream, seed, 20000).output, r.output);
    }

    // Headers before the slice, the remainder of the cut chunk as it came,
    // and every chunk after it as in the stream without the filler.
    const Bytes headers = slice_of(input, 0, *first_slice);
    EXPECT_TRUE(starts_with(r.output, headers));
    const auto out_at = value_bytes(whole.output);
    const std::size_t k = static_cast<std::size_t>(first_slice - at.begin());
    const Bytes rest_out = slice_of(whole.output, out_at[k + 1] - 3, whole.output.size());
    EXPECT_TRUE(ends_with(r.output, rest_out));
    const std::size_t cut_remainder = before.size() + filler.size() - (*first_slice + 1 + 0x38000);
    const Bytes remainder = slice_of(filler, filler.size() - cut_remainder, filler.size());
    EXPECT_TRUE(ends_with(slice_of(r.output, 0, r.output.size() - rest_out.size()), remainder));

    if (have_program("ffmpeg")) {
        const Decode d = ffmpeg_decode(r.output, "overlong");
        EXPECT_TRUE(d.status >= 0 && d.status < 128) << "ffmpeg status " << d.status;
        EXPECT_EQ(d.frames, ffmpeg_decode(input, "original").frames);
    }
}

// ---------------------------------------------------------------------------
// Streams without any start code pass through unchanged, in any runs.

TEST(StartCodeFree, ZerosAndRandomBytesPassThroughUnchanged) {
    std::vector<Bytes> streams;
    for (const std::size_t n : {1u, 2u, 3u, 1000u, 229376u, 229377u, 700000u}) streams.push_back(Bytes(n, 0));
    for (uint32_t k = 1; k <= 4; ++k) {
        const TestSeed seed(k);
        std::mt19937 rng(seed);
        Bytes random(300000);
        for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
        for (std::size_t i = 0; i + 2 < random.size(); ++i) {
            if (random[i] == 0 && random[i + 1] == 0 && random[i + 2] == 1) random[i + 2] = 2;
        }
        streams.push_back(random);
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const Bytes& s = streams[i];
        SCOPED_TRACE(::testing::Message() << "stream " << i << " of " << s.size() << " bytes");
        if (fuzz::any_value_byte(s.data(), s.size(), [](uint8_t) { return true; })) {
            GTEST_FAIL() << "generated stream holds a start code";
        }
        EXPECT_EQ(run(s).output, s);
        const TestSeed seed(static_cast<uint32_t>(i));
        EXPECT_EQ(run_randomly(s, seed, 50000).output, s);
        EXPECT_EQ(run(s).pictures, 0);
    }
}

// Random start codes with random payloads behind real headers.
TEST(RandomChunks, SameOutputForAnyRunsAndHeadersKept) {
    const Bytes input = read_file(data_path("m2_qcif_closedgop.m2v"));
    const auto at = value_bytes(input);
    const std::size_t first_picture = *std::find_if(at.begin(), at.end(), [&](std::size_t i) { return input[i] == 0; });
    const Bytes headers = slice_of(input, 0, first_picture - 3);
    for (uint32_t k = 1; k <= 20; ++k) {
        const TestSeed seed(k);
        std::mt19937 rng(seed);
        Bytes s = headers;
        for (int c = 0; c < 200; ++c) {
            s.insert(s.end(), std::begin(kPrefix), std::end(kPrefix));
            const uint32_t pick = rng() % 4;  // slices, pictures and extensions most often
            s.push_back(static_cast<uint8_t>(pick == 0 ? 0x00 : pick == 1 ? 0xB5 : pick == 2 ? 1 + rng() % 18 : rng()));
            const std::size_t n = rng() % 400;
            for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()));
        }
        s = patched(std::move(s));
        const RunResult one = run(s);
        if (!has_end_marker(s)) {
            EXPECT_EQ(run_randomly(s, seed, 500).output, one.output);
        }
        if (!has_special_value(s)) {
            EXPECT_EQ(chunks_with(one.output, kKeptHeaders), chunks_with(s, kKeptHeaders));
        }
    }
}

// ---------------------------------------------------------------------------
// The end-of-input value 0xBE.

struct PictureSite {
    Bytes input;
    Bytes whole;      // output of the stream as it is
    std::size_t in;   // offset of a picture start code's prefix in the input
    std::size_t out;  // offset of the same prefix in the output
};

// The prefix of the third picture start code, in the input and the output.
PictureSite third_picture(const char* fixture) {
    PictureSite p;
    p.input = read_file(data_path(fixture));
    p.whole = run(p.input).output;
    const auto in_at = value_bytes(p.input);
    const auto out_at = value_bytes(p.whole);
    int seen = 0;
    for (std::size_t k = 0; k < in_at.size() && k < out_at.size(); ++k) {
        if (p.input[in_at[k]] == 0x00 && ++seen == 3) {
            p.in = in_at[k] - 3;
            p.out = out_at[k] - 3;
            break;
        }
    }
    return p;
}

TEST(EndOfInputValue, MarksTheEndOfTheLastRun) {
    const Bytes input = read_file(data_path("tiny_m2enc_cif_field.m2v"));
    ASSERT_TRUE(ends_with(input, Bytes{0x00, 0x00, 0x01, 0xB7}));
    // The marker chunk needs a byte of its own: a run whose last byte is a
    // value byte leaves that chunk pending, to be flushed.
    const Bytes marked = concat({input, Bytes{0x00, 0x00, 0x01, 0xBE, 0xFF}});
    EXPECT_EQ(run(marked).output, run(input).output);
    // Also when the marker arrives in a run of its own.
    const std::size_t n = input.size();
    EXPECT_EQ(run(marked, [n](std::size_t off) { return off < n ? n : 5; }).output, run(input).output);
    // Without the byte the marker is an ordinary last chunk.
    EXPECT_EQ(run(concat({input, Bytes{0x00, 0x00, 0x01, 0xBE}})).output,
              concat({run(input).output, Bytes{0x00, 0x00, 0x01, 0xBE}}));
}

TEST(EndOfInputValue, InsideARunIsAnOrdinaryChunk) {
    const PictureSite p = third_picture("m2_qcif_closedgop.m2v");
    ASSERT_EQ(p.input[p.in + 3], 0x00);
    const Bytes marker = {0x00, 0x00, 0x01, 0xBE, 0x12, 0x34};
    const Bytes stream = concat({slice_of(p.input, 0, p.in), marker, slice_of(p.input, p.in, p.input.size())});
    const Bytes expected = concat({slice_of(p.whole, 0, p.out), marker, slice_of(p.whole, p.out, p.whole.size())});
    EXPECT_EQ(run(stream).output, expected);
}

TEST(EndOfInputValue, RunEndingInsideTheMarkerChunkDropsIt) {
    const PictureSite p = third_picture("m2_qcif_closedgop.m2v");
    const Bytes marker = {0x00, 0x00, 0x01, 0xBE, 0x12};
    const Bytes stream = concat({slice_of(p.input, 0, p.in), marker, slice_of(p.input, p.in, p.input.size())});
    const std::size_t first_run = p.in + marker.size();
    const RunResult r = run(stream, [&](std::size_t off) { return off == 0 ? first_run : 65536; });
    EXPECT_EQ(r.output, p.whole);
    // With a longer payload the bytes after the run's end come out as a
    // continuation, without the marker and its prefix.
    const Bytes longer = {0x00, 0x00, 0x01, 0xBE, 0x12, 0x34, 0x56};
    const Bytes stream2 = concat({slice_of(p.input, 0, p.in), longer, slice_of(p.input, p.in, p.input.size())});
    const RunResult r2 = run(stream2, [&](std::size_t off) { return off == 0 ? first_run : 65536; });
    const Bytes expected = concat({slice_of(p.whole, 0, p.out), Bytes{0x34, 0x56}, slice_of(p.whole, p.out, p.whole.size())});
    EXPECT_EQ(r2.output, expected);
}

// ---------------------------------------------------------------------------
// A start code with every value byte, inserted between the headers and the
// first picture of a real stream.

TEST(EveryStartCodeValue, NoCrashAndValuesWithoutMeaningPassVerbatim) {
    const Bytes input = read_file(data_path("m2_qcif_closedgop.m2v"));
    const auto at = value_bytes(input);
    const std::size_t site = *std::find_if(at.begin(), at.end(), [&](std::size_t i) { return input[i] == 0; }) - 3;
    const Bytes before = slice_of(input, 0, site);
    const Bytes after = slice_of(input, site, input.size());
    const RunResult plain = run(input);
    ASSERT_TRUE(starts_with(plain.output, before));
    const Bytes plain_rest = slice_of(plain.output, site, plain.output.size());
    // Long enough for the picture header and coding extension parsers.
    const Bytes payload = {0x8F, 0x12, 0x34, 0x56, 0x78, 0x9A};
    for (int v = 0; v <= 0xFF; ++v) {
        SCOPED_TRACE(::testing::Message() << "value 0x" << std::hex << v);
        const Bytes code = {0x00, 0x00, 0x01, static_cast<uint8_t>(v)};
        const Bytes stream = patched(concat({before, code, payload, after}));
        const RunResult one = run(stream);
        if (v != 0xBE) {
            const TestSeed seed(static_cast<uint32_t>(v));
            EXPECT_EQ(run_randomly(stream, seed, 700).output, one.output);
        }
        EXPECT_EQ(chunks_with(one.output, kKeptHeaders), chunks_with(stream, kKeptHeaders));
        if (v == 0xB4) {
            EXPECT_EQ(one.output, concat({before, Bytes{0x00, 0x00, 0x01}, payload, plain_rest}));
        } else if (v >= 0xB0 && v != 0xB3 && v != 0xB5) {
            EXPECT_EQ(one.output, concat({before, code, payload, plain_rest}));
        }
    }
}

}  // namespace
}  // namespace quorvex::test
