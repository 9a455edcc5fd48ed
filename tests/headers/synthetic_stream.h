// Small MPEG-1/MPEG-2 streams assembled chunk by chunk in the tests, and a
// runner that feeds them one chunk per call to observe each chunk's fate.
#ifndef QUORVEX_TESTS_HEADERS_SYNTHETIC_STREAM_H
#define QUORVEX_TESTS_HEADERS_SYNTHETIC_STREAM_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/splitter.h"
#include "stream/picture_pool.h"
#include "support/stream_runner.h"
#include "support/test_engine.h"

namespace quorvex::test {

using Matrix = std::array<uint8_t, 64>;

// Packs fields most significant bit first; finish() pads the last byte with zeros.
class BitPacker {
public:
    BitPacker& put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) put_bit((value >> i) & 1);
        return *this;
    }
    // A code written as the standard prints it, e.g. "00011".
    BitPacker& code(std::string_view bits) {
        for (char b : bits) put_bit(b == '1' ? 1 : 0);
        return *this;
    }
    Bytes finish() const { return bytes_; }

private:
    void put_bit(uint32_t bit) {
        if (used_ == 0) bytes_.push_back(0);
        if (bit) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80 >> used_));
        used_ = (used_ + 1) & 7;
    }
    Bytes bytes_;
    int used_ = 0;
};

enum PictureStructure : int { kTopField = 1, kBottomField = 2, kFramePicture = 3 };

struct SequenceHeaderFields {
    int width = 16;
    int height = 32;
    bool marker = true;
    const Matrix* intra = nullptr;      // values in bitstream (zigzag) order
    const Matrix* non_intra = nullptr;  // values in bitstream (zigzag) order
};

inline Bytes sequence_header_body(const SequenceHeaderFields& f) {
    BitPacker p;
    p.put(static_cast<uint32_t>(f.width), 12).put(static_cast<uint32_t>(f.height), 12);
    p.put(1, 4).put(3, 4);                   // square pixels, 25 Hz
    p.put(2000, 18).put(f.marker ? 1 : 0, 1);  // bit_rate_value, marker_bit
    p.put(20, 10).put(0, 1);                 // vbv_buffer_size_value, constrained_parameters_flag
    p.put(f.intra ? 1 : 0, 1);
    if (f.intra) {
        for (uint8_t v : *f.intra) p.put(v, 8);
    }
    p.put(f.non_intra ? 1 : 0, 1);
    if (f.non_intra) {
        for (uint8_t v : *f.non_intra) p.put(v, 8);
    }
    return p.finish();
}

struct SequenceExtensionFields {
    int chroma_format = 1;
    int horizontal_size_extension = 0;
    int vertical_size_extension = 0;
    bool marker = true;
    int progressive_sequence = 0;
    int profile_and_level = 0x48;  // main profile, main level
    int low_delay = 0;
};

inline Bytes sequence_extension_body(const SequenceExtensionFields& f) {
    BitPacker p;
    p.put(1, 4).put(static_cast<uint32_t>(f.profile_and_level), 8).put(static_cast<uint32_t>(f.progressive_sequence), 1);
    p.put(static_cast<uint32_t>(f.chroma_format), 2);
    p.put(static_cast<uint32_t>(f.horizontal_size_extension), 2).put(static_cast<uint32_t>(f.vertical_size_extension), 2);
    p.put(0, 12).put(f.marker ? 1 : 0, 1);  // bit_rate_extension, marker_bit
    p.put(0, 8).put(static_cast<uint32_t>(f.low_delay), 1).put(0, 2).put(0, 5);
    return p.finish();
}

inline Bytes gop_body(bool closed) {
    BitPacker p;
    p.put(0, 1).put(0, 5).put(0, 6).put(1, 1).put(0, 6).put(0, 6);  // time_code
    p.put(closed ? 1 : 0, 1).put(0, 1);
    return p.finish();
}

