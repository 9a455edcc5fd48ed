// The slice rewriter: rewrites one slice chunk while reading it, as a
// function of the picture's parameters, a scratch area and the chunk, with
// the blocks thinned by a reduction policy.
//
// Everything above the blocks (the slice header, address increments,
// macroblock modes, motion vectors, coded block patterns) goes out
// unchanged. The macroblock layer therefore only reads it, to find where
// each element ends, and appends the chunk's bits read since the last block
// in one run just before the next block loop; what follows the last block
// goes out with the chunk's tail.
//
// A reduction policy P is made once per slice, as P(const PictureParams&),
// and provides the block loops of a macroblock under quantiser scale q:
//   template <bool Mpeg1, bool B15> void intra_blocks(BitReader&, BitWriter&, int q);
//     the six blocks of an intra macroblock, DC codes included (B15:
//     intra_vlc_format 1);
//   template <bool Mpeg1> void coded_blocks(BitReader&, BitWriter&, int q, uint32_t pattern);
//     the blocks of a non-intra macroblock that coded_block_pattern names.
// Each reads its blocks' codes from the reader and writes the blocks again.
// FixedRules (slice/fixed_rules.h) is the policy of the fixed rules.
#ifndef QUORVEX_SLICE_SLICE_REWRITER_H
#define QUORVEX_SLICE_SLICE_REWRITER_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bits/bit_reader.h"
#include "bits/bit_writer.h"
#include "block/block_coding.h"
#include "slice/motion_vectors.h"
#include "slice/picture_params.h"
#include "slice/slice_layer.h"
#include "syntax/mb_tables.h"
#include "syntax/start_codes.h"

namespace quorvex {

// Internal linkage, in each file that instantiates the rewriter: g++ splits
// the hot and the cold paths of a function into separate sections only
// when no other file may share the function.
namespace {

namespace slice_detail {

enum MotionType : uint8_t { kNoMotion = 0, kFieldMotion = 1, kFrameMotion = 2, kDualPrime = 3 };
static_assert(kImpliedFrameMotion == kFrameMotion);

constexpr int kEndOfSlice = -1;

// The window's valid bits before an address increment: the increment (11
// bits, or a refill after each escape or stuffing), the modes (9), a
// quantiser scale code (5) and a coded_block_pattern (9) are read without
// a refill.
constexpr uint32_t kHeaderMaxBits = 11 + 9 + 5 + kCbpMaxBits;

struct Macroblock {
    uint8_t flags = 0;
    uint8_t motion_type = kNoMotion;
};

// The chunk's bits from bit position pos on, left-aligned; the first 57 are
// valid. Past the chunk's end they are zeros, as the reader delivers them:
// the 8 bytes behind the chunk are zero, and no load starts beyond them.
[[gnu::always_inline]] inline uint64_t chunk_bits(const uint8_t* chunk, std::size_t len, uint64_t pos) {
    const std::size_t byte = static_cast<std::size_t>(pos >> 3);
    const uint64_t v = byte <= len ? load_be64(chunk + byte) : 0;
    return v << (pos & 7);
}

// Appends the chunk's bits from position `from` up to `to`, up to 56 bits
// per load.
[[gnu::always_inline]] inline void copy_bits(BitWriter& w, const uint8_t* chunk, std::size_t len, uint64_t from,
                                             uint64_t to) {
    for (;;) {
        const uint64_t n = to - from;
        const uint64_t v = chunk_bits(chunk, len, from);
        if (n <= 32) {
            put_bits(w, static_cast<uint32_t>((v >> 32) >> (32 - n)), static_cast<uint32_t>(n));
            return;
        }
        put_bits(w, static_cast<uint32_t>(v >> 32), 32);
        const uint64_t rest = std::min<uint64_t>(n - 32, 24);
        put_bits(w, static_cast<uint32_t>((v << 32) >> (64 - rest)), static_cast<uint32_t>(rest));
        from += 32 + rest;
        if (from == to) return;
    }
}

// macroblock_address_increment - 1, counting 33 per escape, or kEndOfSlice
// when the window holds no code (consumes nothing then).
[[gnu::always_inline]] inline int address_increment(BitReader& r) {
    if (peek(r, 1) != 0) {  // 1: the next macroblock, by far the most common
        drop(r, 1);
        return 0;
    }
    int escape = 0;
    for (;;) {
        const vlc::Entry& e = kMbaTable[peek(r, 11)];
        if (e.value >= 0) {
            drop(r, e.len);
            return escape + e.value;
        }
        if (e.value == kMbaNoCode) return kEndOfSlice;
        if (e.value == kMbaEscape) escape += 33;
        drop(r, 11);
        refill(r);
    }
}

// Reads the slice header up to the first address increment: sets the
// quantiser_scale_code, passes the extra information.
[[gnu::always_inline]] inline uint32_t read_slice_header(BitReader& r) {
    const uint32_t code = peek(r, 5);
    drop(r, 5);
    while (peek(r, 1)) {  // intra_slice_flag and its byte, then extra_information_slice
        drop(r, 9);
        refill(r);
    }
    drop(r, 1);  // extra_bit_slice
    refill(r);
    return code;
}

// The macroblock functions take the reader as a parameter: run() is given a
// local copy, which, with the macroblock functions inlined into it, stays in
// registers for the whole slice. Through a reference into the context it
// would live in memory, since the writer's byte stores could alias it.
#define QUORVEX_INLINE [[gnu::always_inline]] inline

template <class Policy>
class SliceRewriter {
public:
    SliceRewriter(const PictureParams& p, const uint8_t* chunk, std::size_t len)
        : p_(p), frame_(p.picture_structure == kStructureFrame), chunk_(chunk), len_(len), policy_(p) {
        block_reader_.data = chunk;
        block_reader_.len = len;
    }

