// Start-code splitter, output assembly, framing reset and end-of-stream flush.
#include "framing/splitter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "headers/scan_tables.h"
#include "headers/dispatcher.h"
#include "headers/picture_pool.h"

namespace quorvex {

namespace {

// The chunk buffer keeps a margin behind the longest chunk for the bit
// reader's zero padding.
alignas(64) uint8_t g_chunk_buf[kChunkLimit + kChunkMargin];
alignas(64) uint8_t g_out_area[kOutputAreaSize];
// Replaces g_out_area once one call's output has outgrown it.
std::unique_ptr<uint8_t[]> g_grown_area;
uint32_t g_grown_cap = 0;
TranscodeContext g_context;

bool is_slice(uint8_t code) { return code >= 0x01 && code <= 0xAF; }

void emit_chunk(ChunkerState& s, uint8_t code) {
    if (s.emit_skip) return;
    const uint8_t* chunk = s.chunk_buf;
    const std::size_t len = static_cast<std::size_t>(s.chunk_len);
    if (is_slice(code) && s.slice_rewritten) {
        const BitWriter& w = s.context->writer;
        append_output(s, &code, 1);
        append_output(s, w.buf, w.bytes);
        return;
    }
    if (code != kContinuationCode) append_output(s, &code, 1);
    append_output(s, chunk, len);
}

int32_t complete_chunk(ChunkerState& s, uint8_t code) {
    s.chunk_len = static_cast<int32_t>(s.chunk_fill - s.chunk_buf);
    s.chunk_fill = s.chunk_buf;
    s.emit_skip = s.skip_picture;
    s.slice_rewritten = 0;
    const int32_t ended = dispatch_chunk(s, code, s.chunk_buf);
    emit_chunk(s, code);
    return ended;
}

void end_of_input(ChunkerState& s, uint8_t code) {
    if (code != kEndOfInputCode) return;
    s.chunk_fill = s.chunk_buf;
    s.chunk_len = 0;
    s.chunk_code = kContinuationCode;
    s.start_code_window = kNoPrefix;
    if (s.out_area_len > 3) s.out_area_len -= 3;
}

}  // namespace

TranscodeContext& static_context() { return g_context; }

void reset_context(TranscodeContext& c) {
    uint8_t* buf = c.writer.buf;
    c = TranscodeContext{};
    c.writer.buf = buf;
    c.scan = kZigzagScan.data();
}

void append_output(ChunkerState& s, const uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    if (s.out_area_len + n > s.out_area_cap) {
        std::size_t cap = std::max<std::size_t>(s.out_area_cap, kOutputAreaSize) * 2;
        while (cap < s.out_area_len + n) cap *= 2;
        std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[cap]);
        if (!grown) return;  // out of memory: the bytes cannot be kept
        std::memcpy(grown.get(), s.out_area, s.out_area_len);
        g_grown_area = std::move(grown);
        g_grown_cap = static_cast<uint32_t>(cap);
        s.out_area = g_grown_area.get();
        s.out_area_cap = g_grown_cap;
    }
    std::memcpy(s.out_area + s.out_area_len, bytes, n);
    s.out_area_len += static_cast<uint32_t>(n);
}

void reset_stream(ChunkerState& s, bool keep_pending_code) {
    reset_pool();
    if (s.chunk_buf == nullptr) {
        s.chunk_buf = g_chunk_buf;
        s.context = &g_context;
    }
    if (s.out_area == nullptr) {
        if (g_grown_area) {
            s.out_area = g_grown_area.get();
            s.out_area_cap = g_grown_cap;
        } else {
            s.out_area = g_out_area;
            s.out_area_cap = kOutputAreaSize;
        }
    }
    s.skip_picture = 0;
    s.in_picture = 0;
    s.need_sequence_header = 1;
    s.chunk_fill = s.chunk_buf;
    if (!keep_pending_code) {
        s.start_code_window = kNoPrefix;
        s.chunk_code = kContinuationCode;
    }
    reset_context(*s.context);
}

int32_t split_input(ChunkerState& s, const uint8_t* in, const uint8_t* end) {
    s.out_area_len = 0;
    int32_t sum = 0;
    while (in < end) {
        const uint8_t code = s.chunk_code;
        const std::size_t fill = static_cast<std::size_t>(s.chunk_fill - s.chunk_buf);
        if (fill >= kChunkLimit) {
            s.chunk_code = kContinuationCode;
            sum += complete_chunk(s, code);
            continue;
        }
        // One bound per byte: the input's end or where the chunk fills up.
        const std::size_t room = kChunkLimit - fill;
        const uint8_t* stop = static_cast<std::size_t>(end - in) > room ? in + room : end;
        uint32_t window = s.start_code_window;
        uint8_t* fillp = s.chunk_fill;
        bool found = false;
        // The first three bytes go through the window, since a prefix may
        // have begun in bytes stored before them.
        const uint8_t* head_end = stop - in > 3 ? in + 3 : stop;
        while (in < head_end) {
            const uint8_t b = *in++;
            if (window == 0x00000100) {
                s.chunk_code = b;
                window = kNoPrefix;
                found = true;
                break;
            }
            *fillp++ = b;
            window = (window | b) << 8;
        }
        if (!found && in < stop) {
            // From here on a whole prefix lies in the input: find the first
            // 01 preceded by 00 00 whose next byte is before stop, then copy
            // the bytes before that value byte at once.
            const uint8_t* code_at = nullptr;
            for (const uint8_t* t = in - 1; t < stop - 1; ++t) {
                t = static_cast<const uint8_t*>(std::memchr(t, 0x01, static_cast<std::size_t>(stop - 1 - t)));
                if (t == nullptr) break;
                if (t[-1] == 0 && t[-2] == 0) {
                    code_at = t + 1;
                    break;
                }
            }
            const uint8_t* copy_end = code_at != nullptr ? code_at : stop;
            std::memcpy(fillp, in, static_cast<std::size_t>(copy_end - in));
            fillp += copy_end - in;
            if (code_at != nullptr) {
                s.chunk_code = *code_at;
                in = code_at + 1;
                window = kNoPrefix;
                found = true;
            } else {
                in = stop;
                window = (uint32_t{stop[-3]} << 24) | (uint32_t{stop[-2]} << 16) | (uint32_t{stop[-1]} << 8);
            }
        }
        s.chunk_fill = fillp;
        s.start_code_window = window;
        if (found) {
            sum += complete_chunk(s, code);
            continue;
        }
        if (in == end) {
            end_of_input(s, code);
            return sum;
        }
        // The chunk reached the limit while input remains: cut it.
        s.chunk_code = kContinuationCode;
        sum += complete_chunk(s, code);
    }
    return sum;
}

void flush_pending(ChunkerState& s) {
    // Sequence headers, groups of pictures and sequence ends never belong to
    // a picture; anything else pending while a picture is dropped does.
    const uint8_t code = s.chunk_code;
    const bool outside_pictures = code == 0xB3 || code == 0xB7 || code == 0xB8;
    if (!s.skip_picture || outside_pictures) {
        if (s.chunk_code != kContinuationCode) append_output(s, &s.chunk_code, 1);
        append_output(s, s.chunk_buf, static_cast<std::size_t>(s.chunk_fill - s.chunk_buf));
    }
    s.chunk_len = 0;
}

}  // namespace quorvex
