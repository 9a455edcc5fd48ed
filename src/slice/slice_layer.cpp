// Slice and macroblock layer.
//
// Everything above the blocks (the slice header, address increments,
// macroblock modes, motion vectors, coded block patterns) goes out
// unchanged. The macroblock layer therefore only reads it, to find where
// each element ends, and appends the chunk's bits read since the last block
// in one run just before the next block loop; what follows the last block
// goes out with the chunk's tail.
#include "slice/slice_layer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "block/block_coding.h"
#include "framing/bit_writer.h"
#include "slice/bit_reader.h"
#include "slice/mb_tables.h"
#include "slice/motion_vectors.h"

namespace quorvex {

namespace {

enum CodingType : int32_t { kI = 1, kP = 2, kB = 3, kD = 4 };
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

// A quantiser matrix in the order of `scan`, unrolled: a load of the index,
// a load and a store per entry.
void in_scan_order(const uint8_t* matrix, const uint8_t* scan, uint8_t* out) {
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) out[i] = matrix[scan[i]];
}

// The macroblock functions take the reader as a parameter: run() is given a
// local copy, which, with the macroblock functions inlined into it, stays in
// registers for the whole slice. Through a reference into the context it
// would live in memory, since the writer's byte stores could alias it.
#define QUORVEX_INLINE [[gnu::always_inline]] inline

class SliceRewriter {
public:
    SliceRewriter(TranscodeContext& c, const uint8_t* chunk, std::size_t len)
        : c_(c), frame_(c.picture_structure == 3), chunk_(chunk), len_(len) {
        block_reader_.data = chunk;
        block_reader_.len = len;
    }

    // Returns the bit position up to which the chunk is in the writer.
    uint64_t run(int slice_code, BitReader& r, BitWriter& w);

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

