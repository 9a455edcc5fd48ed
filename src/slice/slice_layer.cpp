// Slice and macroblock layer.
#include "slice/slice_layer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "block/block_coding.h"
#include "framing/bit_writer.h"
#include "slice/bit_reader.h"
#include "slice/mb_tables.h"
#include "slice/motion_vectors.h"

namespace quorvex {

namespace {

enum CodingType : int32_t { kI = 1, kP = 2, kB = 3, kD = 4 };
enum MotionType : uint8_t { kNoMotion = 0, kFieldMotion = 1, kFrameMotion = 2, kDualPrime = 3 };

constexpr int kEndOfSlice = -1;

struct Macroblock {
    uint8_t flags = 0;
    uint8_t motion_type = kNoMotion;
};

// Calls f with copies of reader and writer and takes their state back.
template <typename F>
[[gnu::always_inline]] inline void with_copies(BitReader& r, BitWriter& w, F f) {
    BitReader r_copy;
    copy_state(r_copy, r);
    BitWriter w_copy;
    copy_state(w_copy, w);
    f(r_copy, w_copy);
    copy_state(r, r_copy);
    copy_state(w, w_copy);
}

// Every member function that reads or writes bits takes the reader and the
// writer as parameters: run() is given local copies, which, with the
// macroblock functions inlined into it, stay in registers for the whole slice. Through references
// into the context they would live in memory, since the writer's byte stores
// could alias them, and every code would load and store them again.
#define QUORVEX_INLINE [[gnu::always_inline]] inline

class SliceRewriter {
public:
    explicit SliceRewriter(TranscodeContext& c) : c_(c), frame_(c.picture_structure == 3) {
        for (int i = 0; i < 64; ++i) {
            intra_weight_[i] = c.intra_quantiser_matrix[c.scan[i]];
            non_intra_weight_[i] = c.non_intra_quantiser_matrix[c.scan[i]];
        }
    }

    void run(int slice_code, BitReader& r, BitWriter& w);

private:
    // macroblock_address_increment - 1, counting 33 per escape, or
    // kEndOfSlice when the window holds no code (consumes nothing then).
    QUORVEX_INLINE int address_increment(BitReader& r, BitWriter& w) {
        int escape = 0;
        for (;;) {
            const vlc::Entry& e = kMbaTable[peek(r, 11)];
            if (e.value >= 0) {
                take(r, w, e.len);
                return escape + e.value;
            }
            if (e.value == kMbaNoCode) return kEndOfSlice;
            if (e.value == kMbaEscape) escape += 33;
            take(r, w, 11);
            refill(r);
        }
    }

    void set_quantiser(uint32_t code) {
        c_.quantizer_scale = c_.q_scale_type ? kNonLinearQuantiserScale[code] : static_cast<int32_t>(2 * code);
    }

    // Advances past one macroblock; false when the slice ends at a row end.
    bool advance() {
        mb_x_ += 16;
        if (mb_x_ != c_.coded_width) return true;
        if (!c_.mpeg1) return false;
        c_.v_offset += 16;
        if (c_.v_offset >= c_.coded_height) return false;
        mb_x_ = 0;
        return true;
    }

    QUORVEX_INLINE Macroblock macroblock_modes(BitReader& r, BitWriter& w);
    QUORVEX_INLINE void intra_macroblock(BitReader& r, BitWriter& w);
    QUORVEX_INLINE void non_intra_macroblock(BitReader& r, BitWriter& w, const Macroblock& mb);

    // The block loops are functions of their own, with registers to
    // themselves: inlined into the macroblock layer, their state would not
    // fit in registers together with its. They are called with copies of the
    // macroblock layer's reader and writer (see with_copies), whose
    // addresses would otherwise escape and put them in memory.
    // B15: intra_vlc_format 1, Table B-15; a parameter of the template so
    // that the code tables are constants rather than pointers in registers.
    template <bool Mpeg1, bool B15>
    [[gnu::noinline]] void intra_blocks(BitReader& r, BitWriter& w);
    template <bool Mpeg1>
    [[gnu::noinline]] void coded_blocks(BitReader& r, BitWriter& w, uint32_t pattern);

    // The keep thresholds of the matrices under the scale they were made for
    // (-1: none yet), remade when a macroblock changes the scale.
    const uint8_t* intra_thresholds() {
        if (intra_thresholds_q_ != c_.quantizer_scale) {
            intra_thresholds_q_ = c_.quantizer_scale;
            intra_keep_thresholds(intra_weight_, intra_thresholds_q_, intra_keep_from_);
        }
        return intra_keep_from_;
    }
    const uint8_t* non_intra_thresholds() {
        if (non_intra_thresholds_q_ != c_.quantizer_scale) {
            non_intra_thresholds_q_ = c_.quantizer_scale;
            non_intra_keep_thresholds(non_intra_weight_, non_intra_thresholds_q_, non_intra_keep_from_);
        }
        return non_intra_keep_from_;
    }