struct PictureHeaderFields {
    int temporal_reference = 0;
    int coding_type = 1;
    int full_pel_forward = 0;
    int forward_f_code = 7;  // the value MPEG-2 streams carry
    int full_pel_backward = 0;
    int backward_f_code = 7;
};

inline Bytes picture_header_body(const PictureHeaderFields& f) {
    BitPacker p;
    p.put(static_cast<uint32_t>(f.temporal_reference), 10).put(static_cast<uint32_t>(f.coding_type), 3);
    p.put(0xFFFF, 16);  // vbv_delay
    if (f.coding_type == 2 || f.coding_type == 3) {
        p.put(static_cast<uint32_t>(f.full_pel_forward), 1).put(static_cast<uint32_t>(f.forward_f_code), 3);
    }
    if (f.coding_type == 3) {
        p.put(static_cast<uint32_t>(f.full_pel_backward), 1).put(static_cast<uint32_t>(f.backward_f_code), 3);
    }
    p.put(0, 1);  // extra_bit_picture
    return p.finish();
}

struct PictureCodingFields {
    int f_code[2][2] = {{1, 1}, {1, 1}};
    int intra_dc_precision = 0;
    int picture_structure = kFramePicture;
    int top_field_first = 0;
    int frame_pred_frame_dct = 1;
    int concealment_motion_vectors = 0;
    int q_scale_type = 0;
    int intra_vlc_format = 0;
    int alternate_scan = 0;
    int repeat_first_field = 0;
    int progressive_frame = 0;
};

inline Bytes picture_coding_extension_body(const PictureCodingFields& f) {
    BitPacker p;
    p.put(8, 4);
    for (const auto& direction : f.f_code) {
        for (int v : direction) p.put(static_cast<uint32_t>(v), 4);
    }
    p.put(static_cast<uint32_t>(f.intra_dc_precision), 2).put(static_cast<uint32_t>(f.picture_structure), 2);
    p.put(static_cast<uint32_t>(f.top_field_first), 1).put(static_cast<uint32_t>(f.frame_pred_frame_dct), 1);
    p.put(static_cast<uint32_t>(f.concealment_motion_vectors), 1).put(static_cast<uint32_t>(f.q_scale_type), 1);
    p.put(static_cast<uint32_t>(f.intra_vlc_format), 1).put(static_cast<uint32_t>(f.alternate_scan), 1);
    p.put(static_cast<uint32_t>(f.repeat_first_field), 1).put(1, 1);  // chroma_420_type
    p.put(static_cast<uint32_t>(f.progressive_frame), 1).put(0, 1);   // composite_display_flag
    return p.finish();
}

inline Bytes quant_matrix_extension_body(const Matrix* intra, const Matrix* non_intra) {
    BitPacker p;
    p.put(3, 4).put(intra ? 1 : 0, 1);
    if (intra) {
        for (uint8_t v : *intra) p.put(v, 8);
    }
    p.put(non_intra ? 1 : 0, 1);
    if (non_intra) {
        for (uint8_t v : *non_intra) p.put(v, 8);
    }
    p.put(0, 1).put(0, 1);  // no chroma matrices
    return p.finish();
}

// One slice of a picture 16 samples wide: a single intra macroblock whose six
// blocks carry a zero DC difference and nothing else, so rewriting it leaves
// it bit for bit as it was. D pictures end the macroblock with its
// end_of_macroblock bit instead of end-of-block codes.
inline Bytes intra_slice_body(int coding_type) {
    BitPacker p;
    p.put(8, 5).put(0, 1);  // quantiser_scale_code, extra_bit_slice
    p.code("1");            // macroblock_address_increment 1
    const bool d_picture = coding_type == 4;
    p.code(coding_type == 1 || d_picture ? "1" : "00011");  // intra macroblock_type
    for (int b = 0; b < 6; ++b) {
        p.code(b < 4 ? "100" : "00");  // dct_dc_size 0
        if (!d_picture) p.code("10");  // end of block
    }
    if (d_picture) p.code("1");  // end_of_macroblock
    return p.finish();
}

