// Slice and macroblock layer.
#include "slice/slice_layer.h"

#include <algorithm>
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

class SliceRewriter {
public:
    explicit SliceRewriter(TranscodeContext& c)
        : c_(c), r_(c.reader), w_(c.writer), frame_(c.picture_structure == 3) {
        for (int i = 0; i < 64; ++i) {
            intra_weight_[i] = c.intra_quantiser_matrix[c.scan[i]];
            non_intra_weight_[i] = c.non_intra_quantiser_matrix[c.scan[i]];
        }
    }

    void run(int slice_code);

private:
    // macroblock_address_increment - 1, counting 33 per escape, or
    // kEndOfSlice when the window holds no code (consumes nothing then).
    int address_increment() {
        int escape = 0;
        for (;;) {
            const vlc::Entry& e = kMbaTable[peek(r_, 11)];
            if (e.value >= 0) {
                take(r_, w_, e.len);
                return escape + e.value;
            }
            if (e.value == kMbaNoCode) return kEndOfSlice;
            if (e.value == kMbaEscape) escape += 33;
            take(r_, w_, 11);
            refill(r_);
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

    Macroblock macroblock_modes();
    void intra_macroblock();
    void non_intra_macroblock(const Macroblock& mb);

    template <bool Mpeg1>
    void intra_blocks();
    template <bool Mpeg1>
    void coded_blocks(uint32_t pattern);

    TranscodeContext& c_;
    BitReader& r_;
    BitWriter& w_;
    const bool frame_;
    int mb_x_ = 0;
    // The quantiser matrices in scan order.
    uint8_t intra_weight_[64];
    uint8_t non_intra_weight_[64];
};

Macroblock SliceRewriter::macroblock_modes() {
    Macroblock mb;
    const bool fpfd = c_.frame_pred_frame_dct != 0;
    switch (c_.picture_coding_type) {
        case kI:
            mb.flags = static_cast<uint8_t>(take_code(r_, w_, kMbTypeITable[peek(r_, 2)]));
            if (!fpfd && frame_) take(r_, w_, 1);  // dct_type
            break;
        case kP:
            mb.flags = static_cast<uint8_t>(take_code(r_, w_, kMbTypePTable[peek(r_, 6)]));
            if (mb.flags & kMbForward) {
                mb.motion_type = (frame_ && fpfd) ? uint8_t{kFrameMotion} : static_cast<uint8_t>(take(r_, w_, 2));
            }
            if (frame_ && !fpfd && (mb.flags & (kMbIntra | kMbPattern))) take(r_, w_, 1);  // dct_type
            break;
        case kB:
            mb.flags = static_cast<uint8_t>(take_code(r_, w_, kMbTypeBTable[peek(r_, 6)]));
            if (frame_ && fpfd) {
                mb.motion_type = kFrameMotion;
            } else if (!(mb.flags & kMbIntra)) {
                mb.motion_type = static_cast<uint8_t>(take(r_, w_, 2));
            }
            if (frame_ && !fpfd && (mb.flags & (kMbIntra | kMbPattern))) take(r_, w_, 1);  // dct_type
            break;
        case kD:
            take(r_, w_, 1);
            mb.flags = kMbIntra;
            break;
        default:
            break;  // no macroblock_type: each macroblock is its address increment alone
    }
    return mb;
}

// The block loops work on local copies of the reader and the writer, which
// the compiler keeps in registers: the writer's byte stores could otherwise
// alias the state behind the references.
template <bool Mpeg1>
void SliceRewriter::intra_blocks() {
    const bool b15 = !Mpeg1 && c_.intra_vlc_format;
    const FastCoefTable& fast = b15 ? kB15Fast : kB14Fast;
    const CoefTable& table = b15 ? kB15Table : kB14Table;
    const PairCodeTable& codes = b15 ? kB15PairCodes : kB14PairCodes;
    const int q = c_.quantizer_scale;
    BitReader r = r_;
    BitWriter w = w_;
    for (int b = 0; b < 6; ++b) {
        refill(r);
        if (b < 4) {
            copy_dc<true>(r, w);
        } else {
            copy_dc<false>(r, w);
        }
        requantize_intra_ac<Mpeg1>(r, w, fast, table, codes, intra_weight_, q);
        refill(r);
    }
    r_ = r;
    w_ = w;
}

void SliceRewriter::intra_macroblock() {
    if (c_.concealment_motion_vectors) pass_concealment_vectors(r_, w_, c_.f_motion, !frame_);
    if (c_.mpeg1 && c_.picture_coding_type == kD) {
        // D-picture blocks are a DC coefficient alone: copied unchanged.
        for (int b = 0; b < 6; ++b) {
            refill(r_);
            if (b < 4) {
                copy_dc<true>(r_, w_);
            } else {
                copy_dc<false>(r_, w_);
            }
        }
    } else if (c_.mpeg1) {
        intra_blocks<true>();
    } else {
        intra_blocks<false>();
    }
    if (c_.picture_coding_type == kD) {
        refill(r_);
        take(r_, w_, 1);  // end_of_macroblock
    }
}

template <bool Mpeg1>
void SliceRewriter::coded_blocks(uint32_t pattern) {
    const int q = c_.quantizer_scale;
    BitReader r = r_;
    BitWriter w = w_;
    for (uint32_t bit = 0x20; bit != 0; bit >>= 1) {
        if (pattern & bit) requantize_non_intra<Mpeg1>(r, w, non_intra_weight_, q);
    }
    r_ = r;
    w_ = w;
}

void SliceRewriter::non_intra_macroblock(const Macroblock& mb) {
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
        if (mb.flags & kMbForward || forward_only) pass_motion_vectors(r_, w_, c_.f_motion, kind);
        if (mb.flags & kMbBackward && !forward_only) pass_motion_vectors(r_, w_, c_.b_motion, kind);
    }
    if (mb.flags & kMbPattern) {
        refill(r_);
        const auto pattern = static_cast<uint32_t>(take_code(r_, w_, kCbpTable[peek(r_, 9)]));
        if (c_.mpeg1) {
            coded_blocks<true>(pattern);
        } else {
            coded_blocks<false>(pattern);
        }
    }
}

void SliceRewriter::run(int slice_code) {
    c_.v_offset = (slice_code - 1) * 16;
    set_quantiser(take(r_, w_, 5));
    while (peek(r_, 1)) {  // intra_slice_flag and its byte, then extra_information_slice
        take(r_, w_, 9);
        refill(r_);
    }
    take(r_, w_, 1);  // extra_bit_slice
    refill(r_);
    int increment = address_increment();
    if (increment == kEndOfSlice) return;
    mb_x_ = increment * 16;
    for (;;) {
        refill(r_);
        const Macroblock mb = macroblock_modes();
        if (mb.flags & kMbQuant) set_quantiser(take(r_, w_, 5));
        if (mb.flags & kMbIntra) {
            intra_macroblock();
        } else {
            // Dual prime reads forward vectors only, even with a backward flag.
            non_intra_macroblock(mb);
        }
        if (!advance()) return;
        refill(r_);
        increment = address_increment();
        if (increment == kEndOfSlice) return;
        for (int skipped = 0; skipped < increment; ++skipped) {
            if (!advance()) return;
        }
    }
}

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
    start_reader(c.reader, chunk, len);
    SliceRewriter(c).run(slice_code);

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