    TranscodeContext& c_;
    const bool frame_;
    int mb_x_ = 0;
    // The quantiser matrices in scan order.
    uint8_t intra_weight_[64];
    uint8_t non_intra_weight_[64];
    int intra_thresholds_q_ = -1;
    int non_intra_thresholds_q_ = -1;
    uint8_t intra_keep_from_[64];
    uint8_t non_intra_keep_from_[64];
};

Macroblock SliceRewriter::macroblock_modes(BitReader& r, BitWriter& w) {
    Macroblock mb;
    const bool fpfd = c_.frame_pred_frame_dct != 0;
    switch (c_.picture_coding_type) {
        case kI:
            mb.flags = static_cast<uint8_t>(take_code(r, w, kMbTypeITable[peek(r, 2)]));
            if (!fpfd && frame_) take(r, w, 1);  // dct_type
            break;
        case kP:
            mb.flags = static_cast<uint8_t>(take_code(r, w, kMbTypePTable[peek(r, 6)]));
            if (mb.flags & kMbForward) {
                mb.motion_type = (frame_ && fpfd) ? uint8_t{kFrameMotion} : static_cast<uint8_t>(take(r, w, 2));
            }
            if (frame_ && !fpfd && (mb.flags & (kMbIntra | kMbPattern))) take(r, w, 1);  // dct_type
            break;
        case kB:
            mb.flags = static_cast<uint8_t>(take_code(r, w, kMbTypeBTable[peek(r, 6)]));
            if (frame_ && fpfd) {
                mb.motion_type = kFrameMotion;
            } else if (!(mb.flags & kMbIntra)) {
                mb.motion_type = static_cast<uint8_t>(take(r, w, 2));
            }
            if (frame_ && !fpfd && (mb.flags & (kMbIntra | kMbPattern))) take(r, w, 1);  // dct_type
            break;
        case kD:
            take(r, w, 1);
            mb.flags = kMbIntra;
            break;
        default:
            break;  // no macroblock_type: each macroblock is its address increment alone
    }
    return mb;
}

template <bool Mpeg1, bool B15>
void SliceRewriter::intra_blocks(BitReader& reader, BitWriter& writer) {
    const FastCoefTable& fast = B15 ? kB15Fast : kB14Fast;
    const CoefTable& table = B15 ? kB15Table : kB14Table;
    const PairCodeTable& codes = B15 ? kB15PairCodes : kB14PairCodes;
    const int q = c_.quantizer_scale;
    const uint8_t* keep_from = intra_thresholds();
    BitReader r;
    copy_state(r, reader);
    BitWriter w;
    copy_state(w, writer);
    for (int b = 0; b < 6; ++b) {
        refill(r);
        if (b < 4) {
            copy_dc<true>(r, w);
        } else {
            copy_dc<false>(r, w);
        }
        requantize_intra_ac<Mpeg1>(r, w, fast, table, codes, intra_weight_, q, keep_from);
        refill(r);
    }
    copy_state(reader, r);
    copy_state(writer, w);
}

void SliceRewriter::intra_macroblock(BitReader& r, BitWriter& w) {
    if (c_.concealment_motion_vectors) pass_concealment_vectors(r, w, c_.f_motion, !frame_);
    if (c_.mpeg1 && c_.picture_coding_type == kD) {
        // D-picture blocks are a DC coefficient alone: copied unchanged.
        for (int b = 0; b < 6; ++b) {
            refill(r);
            if (b < 4) {
                copy_dc<true>(r, w);
            } else {
                copy_dc<false>(r, w);
            }
        }
    } else if (c_.mpeg1) {
        with_copies(r, w, [this](BitReader& rc, BitWriter& wc) { intra_blocks<true, false>(rc, wc); });
    } else if (c_.intra_vlc_format) {
        with_copies(r, w, [this](BitReader& rc, BitWriter& wc) { intra_blocks<false, true>(rc, wc); });
    } else {
        with_copies(r, w, [this](BitReader& rc, BitWriter& wc) { intra_blocks<false, false>(rc, wc); });
    }
    if (c_.picture_coding_type == kD) {
        refill(r);
        take(r, w, 1);  // end_of_macroblock
    }
}

template <bool Mpeg1>
void SliceRewriter::coded_blocks(BitReader& reader, BitWriter& writer, uint32_t pattern) {
    const int q = c_.quantizer_scale;
    const uint8_t* keep_from = non_intra_thresholds();
    BitReader r;
    copy_state(r, reader);
    BitWriter w;
    copy_state(w, writer);
    // Luminance and chrominance blocks take the same tables and matrix: one
    // pass per coded block, without a branch per pattern bit.
    for (int n = std::popcount(pattern); n > 0; --n) requantize_non_intra<Mpeg1>(r, w, non_intra_weight_, q, keep_from);
    copy_state(reader, r);
    copy_state(writer, w);
}

void SliceRewriter::non_intra_macroblock(BitReader& r, BitWriter& w, const Macroblock& mb) {
    PredictionKind kind{};
    bool has_vectors = true;
    bool forward_only = false;
    if (c_.mpeg1) {
        kind = PredictionKind::kMpeg1;
        has_vectors = mb.motion_type == kFrameMotion;
    } else {
        switch (mb.motion_type) {
            case kFieldMotion:
                kind = frame_ ? PredictionKind::kFrameField : PredictionKind::kField;
                break;
            case kFrameMotion:
                kind = frame_ ? PredictionKind::kFrame : PredictionKind::k16x8;
                break;
            case kDualPrime:
                kind = frame_ ? PredictionKind::kFrameDualPrime : PredictionKind::kFieldDualPrime;
                forward_only = true;
                break;
            default:
                has_vectors = false;
                break;
        }
    }
    if (has_vectors) {
        if (mb.flags & kMbForward || forward_only) pass_motion_vectors(r, w, c_.f_motion, kind);
        if (mb.flags & kMbBackward && !forward_only) pass_motion_vectors(r, w, c_.b_motion, kind);
    }
    if (mb.flags & kMbPattern) {
        refill(r);
        const auto pattern = static_cast<uint32_t>(take_code(r, w, kCbpTable[peek(r, 9)]));
        if (c_.mpeg1) {
            with_copies(r, w, [&](BitReader& rc, BitWriter& wc) { coded_blocks<true>(rc, wc, pattern); });
        } else {
            with_copies(r, w, [&](BitReader& rc, BitWriter& wc) { coded_blocks<false>(rc, wc, pattern); });
        }
    }
}

void SliceRewriter::run(int slice_code, BitReader& r, BitWriter& w) {
    c_.v_offset = (slice_code - 1) * 16;
    set_quantiser(take(r, w, 5));
    while (peek(r, 1)) {  // intra_slice_flag and its byte, then extra_information_slice
        take(r, w, 9);
        refill(r);
    }
    take(r, w, 1);  // extra_bit_slice
    refill(r);
    int increment = address_increment(r, w);
    if (increment == kEndOfSlice) return;
    mb_x_ = increment * 16;
    for (;;) {
        refill(r);
        const Macroblock mb = macroblock_modes(r, w);
        if (mb.flags & kMbQuant) set_quantiser(take(r, w, 5));
        if (mb.flags & kMbIntra) {
            intra_macroblock(r, w);
        } else {
            // Dual prime reads forward vectors only, even with a backward flag.
            non_intra_macroblock(r, w, mb);
        }
        if (!advance()) return;
        refill(r);
        increment = address_increment(r, w);
        if (increment == kEndOfSlice) return;
        for (int skipped = 0; skipped < increment; ++skipped) {
            if (!advance()) return;
        }
    }
}

#undef QUORVEX_INLINE

// Appends the chunk's bits from bit position `from` to its end.
void copy_tail(BitWriter& w, const uint8_t* chunk, std::size_t len, uint64_t from) {
    std::size_t byte = static_cast<std::size_t>(from >> 3);
    const uint32_t used = static_cast<uint32_t>(from & 7);
    if (used != 0) {
        put_bits(w, chunk[byte] & ((1u << (8 - used)) - 1), 8 - used);
        ++byte;
    }
    for (; byte + 4 <= len; byte += 4) {
        put_bits(w, static_cast<uint32_t>(load_be64(chunk + byte) >> 32), 32);
    }
    for (; byte < len; ++byte) put_bits(w, chunk[byte], 8);
}

bool ends_with_prefix(const uint8_t* chunk, std::size_t len) {
    return len >= 3 && chunk[len - 3] == 0 && chunk[len - 2] == 0 && chunk[len - 1] == 1;
}

// True when bytes 00 00 01 start in data at an offset below `starts`. A
// damaged slice may hold long runs of zero bits off the byte grid; once
// rewriting shifts them onto it they would read as a start code that the
// input did not have.
bool has_prefix(const uint8_t* data, std::size_t n, std::size_t starts) {
    if (n < 3) return false;
    const uint8_t* const end = data + std::min(starts, n - 2);
    for (const uint8_t* p = data; p < end; ++p) {
        p = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (p == nullptr) return false;
        if (p[1] == 0 && p[2] == 1) return true;
    }
    return false;
}

}  // namespace

bool rewrite_slice(TranscodeContext& c, int slice_code, uint8_t* chunk, std::size_t len) {
    if (!reset_writer(c.writer)) return false;
    c.copy_suppressed = 0;
    std::memset(chunk + len, 0, 8);  // zero bits past the chunk for the reader
    // The rewriter works on local copies of the reader and the writer (see
    // SliceRewriter); the context holds their final state.
    BitReader reader;
    start_reader(reader, chunk, len);
    BitWriter writer;
    copy_state(writer, c.writer);
    SliceRewriter(c).run(slice_code, reader, writer);
    copy_state(c.reader, reader);
    copy_state(c.writer, writer);

    const uint64_t consumed = bits_consumed(c.reader);
    const bool terminated = ends_with_prefix(chunk, len);
    const uint64_t limit = (uint64_t{len} - (terminated ? 3 : 0)) * 8;
    if (consumed > limit) return false;
    copy_tail(c.writer, chunk, len, consumed);
    flush_writer(c.writer);
    // The only start code a rewritten slice may hold is the one that ends it.
    const std::size_t out = c.writer.bytes;
    return !c.writer.overflow && !has_prefix(c.writer.buf, out, terminated ? out - 3 : out);
}

}  // namespace quorvex