    // Returns the bit position up to which the chunk is in the writer.
    uint64_t run(int slice_code, BitReader& r, BitWriter& w);

    int32_t quantizer_scale() const { return quantizer_scale_; }
    int32_t v_offset() const { return v_offset_; }
    // Blocks keep their macroblock's quantiser: what is read is what is written.
    SliceQuantisers quantisers() const { return {q_sum_, q_count_, q_sum_, q_count_}; }

private:
    // Per-slice values the macroblock loop keeps at hand.
    struct SliceConstants {
        const ModesEntry* modes;  // P and B pictures: the macroblock modes of the picture's layout
        bool dct_type;            // frame picture without frame_pred_frame_dct
        bool mpeg1;
        bool concealment;  // concealment_motion_vectors
        bool intra_vlc;    // intra_vlc_format
        int width;
        VectorSizes forward;
        VectorSizes backward;
    };

    void set_quantiser(uint32_t code) {
        quantizer_scale_ = p_.q_scale_type ? kNonLinearQuantiserScale[code] : static_cast<int32_t>(2 * code);
    }

    // Advances past one macroblock; false when the slice ends at a row end.
    QUORVEX_INLINE bool advance(int& x, const SliceConstants& k) {
        x += 16;
        if (x != k.width) return true;
        if (!k.mpeg1) return false;
        v_offset_ += 16;
        if (v_offset_ >= p_.coded_height) return false;
        x = 0;
        return true;
    }

    // Advances past `count` skipped macroblocks, as many advance() calls.
    QUORVEX_INLINE bool skip(int& x, int count, const SliceConstants& k) {
        if (k.mpeg1) {
            for (int skipped = 0; skipped < count; ++skipped) {
                if (!advance(x, k)) return false;
            }
            return true;
        }
        if (count == 0) return true;
        // An MPEG-2 slice ends when a skipped macroblock lands on the row end.
        const int64_t left = int64_t{k.width} - x;
        if (left > 0 && left % 16 == 0 && left <= int64_t{16} * count) return false;
        x += 16 * count;
        return true;
    }

