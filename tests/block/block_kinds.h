// Test helpers: the five kinds of coefficient block and, for each, the
// two-pass reference: the whole block read into an array under the thinning
// rules (later levels replacing earlier ones), then written.
#ifndef QUORVEX_TESTS_BLOCK_BLOCK_KINDS_H
#define QUORVEX_TESTS_BLOCK_BLOCK_KINDS_H

#include <cstdint>

#include "block/block_coding.h"
#include "block/block_context.h"

namespace quorvex::test {

enum class Kind { kIntraB14, kIntraB15, kNonIntra, kMpeg1Intra, kMpeg1NonIntra };

inline bool is_intra(Kind k) { return k == Kind::kIntraB14 || k == Kind::kIntraB15 || k == Kind::kMpeg1Intra; }
inline bool is_mpeg1(Kind k) { return k == Kind::kMpeg1Intra || k == Kind::kMpeg1NonIntra; }

// Reads one block of `kind` from r and writes its thinned form to w, under
// c's scan, matrices and quantiser scale.
inline void two_pass_block(Kind kind, BitReader& r, BitWriter& w, const BlockContext& c) {
    int16_t block[64] = {};
    switch (kind) {
        case Kind::kIntraB14:
            read_intra_ac<false>(r, kB14Table, 2, c, block);
            write_intra_ac<false>(w, kB14PairCodes, c.scan, block);
            break;
        case Kind::kIntraB15:
            read_intra_ac<false>(r, kB15Table, 4, c, block);
            write_intra_ac<false>(w, kB15PairCodes, c.scan, block);
            break;
        case Kind::kMpeg1Intra:
            read_intra_ac<true>(r, kB14Table, 2, c, block);
            write_intra_ac<true>(w, kB14PairCodes, c.scan, block);
            break;
        case Kind::kNonIntra:
            read_non_intra<false>(r, c, block);
            write_non_intra<false>(w, c.scan, block);
            break;
        case Kind::kMpeg1NonIntra:
            read_non_intra<true>(r, c, block);
            write_non_intra<true>(w, c.scan, block);
            break;
    }
}

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_BLOCK_BLOCK_KINDS_H
