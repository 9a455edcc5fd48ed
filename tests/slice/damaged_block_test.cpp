// Damaged blocks through the slice layer: a code whose run overruns the block
// is read as an escape and may land at or before a coefficient already
// written. The rewritten block must be the one the two-pass reference gives
// (the whole block read into an array, later levels replacing earlier ones,
// then written), and nothing may be read or written outside the tables.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block/bit_strings.h"
#include "block/block_coding.h"
#include "block/block_kinds.h"
#include "syntax/scan_tables.h"
#include "slice/slice_layer.h"

namespace quorvex::test {
namespace {

constexpr Kind kKinds[] = {Kind::kIntraB14, Kind::kIntraB15, Kind::kNonIntra, Kind::kMpeg1Intra,
                           Kind::kMpeg1NonIntra};

const char* name_of(Kind k) {
    switch (k) {
        case Kind::kIntraB14: return "intra B-14";
        case Kind::kIntraB15: return "intra B-15";
        case Kind::kNonIntra: return "non-intra";
        case Kind::kMpeg1Intra: return "MPEG-1 intra";
        case Kind::kMpeg1NonIntra: return "MPEG-1 non-intra";
    }
    return "";
}

constexpr const char* kPrefix = "00000000 00000000 00000001";

// A one-macroblock slice whose last block is the block under test: an intra
// macroblock of an I picture (five blocks without AC, then the chroma DC
// size 0 and the block's AC codes), or a non-intra macroblock of a P picture
// with one coded block. The row ends after it, so the slice layer copies
// whatever follows the block.
std::string slice_before_block(Kind kind, uint32_t quantiser_scale_code) {
    const std::string h = field(quantiser_scale_code, 5) + "0" + "1";  // header, address increment 1
    if (!is_intra(kind)) return h + "01" + "1010";                      // coded, no motion; one block
    const std::string plain = kind == Kind::kIntraB15 ? "100 0110" : "100 10";
    const std::string chroma = kind == Kind::kIntraB15 ? "00 0110" : "00 10";
    return h + "1" + bits(plain + plain + plain + plain + chroma + "00");
}

struct SliceResult {
    bool rewritten = false;
    uint64_t consumed = 0;
    std::string out;
};

// rewrite_slice on `slice_bits` (the quantiser scale code among them),
// completed with zero bits to a byte and followed by the next start code's
// prefix.
SliceResult run_slice(Kind kind, int weight, const std::string& slice_bits) {
    static std::vector<uint8_t> writer_buffer(kWriterBufferSize);
    PictureParams c;
    SliceScratch scratch;
    scratch.writer.buf = writer_buffer.data();
    c.picture_coding_type = is_intra(kind) ? 1 : 2;
    c.picture_structure = 3;
    c.frame_pred_frame_dct = 1;
    c.intra_vlc_format = kind == Kind::kIntraB15 ? 1 : 0;
    c.coded_width = 16;
    c.coded_height = 16;
    c.mpeg1 = is_mpeg1(kind) ? 1 : 0;
    c.scan = kZigzagScan.data();
    std::memset(c.intra_quantiser_matrix, weight, 64);
    std::memset(c.non_intra_quantiser_matrix, weight, 64);

    std::vector<uint8_t> chunk = to_bytes(slice_bits);
    const auto prefix = to_bytes(bits(kPrefix));
    chunk.insert(chunk.end(), prefix.begin(), prefix.end());
    const std::size_t len = chunk.size();
    chunk.resize(len + 8, 0xAA);
    SliceResult r;
    r.rewritten = rewrite_slice(c, scratch, 1, chunk.data(), len);
    r.consumed = scratch.consumed;
    r.out = from_bytes(scratch.writer.buf, scratch.writer.bytes);
    return r;
}

// The block's AC codes read whole into raster order, then written.
struct Reference {
    std::string out;
    uint64_t consumed = 0;
};

Reference two_pass(Kind kind, int weight, int q, const std::string& in) {
    BlockContext c;
    std::memset(c.intra_quantiser_matrix, weight, 64);
    std::memset(c.non_intra_quantiser_matrix, weight, 64);
    c.quantizer_scale = q;
    BitInput input(in);
    BitOutput output;
    two_pass_block(kind, input.reader, output.writer, c);
    return {output.text(), input.consumed()};
}

// The writer's bytes for a bit string that ends in the start-code prefix:
// whole bytes, the last one completed so that it is the string's last 8 bits.
std::string completed(const std::string& s) {
    const std::size_t whole = s.size() - s.size() % 8;
    std::string out = s.substr(0, whole);
    if (s.size() % 8 != 0) out += s.substr(s.size() - 8);
    return out;
}

template <std::size_t N>
std::string table_code(const std::array<vlc::Code, N>& list, int run, int level) {
    const int m = level < 0 ? -level : level;
    for (const auto& code : list) {
        if (code.value == run && code.extra == m) return code_bits(code) + (level < 0 ? "1" : "0");
    }
    return "";
}

std::string escape(int run, int level) {
    return "000001" + field(static_cast<uint32_t>(run), 6) + field(static_cast<uint32_t>(level) & 0xFFF, 12);
}

// ISO/IEC 11172-2 escape with an 8-bit level.
std::string mpeg1_escape(int run, int level) {
    return "000001" + field(static_cast<uint32_t>(run), 6) + field(static_cast<uint32_t>(level) & 0xFF, 8);
}

// The Table B-14 code 0010 0000 (run 13, level 1) lies where a code whose
// run overruns the block is read as an escape: its first 6 bits stand for
// the escape code, the next 6 for a run, then comes the escape's level. From
// position p it lands on p + 14 + run - 64, which may lie before p.
std::string overrun(int run, const std::string& level_bits) {
    return "001000" + field(static_cast<uint32_t>(run), 6) + level_bits;
}

struct LandingCase {
    const char* name;
    Kind kind;
    std::string block;  // AC codes (intra) or all codes (non-intra) through the end of block
    std::string out;    // the block as rewritten
};

// Weight 255 and scale 62 keep every level up to position 10 (25 intra).
constexpr int kWeight = 255;
constexpr uint32_t kScaleCode = 31;

TEST(DamagedBlocks, OverrunReadAsEscapeLandsOnEarlierPositions) {
    const LandingCase cases[] = {
        // +1 at 0, 7 at 5, a 1 at 51 (dropped), then the overrun lands on 3
        // with level 5: between the two kept levels.
        {"non-intra: lands between kept levels", Kind::kNonIntra,
         "10" + escape(4, 7) + escape(45, 1) + overrun(2, field(5, 12)) + "10",
         "10" + table_code(kB14Codes, 2, 5) + table_code(kB14Codes, 1, 7) + "10"},
        // Landing on 5 with level 0 clears the 7 written there.
        {"non-intra: level 0 on a kept level clears it", Kind::kNonIntra,
         "10" + escape(4, 7) + escape(45, 1) + overrun(4, field(0, 12)) + "10", "10 10"},
        // Landing on 5 replaces the 7 with -2; the next code goes on from 5.
        {"non-intra: replaces a kept level, then goes on", Kind::kNonIntra,
         "10" + escape(4, 7) + escape(45, 1) + overrun(4, field(0xFFE, 12)) + table_code(kB14Codes, 0, 1) + "10",
         "10" + table_code(kB14Codes, 4, -2) + table_code(kB14Codes, 0, 1) + "10"},
        // 1 at 2, a 1 at 50 (dropped), the overrun lands on the DC position
        // (nothing stored there), then 3 goes to 1 and 4 over the 1 at 2.
        {"intra: lands on the DC position, later codes overwrite", Kind::kIntraB14,
         table_code(kB14Codes, 1, 1) + escape(47, 1) + overrun(0, field(9, 12)) + table_code(kB14Codes, 0, 3) +
             table_code(kB14Codes, 0, 4) + "10",
         table_code(kB14Codes, 0, 3) + table_code(kB14Codes, 0, 4) + "10"},
        // 30 at 10, a 1 at 50 (dropped), then 6 over the 30.
        {"intra: lands on the last kept level", Kind::kIntraB14,
         escape(9, 30) + escape(39, 1) + overrun(10, field(6, 12)) + "10", escape(9, 6) + "10"},
        {"MPEG-1 non-intra: 8-bit escape levels", Kind::kMpeg1NonIntra,
         "10" + mpeg1_escape(4, 7) + mpeg1_escape(45, 1) + overrun(2, field(5, 8)) + "10",
         "10" + table_code(kB14Codes, 2, 5) + table_code(kB14Codes, 1, 7) + "10"},
        // 1 at 5, a 1 at 50 (dropped), then 200 at 3 in the 16-bit form.
        {"MPEG-1 intra: 16-bit escape level", Kind::kMpeg1Intra,
         table_code(kB14Codes, 4, 1) + mpeg1_escape(44, 1) + overrun(3, "00000000" + field(200, 8)) + "10",
         "000001" + field(2, 6) + "00000000" + field(200, 8) + table_code(kB14Codes, 1, 1) + "10"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string block = bits(tc.block);
        const Reference reference = two_pass(tc.kind, kWeight, 2 * kScaleCode, block);
        ASSERT_EQ(reference.consumed, block.size());
        ASSERT_EQ(reference.out, bits(tc.out));
        const std::string before = slice_before_block(tc.kind, kScaleCode);
        const SliceResult r = run_slice(tc.kind, kWeight, before + block);
        ASSERT_TRUE(r.rewritten);
        EXPECT_EQ(r.consumed, before.size() + block.size());
        const std::size_t pad = (8 - (before.size() + block.size()) % 8) % 8;
        EXPECT_EQ(r.out, completed(before + bits(tc.out) + std::string(pad, '0') + bits(kPrefix)));
    }
}

// Random damaged blocks: codes of valid pairs, escapes (whose long runs
// bring the position near the end of the block), the overrun code, and raw
// random bits, under random weights and scales.
std::string damaged_block(std::mt19937& rng, Kind kind) {
    const bool b15 = kind == Kind::kIntraB15;
    const unsigned level_bits = is_mpeg1(kind) ? 8 : 12;
    std::string in;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < pieces; ++p) {
        const uint32_t level = rng() % (1u << level_bits);
        switch (rng() % 6) {
            case 0: in += "000001" + field(rng() % 64, 6) + field(level, level_bits); break;
            case 1: in += overrun(static_cast<int>(rng() % 64), field(level, level_bits)); break;
            case 2:
                for (int n = 1 + static_cast<int>(rng() % 24); n > 0; --n) in += (rng() & 1) ? '1' : '0';
                break;
            default: {
                const auto& list = b15 ? kB15Codes : kB14Codes;
                const auto& code = list[rng() % list.size()];
                if (code.extra != 0) in += code_bits(code) + ((rng() & 1) ? "1" : "0");
                break;
            }
        }
    }
    return in + (b15 ? "0110" : "10");
}

TEST(DamagedBlocks, RewrittenAsTheTwoPassReferenceRewritesThem) {
    std::mt19937 rng(606);
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        const Kind kind = kKinds[round % 5];
        const int weight = 1 + static_cast<int>(rng() % 255);
        const uint32_t code = 1 + rng() % 31;
        const std::string block = damaged_block(rng, kind);
        std::string tail;
        for (int n = static_cast<int>(rng() % 40); n > 0; --n) tail += (rng() & 1) ? '1' : '0';
        tail += "1";  // no zero run into the prefix
        SCOPED_TRACE(testing::Message() << name_of(kind) << " round " << round << " block " << block << " tail "
                                        << tail);
        const std::string before = slice_before_block(kind, code);
        const std::string input = block + tail;
        const SliceResult r = run_slice(kind, weight, before + input);
        // The slice layer sees the zero bits completing the byte, then the
        // prefix, where the reference sees zero bits.
        const std::size_t pad = (8 - (before.size() + input.size()) % 8) % 8;
        const Reference reference = two_pass(kind, weight, static_cast<int>(2 * code), input);
        if (reference.consumed > input.size() + pad) {
            EXPECT_FALSE(r.rewritten);  // the block ran into the prefix: verbatim
            continue;
        }
        ASSERT_EQ(r.consumed, before.size() + reference.consumed);
        const std::string chunk = input + std::string(pad, '0') + bits(kPrefix);
        const std::string expected = completed(before + reference.out + chunk.substr(reference.consumed));
        bool start_code = false;  // the slice layer sends a slice that gained one out verbatim
        for (std::size_t i = 0; i + 24 < expected.size(); i += 8) {
            start_code |= expected.compare(i, 24, bits(kPrefix)) == 0;
        }
        ASSERT_EQ(r.rewritten, !start_code);
        if (r.rewritten) {
            ASSERT_EQ(r.out, expected);
            ++compared;
        }
    }
    EXPECT_GT(compared, 15000);
}

}  // namespace
}  // namespace quorvex::test