    template <int Type>
    QUORVEX_INLINE Macroblock macroblock_modes(BitReader& r, const SliceConstants& k);
    template <int Type>
    [[gnu::noinline]] void macroblocks(BitReader& reader, BitWriter& w, int x, const SliceConstants& constants);
    template <int Type>
    QUORVEX_INLINE void macroblock_loop(BitReader& r, BitWriter& w, int x, const SliceConstants& k);
    template <int Type>
    QUORVEX_INLINE void intra_macroblock(BitReader& r, BitWriter& w, const SliceConstants& k);
    QUORVEX_INLINE void non_intra_macroblock(BitReader& r, BitWriter& w, const Macroblock& mb,
                                             const SliceConstants& k);

    // Appends the bits read since the last block loop.
    QUORVEX_INLINE void catch_up(const BitReader& r, BitWriter& w) {
        const uint64_t now = bits_consumed(r);
        copy_bits(w, chunk_, len_, copied_, now);
        copied_ = now;
    }

    // Runs a block loop on block_reader_, which takes over the state of the
    // register-resident reader for the call and gives it back after it, and
    // copies first the bits read since the last one.
    template <typename F>
    QUORVEX_INLINE void blocks(BitReader& r, BitWriter& w, F f) {
        catch_up(r, w);
        block_reader_.off = r.off;
        block_reader_.window = r.window;
        block_reader_.avail = r.avail;
        f(block_reader_);
        r.off = block_reader_.off;
        r.window = block_reader_.window;
        r.avail = block_reader_.avail;
        copied_ = bits_consumed(r);
    }

    // The block loops are functions of their own, with registers to
    // themselves: inlined into the macroblock layer, their state would not
    // fit in registers together with its.
    template <bool Mpeg1, bool B15>
    [[gnu::noinline]] void intra_blocks(BitReader& r, BitWriter& w) {
        policy_.template intra_blocks<Mpeg1, B15>(r, w, quantizer_scale_);
    }
    template <bool Mpeg1>
    [[gnu::noinline]] void coded_blocks(BitReader& r, BitWriter& w, uint32_t pattern) {
        policy_.template coded_blocks<Mpeg1>(r, w, quantizer_scale_, pattern);
    }

