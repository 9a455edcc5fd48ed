// Block requantizers: read one block's coefficient codes (without copying
// them), thin the coefficients by the rules of block/thinning.h and write
// the block again with the standard codes; the two-pass reference path for
// damaged blocks. Kept levels are written unchanged.
#ifndef QUORVEX_BLOCK_BLOCK_CODING_H
#define QUORVEX_BLOCK_BLOCK_CODING_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bits/bit_reader.h"
#include "bits/bit_writer.h"
#include "block/thinning.h"
#include "syntax/coef_tables.h"

namespace quorvex {

// The bits of the dct_dc_size code and dct_dc_differential at the front of
// the window. Needs 21 valid bits.
[[gnu::always_inline]] inline uint32_t dc_bits(const BitReader& r, bool luma) {
    const vlc::Entry& e = luma ? kDcSizeLumaTable[peek(r, 9)] : kDcSizeChromaTable[peek(r, 10)];
    return static_cast<uint32_t>(e.len + e.value);
}

// Copies one dct_dc_size code and its dct_dc_differential. A DC
// differential re-encoded by its own size gives back exactly the bits read,
// so the DC of an intra block passes through unchanged. Needs 21 valid bits.
template <bool Luma>
[[gnu::always_inline]] inline void copy_dc(BitReader& r, BitWriter& w) {
    take(r, w, dc_bits(r, Luma));
}

// Reads the level of an escape after its code and run have been dropped:
// 12 bits two's complement (MPEG-2), or the ISO/IEC 11172-2 form of 8 bits,
// or 16 bits after the byte 0x00 or 0x80 (MPEG-1).
template <bool Mpeg1>
[[gnu::always_inline]] inline int read_escape_level(BitReader& r) {
    if constexpr (Mpeg1) {
        const uint32_t first = peek(r, 8);
        if (first == 0x00 || first == 0x80) {
            const int level = static_cast<int>(peek(r, 16) & 0xFF);
            drop(r, 16);
            return first == 0x00 ? level : level - 256;
        }
        drop(r, 8);
        return static_cast<int>(static_cast<int8_t>(first));
    } else {
        const int level = static_cast<int>(peek(r, 12) ^ 0x800) - 0x800;
        drop(r, 12);
        return level;
    }
}

// Reads the AC codes of an intra block through its end-of-block code and
// stores the surviving levels in block[scan[i]], with weight indexed as
// block is; block[0] is left alone. The run of a code that overruns the
// block is read as an escape where the standard's escape code could begin,
// else it ends the block. Such an escape may land at or before an earlier
// position, whose level it then replaces.
template <bool Mpeg1>
inline void read_intra_levels(BitReader& r, const CoefTable& table, uint32_t end_of_block_len, const uint8_t* scan,
                              const uint8_t* weight, int q, int16_t* block) {
    int i = 0;
    refill(r);
    for (;;) {
        const CoefEntry e = coef_lookup(table, r.window);
        i += e.run_inc;
        if (i <= 63) [[likely]] {
            drop(r, e.len);
            const bool negative = peek(r, 1) != 0;
            drop(r, 1);
            const int j = scan[i];
            const int m = e.level;
            block[j] = static_cast<int16_t>(keep_intra(i, weight[j], m, q) ? (negative ? -m : m) : 0);
            refill(r);
            continue;
        }
        if (e.flags & kFlagEscapeRange) {
            i += static_cast<int>((r.window >> 52) & 63) - 64;
            if (i >= 64) break;
            drop(r, 12);
            refill(r);
            const int level = read_escape_level<Mpeg1>(r);
            if (i > 0) {  // position 0 holds the DC differential
                const int j = scan[i];
                block[j] = static_cast<int16_t>(keep_intra(i, weight[j], std::abs(level), q) ? level : 0);
            }
            refill(r);
            continue;
        }
        drop(r, (e.flags & kFlagTakes16) ? 16 : 0);
        break;
    }
    drop(r, end_of_block_len);
}

// Reads the codes of a non-intra block (Table B-14) through its end of block,
// storing as read_intra_levels does.
template <bool Mpeg1>
inline void read_non_intra_levels(BitReader& r, const uint8_t* scan, const uint8_t* weight, int q,
                                  int16_t* block) {
    const CoefTable* table = &kB14FirstTable;
    int i = -1;
    refill(r);
    for (;;) {
        const CoefEntry e = coef_lookup(*table, r.window);
        table = &kB14Table;
        i += e.run_inc;
        if (i <= 63) [[likely]] {
            drop(r, e.len);
            const bool negative = peek(r, 1) != 0;
            drop(r, 1);
            const int j = scan[i];
            const int m = e.level;
            block[j] = static_cast<int16_t>(keep_non_intra(i, weight[j], m, q) ? (negative ? -m : m) : 0);
            refill(r);
            continue;
        }
        if (e.flags & kFlagEscapeRange) {
            i += static_cast<int>((r.window >> 52) & 63) - 64;
            if (i >= 64) break;
            drop(r, 12);
            refill(r);
            const int level = read_escape_level<Mpeg1>(r);
            const int j = scan[i];
            block[j] = static_cast<int16_t>(keep_non_intra(i, weight[j], std::abs(level), q) ? level : 0);
            refill(r);
            continue;
        }
        drop(r, (e.flags & kFlagTakes16) ? 16 : 0);
        break;
    }
    drop(r, 2);
}

// Writes one (run, level) pair: its table code and sign, or the escape.
template <bool Mpeg1>
[[gnu::always_inline]] inline void put_run_level(BitWriter& w, const PairCodeTable& t, int run, int level) {
    const int m = level < 0 ? -level : level;
    if (run <= kMaxTableRun && m <= kMaxTableLevel) {
        const PairCode& pc = t.pairs[static_cast<std::size_t>(run)][static_cast<std::size_t>(m)];
        if (pc.len != 0) {
            put_bits(w, (uint32_t{pc.code} << 1) | (level < 0 ? 1u : 0u), pc.len + 1u);
            return;
        }
    }
    const uint32_t escape_and_run = 64u + static_cast<uint32_t>(run);  // 000001 then the 6-bit run
    if constexpr (Mpeg1) {
        if (m <= 127) {
            put_bits(w, (escape_and_run << 8) | (static_cast<uint32_t>(level) & 0xFF), 20);
        } else if (level > 0) {
            put_bits(w, (escape_and_run << 16) | static_cast<uint32_t>(level), 28);
        } else {
            put_bits(w, (escape_and_run << 16) | 0x8000u | static_cast<uint32_t>(level + 256), 28);
        }
    } else {
        put_bits(w, (escape_and_run << 12) | (static_cast<uint32_t>(level) & 0xFFF), 24);
    }
}

// Writes the AC levels of an intra block (scan positions 1..25) and the end
// of block; the DC has already been copied.
template <bool Mpeg1>
inline void write_intra_ac(BitWriter& w, const PairCodeTable& t, const uint8_t* scan, const int16_t* block) {
    int run = 0;
    for (int i = 1; i <= kIntraLastKept; ++i) {
        const int v = block[scan[i]];
        if (v == 0) {
            ++run;
            continue;
        }
        put_run_level<Mpeg1>(w, t, run, v);
        run = 0;
    }
    put_bits(w, t.end_of_block.code, t.end_of_block.len);
}

// Writes a non-intra block with Table B-14. A first coefficient of +-1 at
// position 0 takes the short first code 1s. A block left without any
// coefficient is written as +1 at position 0, so that a block the coded
// block pattern declares coded always carries one.
template <bool Mpeg1>
inline void write_non_intra(BitWriter& w, const uint8_t* scan, const int16_t* block) {
    int run = 0;
    bool first = true;
    for (int i = 0; i <= kNonIntraLastKept; ++i) {
        const int v = block[scan[i]];
        if (v == 0) {
            ++run;
            continue;
        }
        if (first && run == 0 && (v == 1 || v == -1)) {
            put_bits(w, v < 0 ? 0b11 : 0b10, 2);
        } else {
            put_run_level<Mpeg1>(w, kB14PairCodes, run, v);
        }
        first = false;
        run = 0;
    }
    if (first) put_bits(w, 0b10, 2);  // empty block: +1 at position 0
    put_bits(w, 0b10, 2);             // end of block
}

// ---------------------------------------------------------------------------
// One-pass requantizers: each reads a block and writes its surviving
// coefficients in the same pass, giving exactly the bits of the matching
// read_* and write_* pair above. Coded positions only increase (every run
// adds at least 1), so a kept coefficient can be written as soon as it is
// read; no block array is needed. `weight` is the quantiser matrix in scan
// order.
//
// The one exception is a damaged block in which a code whose run overruns
// the block, read as an escape, lands at or before the last coefficient
// written. Such a block is requantized again from its start by the two-pass
// functions, into an array in scan order.

namespace detail {

inline constexpr auto kScanOrder = [] {
    std::array<uint8_t, 64> order{};
    for (std::size_t i = 0; i < 64; ++i) order[i] = static_cast<uint8_t>(i);
    return order;
}();

template <bool Mpeg1>
[[gnu::noinline, gnu::cold]] void requantize_intra_ac_whole(BitReader& r, BitWriter& w, const CoefTable& table,
                                                             const PairCodeTable& codes, const uint8_t* weight,
                                                             int q) {
    int16_t levels[64] = {};
    read_intra_levels<Mpeg1>(r, table, codes.end_of_block.len, kScanOrder.data(), weight, q, levels);
    write_intra_ac<Mpeg1>(w, codes, kScanOrder.data(), levels);
}

template <bool Mpeg1>
[[gnu::noinline, gnu::cold]] void requantize_non_intra_whole(BitReader& r, BitWriter& w, const uint8_t* weight,
                                                              int q) {
    int16_t levels[64] = {};
    read_non_intra_levels<Mpeg1>(r, kScanOrder.data(), weight, q, levels);
    write_non_intra<Mpeg1>(w, kScanOrder.data(), levels);
}

}  // namespace detail

// The loops over table codes refill the window only when fewer valid bits
// than a lookup reads remain, which after a refill takes several codes; the
// paths that read more (skip entries, long codes, escapes) refill first.
inline constexpr uint32_t kKeptRefillBelow = kFastCoefBits;

// Appends the n bits of value (value < 2^n, n = 0..32) and stores every
// complete byte at once with one 8-byte store, so that the caller's loop has
// no data-dependent branch. The bytes after the complete ones are scratch
// until later stores fill them. The caller ensures that the 8 bytes from
// w.bytes on lie within the buffer (see kBlockBytesBound). Leaves pending
// at 0..7.
[[gnu::always_inline]] inline void put_bits_bytewise(BitWriter& w, uint32_t value, uint32_t n) {
    assert(n <= 32 && w.pending <= 31 && (n == 32 || value < (1u << n)));
    assert(w.bytes + 8 <= kWriterBufferSize);
    w.acc = (w.acc << n) | value;
    w.pending += n;
    const uint64_t big_endian = __builtin_bswap64((w.acc << (63 - w.pending)) << 1);
    std::memcpy(w.buf + w.bytes, &big_endian, 8);
    w.bytes += w.pending >> 3;
    w.pending &= 7;
}

// Whether the writer has room for kBlockBytesBound more bytes. Without it,
// a block goes through the two-pass path, whose put_bits marks an overflow
// exactly as the one-pass path would have needed to.
[[gnu::always_inline]] inline bool block_fits(const BitWriter& w) {
    return w.bytes <= kWriterBufferSize - kBlockBytesBound;
}

// Writes one kept coefficient of a non-intra block; position 0 with a level
// of +-1 takes the short first code 1s.
template <bool Mpeg1>
[[gnu::always_inline]] inline void put_non_intra_coefficient(BitWriter& w, int i, int run, int level) {
    if (i == 0 && (level == 1 || level == -1)) {
        put_bits(w, level < 0 ? 0b11 : 0b10, 2);
    } else {
        put_run_level<Mpeg1>(w, kB14PairCodes, run, level);
    }
}

// Reads the codes after scan position i, none of which can survive, several
// at a time through the end of block, and returns true once it is consumed.
// Codes longer than the skip entries (long table codes and escapes) are
// read one at a time with `table`. Returns false at the first code it does
// not read (a run that overruns the block, forbidden codes), for the one-code
// path to read. Needs 56 valid bits.
//
// The lookups index `ahead`, a copy of the window that the refills reach
// only every second lookup, and then with bits loaded two lookups before:
// two lookups take at most 24 bits of the 32 or more it holds, and the
// refill's load stays off the chain from one lookup to the next.
template <bool Mpeg1>
[[gnu::always_inline]] inline bool skip_to_end(BitReader& r, const FastCoefTable& fast, const CoefTable& table,
                                               int& i) {
    for (;;) {
        uint64_t ahead = r.window;
        for (;;) {
            SkipEntry s = fast.skip[ahead >> (64 - kSkipBits)];
            if (i + s.run_inc > 63) [[unlikely]] break;
            i += s.run_inc;
            drop(r, s.len);
            ahead <<= s.len;
            s = fast.skip[ahead >> (64 - kSkipBits)];
            if (i + s.run_inc > 63) [[unlikely]] break;
            i += s.run_inc;
            drop(r, s.len);
            ahead = r.window;
            refill(r);
        }
        refill(r);
        const SkipEntry s = fast.skip[r.window >> (64 - kSkipBits)];
        if (s.run_inc != kSkipNone) {
            if ((s.run_inc & kSkipEnd) == 0 || i + (s.run_inc & (kSkipEnd - 1)) > 63) return false;
            drop(r, s.len);
            return true;
        }
        const CoefEntry& e = coef_lookup(table, r.window);
        if (e.run_inc < kRunIncEscape) {
            if (i + e.run_inc > 63) return false;
            i += e.run_inc;
            drop(r, e.len + 1u);
        } else if (e.run_inc == kRunIncEscape) {
            const int run_inc = static_cast<int>((r.window >> 52) & 63) + 1;
            if (i + run_inc > 63) return false;
            i += run_inc;
            uint32_t len = 24;
            if constexpr (Mpeg1) {
                const auto first = static_cast<uint32_t>((r.window >> 44) & 0xFF);
                len = first == 0x00 || first == 0x80 ? 28 : 20;
            }
            drop(r, len);
        } else {
            return false;
        }
        refill(r);
    }
}

// Reads the table code of `f`, which lies past the last position that can
// keep a level, and skip_to_end's codes after it.
template <bool Mpeg1>
[[gnu::always_inline]] inline bool skip_from(BitReader& r, FastCoefEntry f, const FastCoefTable& fast,
                                             const CoefTable& table, int& i) {
    i += f.run_inc;
    drop(r, f.len);
    refill(r);
    return skip_to_end<Mpeg1>(r, fast, table, i);
}

// Writes the packed word of (run, level), level -kPackedMaxLevel..kPackedMaxLevel
// and run 0..31; with a mask of 0, nothing.
[[gnu::always_inline]] inline void put_packed(BitWriter& w, const PackedPairCodes& packed, int level, int run,
                                              uint32_t mask = ~0u) {
    const uint32_t word = packed[static_cast<std::size_t>((level + kPackedMaxLevel) * int{kPackedRuns} + run)] & mask;
    put_bits_bytewise(w, word >> 8, word & 0xFF);
}

// Reads the table code of `f` (run and level), the next after position i,
// and writes its level when kept, with the code of its run since the last
// level written: while no level was dropped, that is the code read.
[[gnu::always_inline]] inline void take_table_code(BitReader& r, BitWriter& w, FastCoefEntry f,
                                                   const PackedPairCodes& packed, const uint8_t* keep_from, int& i,
                                                   int& last) {
    i += f.run_inc;
    drop(r, f.len);
    const int m = f.level < 0 ? -f.level : f.level;
    const uint32_t keep_mask = 0u - static_cast<uint32_t>(m >= keep_from[i]);
    put_packed(w, packed, f.level, i - last - 1, keep_mask);
    last = keep_mask != 0 ? i : last;
}

namespace detail {

// Runs `whole` on copies of reader and writer and copies their state back.
// The callers' reader and writer are register-resident locals of the block
// loops; passing their own addresses to a call would keep them in memory.
template <typename Whole>
[[gnu::always_inline]] inline void restart_block(BitReader& reader, BitWriter& writer, Whole whole) {
    BitReader r;
    copy_state(r, reader);
    BitWriter w;
    copy_state(w, writer);
    whole(r, w);
    copy_state(reader, r);
    copy_state(writer, w);
}

}  // namespace detail

// read_intra_ac followed by write_intra_ac. The DC has been copied already.
// Both requantizers are inlined into the slice layer's block loops: a call
// per block would copy reader and writer out of and back into memory.
// keep_from holds intra_keep_thresholds(weight, q); weight and q serve the
// escapes whose levels lie beyond the thresholds and the rare damaged block
// that is requantized again from its start.
//
// SkipRuns: before each table code, a run of codes that all lie below
// least_from (intra_least_thresholds of keep_from) is skipped with one skip
// entry; see intra_skips_runs. Without it least_from is not read.
template <bool Mpeg1, bool SkipRuns>
[[gnu::always_inline]] inline void requantize_intra_ac(BitReader& reader, BitWriter& writer,
                                                       const FastCoefTable& fast, const CoefTable& table,
                                                       const PairCodeTable& codes, const uint8_t* weight, int q,
                                                       const uint8_t* keep_from, const uint8_t* least_from) {
    if (!block_fits(writer)) [[unlikely]] {
        detail::restart_block(reader, writer, [&](BitReader& from, BitWriter& to) {
            detail::requantize_intra_ac_whole<Mpeg1>(from, to, table, codes, weight, q);
        });
        return;
    }
    const PackedPairCodes& packed = &codes == &kB15PairCodes ? kB15Packed : Mpeg1 ? kB14PackedMpeg1 : kB14Packed;
    // Local copies stay in registers: the writer's stores could alias the
    // callers' objects.
    BitReader r;
    copy_state(r, reader);
    BitWriter w;
    copy_state(w, writer);
    // A skip entry's lookup reads more bits than a code's.
    constexpr uint32_t refill_below = SkipRuns ? std::max(kKeptRefillBelow, kSkipBits) : kKeptRefillBelow;
    int i = 0;
    int last = 0;  // position of the last coefficient written
    refill(r);
    for (;;) {
        // Table codes up to the last position that can keep one.
        FastCoefEntry f;
        for (;;) {
            if constexpr (SkipRuns) {
                const auto at = static_cast<std::size_t>(r.window >> (64 - kSkipBits));
                const SkipEntry s = fast.skip[at];
                // i <= 63 here, past kIntraLastKept after a long code or an escape.
                // An end of block or no code fails the run test.
                if (fast.skip_max_level[at] < least_from[i + 1] && i + s.run_inc <= 63) {
                    i += s.run_inc;
                    drop(r, s.len);
                    ensure_bits(r, refill_below);
                    if (i <= kIntraLastKept) continue;
                    f = fast.entries[r.window >> (64 - kFastCoefBits)];
                    break;
                }
            }
            f = fast.entries[r.window >> (64 - kFastCoefBits)];
            if (i + f.run_inc > kIntraLastKept) break;  // run_inc is 128 unless len is set
            take_table_code(r, w, f, packed, keep_from, i, last);
            ensure_bits(r, refill_below);
        }
        if (f.len != 0 && i + f.run_inc <= 63) {  // past kIntraLastKept
            if (skip_from<Mpeg1>(r, f, fast, table, i)) break;
            continue;
        }
        if (f.end_len != 0) {
            drop(r, f.end_len);
            break;
        }
        // Escapes, long codes and runs that overrun the block, as read_intra_ac reads them.
        refill(r);
        const CoefEntry e = coef_lookup(table, r.window);
        i += e.run_inc;
        if (i <= 63) {
            drop(r, e.len);
            const bool negative = peek(r, 1) != 0;
            drop(r, 1);
            if (e.level >= keep_from[i]) {  // a table code's level, 1..kFastMaxLevel, at i <= kIntraLastKept
                put_packed(w, packed, negative ? -int{e.level} : int{e.level}, i - last - 1);
                last = i;
            }
            refill(r);
            continue;
        }
        if (e.flags & kFlagEscapeRange) {
            i += static_cast<int>((r.window >> 52) & 63) - 64;
            if (i >= 64) {
                drop(r, codes.end_of_block.len);
                break;
            }
            if (i <= last) [[unlikely]] {  // reader and writer still hold the block's start
                detail::restart_block(reader, writer, [&](BitReader& from, BitWriter& to) {
                    detail::requantize_intra_ac_whole<Mpeg1>(from, to, table, codes, weight, q);
                });
                return;
            }
            drop(r, 12);
            refill(r);
            const int level = read_escape_level<Mpeg1>(r);
            if (i > 0 && level != 0 &&
                keeps_escape(keep_from[i], std::abs(level), [&](int m) { return keep_intra(i, weight[i], m, q); })) {
                put_run_level<Mpeg1>(w, codes, i - last - 1, level);
                last = i;
            }
            refill(r);
            continue;
        }
        drop(r, (e.flags & kFlagTakes16) ? 16 : 0);
        drop(r, codes.end_of_block.len);
        break;
    }
    put_bits(w, codes.end_of_block.code, codes.end_of_block.len);
    copy_state(reader, r);
    copy_state(writer, w);
}

// read_non_intra followed by write_non_intra.
// keep_from holds non_intra_keep_thresholds(weight, q), as for
// requantize_intra_ac.
template <bool Mpeg1>
[[gnu::always_inline]] inline void requantize_non_intra(BitReader& reader, BitWriter& writer, const uint8_t* weight,
                                                        int q, const uint8_t* keep_from) {
    if (!block_fits(writer)) [[unlikely]] {
        detail::restart_block(reader, writer, [&](BitReader& from, BitWriter& to) {
            detail::requantize_non_intra_whole<Mpeg1>(from, to, weight, q);
        });
        return;
    }
    const PackedPairCodes& packed = Mpeg1 ? kB14PackedMpeg1 : kB14Packed;
    BitReader r;
    copy_state(r, reader);
    BitWriter w;
    copy_state(w, writer);
    int i = -1;
    int last = -1;  // position of the last coefficient written
    refill(r);
    // The first code, read with the short code 1s for +-1 at position 0, is
    // written as read when kept. Every code that reads differently in the
    // first position starts with 1 and lies at position 0, so a first code
    // not taken here reads the same in the loop's table.
    {
        const FastCoefEntry f = kB14FirstFast.entries[r.window >> (64 - kFastCoefBits)];
        if (f.run_inc <= kNonIntraLastKept + 1) {
            i = f.run_inc - 1;
            const auto bits = static_cast<uint32_t>(r.window >> (64 - f.len));
            drop(r, f.len);
            const int m = f.level < 0 ? -f.level : f.level;
            const uint32_t keep_mask = 0u - static_cast<uint32_t>(m >= keep_from[i]);
            put_bits_bytewise(w, bits & keep_mask, f.len & keep_mask);
            last = keep_mask != 0 ? i : last;
            ensure_bits(r, kKeptRefillBelow);
        }
    }
    for (;;) {
        // Table codes up to the last position that can keep one.
        FastCoefEntry f;
        for (;;) {
            f = kB14Fast.entries[r.window >> (64 - kFastCoefBits)];
            if (i + f.run_inc > kNonIntraLastKept) break;  // run_inc is 128 unless len is set
            take_table_code(r, w, f, packed, keep_from, i, last);
            ensure_bits(r, kKeptRefillBelow);
        }
        if (f.len != 0 && i + f.run_inc <= 63) {  // past kNonIntraLastKept
            if (skip_from<Mpeg1>(r, f, kB14Fast, kB14Table, i)) break;
            continue;
        }
        if (f.end_len != 0) {
            drop(r, f.end_len);
            break;
        }
        // Escapes, long codes and runs that overrun the block, as read_non_intra reads them.
        refill(r);
        const CoefEntry e = coef_lookup(kB14Table, r.window);
        i += e.run_inc;
        if (i <= 63) {
            drop(r, e.len);
            const bool negative = peek(r, 1) != 0;
            drop(r, 1);
            // A table code's level, 1..kFastMaxLevel, at i <= kNonIntraLastKept;
            // not +-1 at position 0, which has a short code.
            if (e.level >= keep_from[i]) {
                put_packed(w, packed, negative ? -int{e.level} : int{e.level}, i - last - 1);
                last = i;
            }
            refill(r);
            continue;
        }
        if (e.flags & kFlagEscapeRange) {
            i += static_cast<int>((r.window >> 52) & 63) - 64;
            if (i >= 64) {
                drop(r, 2);
                break;
            }
            if (i <= last) [[unlikely]] {  // reader and writer still hold the block's start
                detail::restart_block(reader, writer, [&](BitReader& from, BitWriter& to) {
                    detail::requantize_non_intra_whole<Mpeg1>(from, to, weight, q);
                });
                return;
            }
            drop(r, 12);
            refill(r);
            const int level = read_escape_level<Mpeg1>(r);
            if (level != 0 && keeps_escape(keep_from[i], std::abs(level),
                                           [&](int m) { return keep_non_intra(i, weight[i], m, q); })) {
                put_non_intra_coefficient<Mpeg1>(w, i, i - last - 1, level);
                last = i;
            }
            refill(r);
            continue;
        }
        drop(r, (e.flags & kFlagTakes16) ? 16 : 0);
        drop(r, 2);
        break;
    }
    if (last < 0) put_bits(w, 0b10, 2);  // empty block: +1 at position 0
    put_bits(w, 0b10, 2);                // end of block
    copy_state(reader, r);
    copy_state(writer, w);
}

// The requantizers under the keep rules of weight and q, their thresholds
// computed for the one block.
template <bool Mpeg1, bool SkipRuns = false>
inline void requantize_intra_ac(BitReader& reader, BitWriter& writer, const FastCoefTable& fast,
                                const CoefTable& table, const PairCodeTable& codes, const uint8_t* weight, int q) {
    uint8_t keep_from[64];
    intra_keep_thresholds(weight, q, keep_from);
    uint8_t least_from[kLeastFromSize];
    intra_least_thresholds(keep_from, least_from);
    requantize_intra_ac<Mpeg1, SkipRuns>(reader, writer, fast, table, codes, weight, q, keep_from, least_from);
}

template <bool Mpeg1>
inline void requantize_non_intra(BitReader& reader, BitWriter& writer, const uint8_t* weight, int q) {
    uint8_t keep_from[64];
    non_intra_keep_thresholds(weight, q, keep_from);
    requantize_non_intra<Mpeg1>(reader, writer, weight, q, keep_from);
}

}  // namespace quorvex

#endif  // QUORVEX_BLOCK_BLOCK_CODING_H