struct Chunk {
    uint8_t code = 0;
    Bytes body;  // the bytes after the value byte, up to the next start code
    std::string label;
};

inline int coding_type_of(char type) {
    switch (type) {
        case 'I': return 1;
        case 'P': return 2;
        case 'B': return 3;
        case 'D': return 4;
        default: return type - '0';  // other coding types by digit
    }
}

// Assembles a stream of labelled chunks. Pictures are 16 samples wide; a
// frame picture has one slice per 16 rows, a field picture one per 32.
class StreamBuilder {
public:
    // A sequence header and, for MPEG-2, its 4:2:0 sequence extension.
    StreamBuilder& sequence(SequenceHeaderFields fields = {}, const std::string& label = "seq") {
        height_ = fields.height;
        add(0xB3, sequence_header_body(fields), label);
        if (mpeg2_) add(0xB5, sequence_extension_body({}), label + ".ext");
        return *this;
    }
    StreamBuilder& mpeg1() {
        mpeg2_ = false;
        return *this;
    }
    StreamBuilder& gop(bool closed = false, const std::string& label = "gop") {
        return add(0xB8, gop_body(closed), label);
    }
    // Picture header, picture coding extension (MPEG-2), optional user data,
    // then the slices, labelled label, label.ext, label.ud, label.s1, ...
    StreamBuilder& picture(const std::string& label, char type, int structure = kFramePicture,
                           bool with_user_data = false) {
        const int coding_type = coding_type_of(type);
        PictureHeaderFields header;
        header.temporal_reference = temporal_reference_++ & 0x3FF;
        header.coding_type = coding_type;
        add(0x00, picture_header_body(header), label);
        if (mpeg2_) {
            PictureCodingFields coding;
            coding.picture_structure = structure;
            coding.frame_pred_frame_dct = structure == kFramePicture ? 1 : 0;
            add(0xB5, picture_coding_extension_body(coding), label + ".ext");
        }
        if (with_user_data) user_data(label + ".ud");
        const int rows = structure == kFramePicture ? (height_ + 15) / 16 : (height_ + 31) / 32;
        for (int row = 1; row <= rows; ++row) {
            add(static_cast<uint8_t>(row), intra_slice_body(coding_type), label + ".s" + std::to_string(row));
        }
        return *this;
    }
    StreamBuilder& user_data(const std::string& label) {
        return add(0xB2, Bytes(label.begin(), label.end()), label);
    }
    StreamBuilder& sequence_end(const std::string& label = "end") { return add(0xB7, {}, label); }
    StreamBuilder& add(uint8_t code, Bytes body, const std::string& label) {
        chunks_.push_back({code, std::move(body), label});
        return *this;
    }

    const std::vector<Chunk>& chunks() const { return chunks_; }
    Bytes bytes() const {
        Bytes out;
        for (const Chunk& c : chunks_) {
            out.insert(out.end(), {0x00, 0x00, 0x01, c.code});
            out.insert(out.end(), c.body.begin(), c.body.end());
        }
        return out;
    }

private:
    std::vector<Chunk> chunks_;
    bool mpeg2_ = true;
    int height_ = 32;
    int temporal_reference_ = 0;
};

// What happened to one chunk of a stream fed one chunk per call.
struct ChunkOutcome {
    std::string label;
    int32_t ended = 0;        // dispatch result summed by Process
    bool emitted = false;     // anything appended for it
    bool verbatim = false;    // appended exactly as it came in
    int records_in_use = 0;   // picture records in use after it
    int current_record = -1;  // pool index of current_picture after it, -1 for none
    std::string notices;      // standard output while it was handled
};

struct Trace {
    std::vector<ChunkOutcome> chunks;
    Bytes output;
    int32_t pictures = 0;
    std::string notices;  // standard output during the run