    const PictureParams& p_;
    const bool frame_;
    const uint8_t* const chunk_;
    const std::size_t len_;
    uint64_t copied_ = 0;  // bits of the chunk in the writer
    int32_t quantizer_scale_ = 0;
    int32_t v_offset_ = 0;  // vertical position of the macroblock row, in samples
    uint64_t q_sum_ = 0;    // quantiser_scale summed over the macroblocks with blocks
    uint32_t q_count_ = 0;
    BitReader block_reader_;
    Policy policy_;
};

template <class Policy>
template <int Type>
Macroblock SliceRewriter<Policy>::macroblock_modes(BitReader& r, const SliceConstants& k) {
    Macroblock mb;
    if constexpr (Type == kCodingI) {
        const vlc::Entry& e = kMbTypeITable[peek(r, 2)];
        mb.flags = static_cast<uint8_t>(e.value);
        drop(r, e.len + (k.dct_type ? 1u : 0u));  // dct_type
    } else if constexpr (Type == kCodingP || Type == kCodingB) {
        const ModesEntry& e = k.modes[peek(r, kModesBits)];
        mb.flags = e.flags;
        mb.motion_type = e.motion_type;
        drop(r, e.len);
    } else {
        if (p_.picture_coding_type == kCodingD) {
            drop(r, 1);
            mb.flags = kMbIntra;
        }
        // Other types have no macroblock_type: each macroblock is its
        // address increment alone.
    }
    return mb;
}

template <class Policy>
template <int Type>
void SliceRewriter<Policy>::intra_macroblock(BitReader& r, BitWriter& w, const SliceConstants& k) {
    const bool d_picture = Type == 0 && p_.picture_coding_type == kCodingD;
    if (k.concealment) skip_concealment_vectors(r, k.forward, !frame_);
    if (k.mpeg1 && d_picture) {
        // D-picture blocks are a DC coefficient alone: copied unchanged.
        for (int b = 0; b < 6; ++b) {
            refill(r);
            drop(r, dc_bits(r, b < 4));
        }
    } else if (k.mpeg1) {
        blocks(r, w, [&](BitReader& rc) { intra_blocks<true, false>(rc, w); });
    } else if (k.intra_vlc) {
        blocks(r, w, [&](BitReader& rc) { intra_blocks<false, true>(rc, w); });
    } else {
        blocks(r, w, [&](BitReader& rc) { intra_blocks<false, false>(rc, w); });
    }
    if (d_picture) {
        refill(r);
        drop(r, 1);  // end_of_macroblock
    }
}

template <class Policy>
void SliceRewriter<Policy>::non_intra_macroblock(BitReader& r, BitWriter& w, const Macroblock& mb,
                                         const SliceConstants& k) {
    PredictionKind kind{};
    bool has_vectors = true;
    bool forward_only = false;
    if (k.mpeg1) {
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
        // Dual prime reads forward vectors only, even with a backward flag.
        if (mb.flags & kMbForward || forward_only) skip_motion_vectors(r, k.forward, kind);
        if (mb.flags & kMbBackward && !forward_only) skip_motion_vectors(r, k.backward, kind);
    }
    if (mb.flags & kMbPattern) {
        // The window still holds the pattern's bits: see kHeaderMaxBits and
        // VectorSizes::need.
        const vlc::Entry& e = kCbpTable[peek(r, 9)];
        drop(r, e.len);
        const auto pattern = static_cast<uint32_t>(e.value);
        if (k.mpeg1) {
            blocks(r, w, [&](BitReader& rc) { coded_blocks<true>(rc, w, pattern); });
        } else {
            blocks(r, w, [&](BitReader& rc) { coded_blocks<false>(rc, w, pattern); });
        }
    }
}

// The macroblocks of a slice of one picture coding type (0: any other),
// from the first, which starts at x after its address increment.
template <class Policy>
template <int Type>
void SliceRewriter<Policy>::macroblock_loop(BitReader& r, BitWriter& w, int x, const SliceConstants& k) {
    for (;;) {
        // The window held kHeaderMaxBits before the address increment.
        const Macroblock mb = macroblock_modes<Type>(r, k);
        if (mb.flags & kMbQuant) {
            set_quantiser(peek(r, 5));
            drop(r, 5);
        }
        if (mb.flags & (kMbIntra | kMbPattern)) {
            q_sum_ += static_cast<uint32_t>(quantizer_scale_);
            ++q_count_;
        }
        if (mb.flags & kMbIntra) {
            intra_macroblock<Type>(r, w, k);
        } else {
            non_intra_macroblock(r, w, mb, k);
        }
        if (!advance(x, k)) return;
        ensure_bits(r, kHeaderMaxBits);
        const int increment = address_increment(r);
        if (increment == kEndOfSlice) return;
        if (!skip(x, increment, k)) return;
    }
}

// Local copies of the reader and the constants stay in registers; through
// references they would be reloaded after every store of the writer.
template <class Policy>
template <int Type>
void SliceRewriter<Policy>::macroblocks(BitReader& reader, BitWriter& w, int x, const SliceConstants& constants) {
    BitReader r;
    copy_state(r, reader);
    const SliceConstants k = constants;
    macroblock_loop<Type>(r, w, x, k);
    copy_state(reader, r);
}

template <class Policy>
uint64_t SliceRewriter<Policy>::run(int slice_code, BitReader& r, BitWriter& w) {
    v_offset_ = (slice_code - 1) * 16;
    set_quantiser(read_slice_header(r));
    const int increment = address_increment(r);
    if (increment == kEndOfSlice) return copied_;
    const ModesLayout layout = !frame_                       ? ModesLayout::kField
                               : p_.frame_pred_frame_dct != 0 ? ModesLayout::kFramePredFrameDct
                                                              : ModesLayout::kFrame;
    const SliceConstants k{
        .modes = kModesTables[p_.picture_coding_type == kCodingB ? 1 : 0][static_cast<std::size_t>(layout)].data(),
        .dct_type = frame_ && p_.frame_pred_frame_dct == 0,
        .mpeg1 = p_.mpeg1 != 0,
        .concealment = p_.concealment_motion_vectors != 0,
        .intra_vlc = p_.intra_vlc_format != 0,
        .width = p_.coded_width,
        .forward = VectorSizes::of(p_.f_motion),
        .backward = VectorSizes::of(p_.b_motion),
    };
    const int x = increment * 16;
    switch (p_.picture_coding_type) {
        case kCodingI:
            macroblocks<kCodingI>(r, w, x, k);
            break;
        case kCodingP:
            macroblocks<kCodingP>(r, w, x, k);
            break;
        case kCodingB:
            macroblocks<kCodingB>(r, w, x, k);
            break;
        default:
            macroblocks<0>(r, w, x, k);
            break;
    }
    return copied_;
}

#undef QUORVEX_INLINE

// Appends the chunk's bits from bit position `from` to its end.
inline void copy_tail(BitWriter& w, const uint8_t* chunk, std::size_t len, uint64_t from) {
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

inline bool ends_with_prefix(const uint8_t* chunk, std::size_t len) {
    return len >= 3 && chunk[len - 3] == 0 && chunk[len - 2] == 0 && chunk[len - 1] == 1;
}

// True when bytes 00 00 01 start in data at an offset below `starts`. A
// damaged slice may hold long runs of zero bits off the byte grid; once
// rewriting shifts them onto it they would read as a start code that the
// input did not have.
// The search looks for the 01 byte, far rarer in coded data than zero bytes.
inline bool has_prefix(const uint8_t* data, std::size_t n, std::size_t starts) {
    if (n < 3) return false;
    const uint8_t* const end = data + std::min(starts, n - 2) + 2;  // past the last 01 byte to test
    for (const uint8_t* p = data + 2; p < end; ++p) {
        p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<std::size_t>(end - p)));
        if (p == nullptr) return false;
        if (p[-1] == 0 && p[-2] == 0) return true;
    }
    return false;
}

// Completes a slice rewritten into w: refused when the parse, which read
// `consumed` bits, went into the chunk's closing start-code prefix or past
// its end; else the chunk's bits from `tail_from` on are appended, the last
// byte completed, and the output checked to hold no start code but the one
// that ends it.
inline bool finish_slice(BitWriter& w, const uint8_t* chunk, std::size_t len, uint64_t consumed,
                         uint64_t tail_from) {
    const bool terminated = ends_with_prefix(chunk, len);
    const uint64_t limit = (uint64_t{len} - (terminated ? 3 : 0)) * 8;
    if (consumed > limit) return false;
    copy_tail(w, chunk, len, tail_from);
    flush_writer(w);
    const std::size_t out = w.bytes;
    return !w.overflow && !has_prefix(w.buf, out, terminated ? out - 3 : out);
}

}  // namespace slice_detail

// Rewrites the slice chunk (the bytes after its value byte, slice_code
// 1..175) into scratch.writer under policy P, as rewrite_slice does with the
// fixed rules.
template <class Policy>
bool rewrite_slice_with(const PictureParams& picture, SliceScratch& scratch, int slice_code, uint8_t* chunk,
                        std::size_t len) {
    using namespace slice_detail;
    BitWriter& w = scratch.writer;
    if (!reset_writer(w)) return false;
    std::memset(chunk + len, 0, 8);  // zero bits past the chunk for the reader
    // The macroblock layer works on a local copy of the reader (see
    // SliceRewriter).
    BitReader reader;
    start_reader(reader, chunk, len);
    SliceRewriter<Policy> rewriter(picture, chunk, len);
    const uint64_t copied = rewriter.run(slice_code, reader, w);
    const uint64_t consumed = bits_consumed(reader);
    scratch.consumed = consumed;
    scratch.quantizer_scale = rewriter.quantizer_scale();
    scratch.v_offset = rewriter.v_offset();
    scratch.quantisers = rewriter.quantisers();
    // The bits read after the last block loop are part of the tail.
    return finish_slice(w, chunk, len, consumed, copied);
}

}  // namespace

}  // namespace quorvex

#endif  // QUORVEX_SLICE_SLICE_REWRITER_H