    // macroblock_address_increment - 1, counting 33 per escape, or
    // kEndOfSlice when the window holds no code (consumes nothing then).
    QUORVEX_INLINE static int address_increment(BitReader& r) {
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

    void set_quantiser(uint32_t code) {
        c_.quantizer_scale = c_.q_scale_type ? kNonLinearQuantiserScale[code] : static_cast<int32_t>(2 * code);
    }

    // Advances past one macroblock; false when the slice ends at a row end.
    QUORVEX_INLINE bool advance(int& x, const SliceConstants& k) {
        x += 16;
        if (x != k.width) return true;
        if (!k.mpeg1) return false;
        c_.v_offset += 16;
        if (c_.v_offset >= c_.coded_height) return false;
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
    // B15: intra_vlc_format 1, Table B-15; a parameter of the template so
    // that the code tables are constants rather than pointers in registers.
    template <bool Mpeg1, bool B15>
    [[gnu::noinline]] void intra_blocks(BitReader& r, BitWriter& w);
    template <bool Mpeg1>
    [[gnu::noinline]] void coded_blocks(BitReader& r, BitWriter& w, uint32_t pattern);

    // One matrix in scan order and its keep thresholds under the scale they
    // were made for (-1: none yet).
    struct Thresholds {
        int q = -1;
        uint8_t weight[64];
        uint8_t keep_from[64];
    };
    using MakeThresholds = void (*)(const uint8_t* weight, int q, uint8_t* keep_from);

    // Remakes t when a macroblock changed the scale: on first use in full,
    // with the matrix put in scan order, later only the positions a scale
    // decides. True when it remade them.
    bool refresh(Thresholds& t, const uint8_t* matrix, MakeThresholds full, MakeThresholds scale_positions) {
        const int q = c_.quantizer_scale;
        if (t.q == q) return false;
        if (t.q < 0) {
            in_scan_order(matrix, c_.scan, t.weight);
            full(t.weight, q, t.keep_from);
        } else {
            scale_positions(t.weight, q, t.keep_from);
        }
        t.q = q;
        return true;
    }
    const uint8_t* intra_thresholds() {
        if (refresh(intra_, c_.intra_quantiser_matrix, intra_keep_thresholds, intra_scale_thresholds)) {
            intra_least_thresholds(intra_.keep_from, intra_least_from_);
        }
        return intra_.keep_from;
    }
    const uint8_t* non_intra_thresholds() {
        refresh(non_intra_, c_.non_intra_quantiser_matrix, non_intra_keep_thresholds, non_intra_scale_thresholds);
        return non_intra_.keep_from;
    }

    TranscodeContext& c_;
    const bool frame_;
    const uint8_t* const chunk_;
    const std::size_t len_;
    uint64_t copied_ = 0;  // bits of the chunk in the writer
    BitReader block_reader_;
    Thresholds intra_;
    Thresholds non_intra_;
    uint8_t intra_least_from_[kLeastFromSize];
};

template <int Type>
Macroblock SliceRewriter::macroblock_modes(BitReader& r, const SliceConstants& k) {
    Macroblock mb;
    if constexpr (Type == kI) {
        const vlc::Entry& e = kMbTypeITable[peek(r, 2)];
        mb.flags = static_cast<uint8_t>(e.value);
        drop(r, e.len + (k.dct_type ? 1u : 0u));  // dct_type
    } else if constexpr (Type == kP || Type == kB) {
        const ModesEntry& e = k.modes[peek(r, kModesBits)];
        mb.flags = e.flags;
        mb.motion_type = e.motion_type;
        drop(r, e.len);
    } else {
        if (c_.picture_coding_type == kD) {
            drop(r, 1);
            mb.flags = kMbIntra;
        }
        // Other types have no macroblock_type: each macroblock is its
        // address increment alone.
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
    // The six blocks, with the loop over table codes in the form the scale's
    // thresholds favour (see intra_skips_runs).
    auto six_blocks = [&](auto skip_runs) {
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
            requantize_intra_ac<Mpeg1, decltype(skip_runs)::value>(r, w, fast, table, codes, intra_.weight, q,
                                                                  keep_from, intra_least_from_);
            refill(r);
        }
        copy_state(reader, r);
        copy_state(writer, w);
    };
    if (intra_skips_runs(intra_least_from_)) {
        six_blocks(std::true_type{});
    } else {
        six_blocks(std::false_type{});
    }
}

template <int Type>
void SliceRewriter::intra_macroblock(BitReader& r, BitWriter& w, const SliceConstants& k) {
    const bool d_picture = Type == 0 && c_.picture_coding_type == kD;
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
    for (int n = std::popcount(pattern); n > 0; --n) requantize_non_intra<Mpeg1>(r, w, non_intra_.weight, q, keep_from);
    copy_state(reader, r);
    copy_state(writer, w);
}

void SliceRewriter::non_intra_macroblock(BitReader& r, BitWriter& w, const Macroblock& mb,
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
template <int Type>
void SliceRewriter::macroblock_loop(BitReader& r, BitWriter& w, int x, const SliceConstants& k) {
    for (;;) {
        // The window held kHeaderMaxBits before the address increment.
        const Macroblock mb = macroblock_modes<Type>(r, k);
        if (mb.flags & kMbQuant) {
            set_quantiser(peek(r, 5));
            drop(r, 5);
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
template <int Type>
void SliceRewriter::macroblocks(BitReader& reader, BitWriter& w, int x, const SliceConstants& constants) {
    BitReader r;
    copy_state(r, reader);
    const SliceConstants k = constants;
    macroblock_loop<Type>(r, w, x, k);
    copy_state(reader, r);
}

uint64_t SliceRewriter::run(int slice_code, BitReader& r, BitWriter& w) {
    c_.v_offset = (slice_code - 1) * 16;
    set_quantiser(peek(r, 5));
    drop(r, 5);
    while (peek(r, 1)) {  // intra_slice_flag and its byte, then extra_information_slice
        drop(r, 9);
        refill(r);
    }
    drop(r, 1);  // extra_bit_slice
    refill(r);
    const int increment = address_increment(r);
    if (increment == kEndOfSlice) return copied_;
    const ModesLayout layout = !frame_                       ? ModesLayout::kField
                               : c_.frame_pred_frame_dct != 0 ? ModesLayout::kFramePredFrameDct
                                                              : ModesLayout::kFrame;
    const SliceConstants k{
        .modes = kModesTables[c_.picture_coding_type == kB ? 1 : 0][static_cast<std::size_t>(layout)].data(),
        .dct_type = frame_ && c_.frame_pred_frame_dct == 0,
        .mpeg1 = c_.mpeg1 != 0,
        .concealment = c_.concealment_motion_vectors != 0,
        .intra_vlc = c_.intra_vlc_format != 0,
        .width = c_.coded_width,
        .forward = VectorSizes::of(c_.f_motion),
        .backward = VectorSizes::of(c_.b_motion),
    };
    const int x = increment * 16;
    switch (c_.picture_coding_type) {
        case kI:
            macroblocks<kI>(r, w, x, k);
            break;
        case kP:
            macroblocks<kP>(r, w, x, k);
            break;
        case kB:
            macroblocks<kB>(r, w, x, k);
            break;
        default:
            macroblocks<0>(r, w, x, k);
            break;
    }
    return copied_;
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
// The search looks for the 01 byte, far rarer in coded data than zero bytes.
bool has_prefix(const uint8_t* data, std::size_t n, std::size_t starts) {
    if (n < 3) return false;
    const uint8_t* const end = data + std::min(starts, n - 2) + 2;  // past the last 01 byte to test
    for (const uint8_t* p = data + 2; p < end; ++p) {
        p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<std::size_t>(end - p)));
        if (p == nullptr) return false;
        if (p[-1] == 0 && p[-2] == 0) return true;
    }
    return false;
}

}  // namespace

bool rewrite_slice(TranscodeContext& c, int slice_code, uint8_t* chunk, std::size_t len) {
    if (!reset_writer(c.writer)) return false;
    c.copy_suppressed = 0;
    std::memset(chunk + len, 0, 8);  // zero bits past the chunk for the reader
    // The macroblock layer works on a local copy of the reader (see
    // SliceRewriter); the context holds its final state.
    BitReader reader;
    start_reader(reader, chunk, len);
    const uint64_t copied = SliceRewriter(c, chunk, len).run(slice_code, reader, c.writer);
    copy_state(c.reader, reader);

    const uint64_t consumed = bits_consumed(c.reader);
    const bool terminated = ends_with_prefix(chunk, len);
    const uint64_t limit = (uint64_t{len} - (terminated ? 3 : 0)) * 8;
    if (consumed > limit) return false;
    // The bits read after the last block loop are part of the tail.
    copy_tail(c.writer, chunk, len, copied);
    flush_writer(c.writer);
    // The only start code a rewritten slice may hold is the one that ends it.
    const std::size_t out = c.writer.bytes;
    return !c.writer.overflow && !has_prefix(c.writer.buf, out, terminated ? out - 3 : out);
}

}  // namespace quorvex