    std::vector<std::string> dropped() const {
        std::vector<std::string> out;
        for (const ChunkOutcome& c : chunks) {
            if (!c.emitted) out.push_back(c.label);
        }
        return out;
    }
    std::vector<std::string> ended() const {
        std::vector<std::string> out;
        for (const ChunkOutcome& c : chunks) {
            if (c.ended) out.push_back(c.label);
        }
        return out;
    }
    // Chunks that were appended in another form than they came in.
    std::vector<std::string> altered() const {
        std::vector<std::string> out;
        for (const ChunkOutcome& c : chunks) {
            if (c.emitted && !c.verbatim) out.push_back(c.label);
        }
        return out;
    }
    const ChunkOutcome& at(const std::string& label) const {
        for (const ChunkOutcome& c : chunks) {
            if (c.label == label) return c;
        }
        ADD_FAILURE() << "no chunk " << label;
        return chunks.front();
    }
};

inline int records_in_use(const PicturePool& pool) {
    int n = 0;
    for (const PictureRecord& r : pool.records) n += r.in_use ? 1 : 0;
    return n;
}

inline int record_index(const PicturePool& pool, const PictureRecord* r) {
    return r == nullptr ? -1 : static_cast<int>(r - pool.records);
}

// Feeds the stream so that each call ends right after a value byte, which
// completes exactly one chunk per call; the last chunk goes out at Flush.
// Also runs the whole stream in one Process call through the public
// interface and expects the same output, result and messages: one
// "Notice!" per second-field event of the engine.
inline Trace run_chunkwise(const std::vector<Chunk>& chunks) {
    Trace t;
    TestEngine engine;
    ChunkerState& s = engine.state;
    const PictureState& pictures = engine.storage->pictures;
    auto area = [&s] { return Bytes(s.out_area, s.out_area + s.out_area_len); };

    const Bytes head = {0x00, 0x00, 0x01, chunks.front().code};
    t.pictures += split_input(s, head.data(), head.data() + head.size());
    const Bytes head_out = area();
    EXPECT_EQ(head_out, Bytes({0x00, 0x00, 0x01})) << "bytes before the first start code";
    t.output = head_out;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const bool last = k + 1 == chunks.size();
        Bytes piece = chunks[k].body;
        Bytes expected_form;
        if (chunks[k].code != kContinuationCode) expected_form.push_back(chunks[k].code);
        expected_form.insert(expected_form.end(), piece.begin(), piece.end());
        if (!last) {
            piece.insert(piece.end(), {0x00, 0x00, 0x01, chunks[k + 1].code});
            expected_form.insert(expected_form.end(), {0x00, 0x00, 0x01});
        }
        ChunkOutcome o;
        o.label = chunks[k].label;
        const int second_fields = engine.count(EventKind::kSecondField);
        o.ended = split_input(s, piece.data(), piece.data() + piece.size());
        if (last) flush_pending(s);
        for (int n = engine.count(EventKind::kSecondField) - second_fields; n > 0; --n) o.notices += "Notice!\n";
        t.notices += o.notices;
        const Bytes out = area();
        o.emitted = !out.empty();
        o.verbatim = out == expected_form;
        o.records_in_use = records_in_use(pictures.pool);
        o.current_record = record_index(pictures.pool, pictures.current_picture);
        t.pictures += o.ended;
        t.output.insert(t.output.end(), out.begin(), out.end());
        t.chunks.push_back(o);
    }

    Bytes whole;
    for (const Chunk& c : chunks) {
        whole.insert(whole.end(), {0x00, 0x00, 0x01, c.code});
        whole.insert(whole.end(), c.body.begin(), c.body.end());
    }
    ::testing::internal::CaptureStdout();
    const RunResult one = run_stream(whole);
    const std::string one_notices = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(one.output, t.output) << "one Process call gives another output";
    EXPECT_EQ(one.pictures, t.pictures);
    EXPECT_EQ(one_notices, t.notices);
    return t;
}

inline Trace run_chunkwise(const StreamBuilder& b) { return run_chunkwise(b.chunks()); }

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_HEADERS_SYNTHETIC_STREAM_H
