// Start-code splitter, output assembly, engine reset and end-of-stream flush.
#include "engine/splitter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "stream/vbv_delay.h"
#include "syntax/start_codes.h"

namespace quorvex {

namespace {

constexpr uint8_t kPrefix[3] = {0x00, 0x00, 0x01};

void deliver(ChunkerState& s, const EngineEvent& e) {
    if (s.log != nullptr) {
        s.log->event(e);
    } else if (s.sink.deliver != nullptr) {
        s.sink.deliver(s.sink.user, e);
    }
}

// Delivers a picture's event; in the rate-distortion mode it is counted,
// and its output goes to the feedback now or, with a log, once the log has
// counted it.
void picture_event(ChunkerState& s, EngineEvent& e) {
    if (s.rate) {
        e.rd_lambda = s.storage->pictures.headers.rd_lambda;
        ++s.rate_pictures_ended;
        if (s.log == nullptr) record_picture_output(s, e);
    }
    deliver(s, e);
}

void emit_chunk(ChunkerState& s, uint8_t code, bool rewritten) {
    chunk_output([&s](const uint8_t* bytes, std::size_t n) { store_output(s, bytes, n); }, code, s.chunk_buf,
                 static_cast<std::size_t>(s.chunk_len), rewritten ? &s.storage->scratch.writer : nullptr);
}

void reject(ChunkerState& s, const ChunkDecision& d) {
    s.error = d.chroma_format != kChroma420 ? EngineError::kUnsupportedChroma : EngineError::kUnsupportedExtension;
    EngineEvent e;
    e.kind = EventKind::kRejectedExtension;
    e.chroma_format = d.chroma_format;
    deliver(s, e);
}

// The rate-distortion mode at a picture header: the picture's lambda, and
// its vbv_delay marked unspecified (see stream/vbv_delay.h). A header too
// short to hold the field before the closing prefix is left alone.
void start_rd_picture(ChunkerState& s, HeaderState& headers, std::size_t len) {
    s.rate->start_picture(headers.picture_coding_type);
    // The pictures that had ended kRateFeedbackDelay headers ago are learnt
    // from; at the stream's start, all that have ended.
    const std::size_t slot = static_cast<std::size_t>(s.rate_picture_starts % kRateFeedbackDelay);
    const bool immediate = s.rate_picture_starts < kRateImmediatePictures;
    if (immediate || s.rate_picture_starts >= kRateFeedbackDelay) {
        const uint64_t known = immediate ? s.rate_pictures_ended : s.rate_ended_at_start[slot];
        if (s.log != nullptr) s.log->resolve_pictures(known);
        while (s.rate_pictures_applied < known && s.rate_feedback_head < s.rate_feedback.size()) {
            const RateFeedback& f = s.rate_feedback[s.rate_feedback_head++];
            if (f.kept) s.rate->picture_done(f.coding_type, 8 * f.input_bytes, 8 * f.output_bytes, f.lambda);
            if (f.kept && f.coding_type == kCodingI) {
                const uint64_t frame_mbs = static_cast<uint64_t>(headers.coded_width) * headers.coded_height / 256;
                const uint64_t mbs = f.picture_structure == kStructureFrame ? frame_mbs : frame_mbs / 2;
                s.rate_intra_bits_per_mb = mbs == 0 ? 0 : 8 * f.output_bytes / mbs;
            }
            ++s.rate_pictures_applied;
        }
        if (s.rate_feedback_head == s.rate_feedback.size()) {
            s.rate_feedback.clear();
            s.rate_feedback_head = 0;
        }
    }
    s.rate_ended_at_start[slot] = s.rate_pictures_ended;
    ++s.rate_picture_starts;
    headers.rd_mode = 1;
    headers.rd_lambda = s.rate->lambda(headers.picture_coding_type);
    // Until an I picture is learnt from, intra blocks keep the table read.
    headers.rd_intra_vlc_format = s.rate_intra_bits_per_mb >= kRdIntraB15BitsPerMacroblock ? 1 : 0;
    if (len >= kPictureHeaderVbvBytes + sizeof kPrefix) mark_vbv_delay_unspecified(s.chunk_buf);
}

// Hands the chunk just collected to the selector, rewrites it when it is a
// slice of a kept picture and emits it. `suffix` bytes at the chunk's end
// were added to close it (end_picture) and are left out of its output.
int32_t complete_chunk(ChunkerState& s, uint8_t code, uint32_t suffix = 0) {
    s.chunk_len = static_cast<int32_t>(s.chunk_fill - s.chunk_buf);
    s.chunk_fill = s.chunk_buf;
    const std::size_t len = static_cast<std::size_t>(s.chunk_len);
    PictureState& pictures = s.storage->pictures;
    const ChunkDecision d = select_chunk(s.selection, pictures, code, s.chunk_buf, len, s.chunk_code);
    if (d.rejected) {
        reject(s, d);
        return 0;
    }
    if (d.second_field) {
        EngineEvent e;
        e.kind = EventKind::kSecondField;
        e.coding_type = pictures.headers.picture_coding_type;
        e.temporal_reference = pictures.headers.temporal_reference;
        e.picture_structure = pictures.headers.picture_structure;
        deliver(s, e);
    }
    if (code == kPictureStartCode) {
        s.picture_input = 0;
        s.picture_output = 0;
        s.picture_quantisers = {};
        if (s.rate) start_rd_picture(s, pictures.headers, len);
    }
    if (s.rate && pictures.headers.rd_intra_vlc_format != 0 && code == kExtensionStartCode && len >= 4 &&
        (s.chunk_buf[0] >> 4) == kPictureCodingExtensionId) {
        s.chunk_buf[3] |= 0x08;  // intra_vlc_format: the picture's intra blocks are written with Table B-15
    }
    bool emit = d.emit;
    if (s.detached_prefix_kept >= 0) {
        if (code == kContinuationCode && len == sizeof kPrefix && std::memcmp(s.chunk_buf, kPrefix, len) == 0) {
            emit = s.detached_prefix_kept != 0;
        }
        s.detached_prefix_kept = -1;
    }
    s.last_emitted = emit;
    if (s.log != nullptr) {
        s.log->chunk(pictures.headers, code, s.chunk_buf, len, emit, d.rewrite, suffix);
    } else {
        const bool rewritten =
            d.rewrite && rewrite_slice(pictures.headers, s.storage->scratch, code, s.chunk_buf, len);
        if (rewritten) add_quantisers(s.picture_quantisers, s.storage->scratch.quantisers);
        const uint32_t before = s.out_area_len;
        if (emit) {
            emit_chunk(s, code, rewritten);
            if (suffix != 0 && s.out_area_len >= before + suffix) s.out_area_len -= suffix;
        }
        s.picture_output += s.out_area_len - before;
    }
    s.picture_input += (code != kContinuationCode ? 1 : 0) + len - suffix;
    if (!d.picture_ended) return 0;
    EngineEvent e;
    e.kind = EventKind::kPicture;
    e.kept = d.kept;
    e.drop_reason = d.drop_reason;
    e.coding_type = pictures.headers.picture_coding_type;
    e.temporal_reference = pictures.headers.temporal_reference;
    e.picture_structure = pictures.headers.picture_structure;
    e.input_bytes = s.picture_input;
    e.output_bytes = s.picture_output;
    e.quantisers = s.picture_quantisers;
    picture_event(s, e);
    s.picture_input = 0;
    s.picture_output = 0;
    s.picture_quantisers = {};
    return 1;
}

void end_of_input(ChunkerState& s, uint8_t code) {
    if (code != kEndOfInputCode || !s.end_of_input_rule) return;
    s.chunk_fill = s.chunk_buf;
    s.chunk_len = 0;
    s.chunk_code = kContinuationCode;
    s.start_code_window = kNoPrefix;
    if (s.out_area_len > 3) s.out_area_len -= 3;
}

}  // namespace

void record_picture_output(ChunkerState& s, const EngineEvent& e) {
    if (!s.rate) return;
    try {
        s.rate_feedback.push_back(
            {e.coding_type, e.picture_structure, e.kept, e.input_bytes, e.output_bytes, e.rd_lambda});
    } catch (const std::bad_alloc&) {
        s.output_lost = true;  // the stream fails as when output cannot be kept
    }
}

void append_output(ChunkerState& s, const uint8_t* bytes, std::size_t n) {
    if (s.log != nullptr) {
        s.log->bytes(bytes, n);
    } else {
        store_output(s, bytes, n);
    }
}

void store_output(ChunkerState& s, const uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    if (s.out_area_len + n > s.out_area_cap) {
        std::size_t cap = std::max<std::size_t>(s.out_area_cap, kOutputAreaSize) * 2;
        while (cap < s.out_area_len + n) cap *= 2;
        std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[cap]);
        if (!grown) {  // out of memory: the bytes cannot be kept
            s.output_lost = true;
            return;
        }
        std::memcpy(grown.get(), s.out_area, s.out_area_len);
        EngineStorage& storage = *s.storage;
        storage.grown_area = std::move(grown);
        storage.grown_cap = static_cast<uint32_t>(cap);
        s.out_area = storage.grown_area.get();
        s.out_area_cap = storage.grown_cap;
    }
    std::memcpy(s.out_area + s.out_area_len, bytes, n);
    s.out_area_len += static_cast<uint32_t>(n);
}

void reset_stream(ChunkerState& s, bool keep_pending_code) {
    EngineStorage& storage = *s.storage;
    if (s.chunk_buf == nullptr) s.chunk_buf = storage.chunk_buf;
    if (s.out_area == nullptr) {
        if (storage.grown_area) {
            s.out_area = storage.grown_area.get();
            s.out_area_cap = storage.grown_cap;
        } else {
            s.out_area = storage.out_area;
            s.out_area_cap = kOutputAreaSize;
        }
    }
    s.chunk_fill = s.chunk_buf;
    if (!keep_pending_code) {
        s.start_code_window = kNoPrefix;
        s.chunk_code = kContinuationCode;
    }
    s.error = EngineError::kNone;
    s.output_lost = false;
    s.picture_input = 0;
    s.picture_output = 0;
    s.picture_quantisers = {};
    s.detached_prefix_kept = -1;
    s.last_emitted = false;
    s.rate_feedback.clear();
    s.rate_feedback_head = 0;
    s.rate_pictures_ended = 0;
    s.rate_pictures_applied = 0;
    s.rate_picture_starts = 0;
    s.rate_intra_bits_per_mb = 0;
    if (s.target_ratio > 0) {
        RateControlSettings settings;
        settings.ratio = s.target_ratio;
        s.rate.emplace(settings);
    } else {
        s.rate.reset();
    }
    reset_selection(s.selection, storage.pictures);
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
            if (s.error != EngineError::kNone) return sum;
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
            if (s.error != EngineError::kNone) return sum;
            continue;
        }
        if (in == end) {
            end_of_input(s, code);
            return sum;
        }
        // The chunk reached the limit while input remains: cut it.
        s.chunk_code = kContinuationCode;
        sum += complete_chunk(s, code);
        if (s.error != EngineError::kNone) return sum;
    }
    return sum;
}

int32_t end_picture(ChunkerState& s) {
    const uint8_t code = s.chunk_code;
    s.start_code_window = kNoPrefix;
    if (s.chunk_fill == s.chunk_buf && code == kContinuationCode) return 0;  // nothing pending
    s.chunk_code = kContinuationCode;
    int32_t ended = 0;
    if (!is_slice_code(code)) {
        ended = complete_chunk(s, code);
        s.detached_prefix_kept = s.last_emitted ? 1 : 0;
        return ended;
    }
    // A slice is closed with a prefix, as the next start code would close it,
    // so that it is rewritten exactly as inside a stream; the rewritten form
    // ends in that prefix, byte-aligned after zero stuffing, and the prefix
    // is then left out. The margin behind kChunkLimit holds it.
    std::memcpy(s.chunk_fill, kPrefix, sizeof kPrefix);
    s.chunk_fill += sizeof kPrefix;
    ended = complete_chunk(s, code, sizeof kPrefix);
    s.detached_prefix_kept = s.last_emitted ? 1 : 0;
    return ended;
}

void flush_pending(ChunkerState& s) {
    // In the rate-distortion mode a slice pending at the end of a stream
    // without a sequence end code is rewritten as every other slice: its
    // picture coding extension may say that intra blocks are coded with
    // Table B-15, and copied as read they would still be B-14's.
    if (s.rate && is_slice_code(s.chunk_code)) end_picture(s);
    // Sequence headers, groups of pictures and sequence ends never belong to
    // a picture; anything else pending while a picture is dropped does.
    const uint8_t code = s.chunk_code;
    const bool outside_pictures = code == kSequenceHeaderCode || code == kSequenceEndCode || code == kGroupStartCode;
    const std::size_t len = static_cast<std::size_t>(s.chunk_fill - s.chunk_buf);
    const bool kept = !s.selection.skip_picture;
    uint64_t written = 0;
    if (kept || outside_pictures) {
        if (s.chunk_code != kContinuationCode) append_output(s, &s.chunk_code, 1);
        append_output(s, s.chunk_buf, len);
        written = (code != kContinuationCode ? 1 : 0) + len;
    }
    s.chunk_len = 0;
    // A stream without a sequence end code ends inside its last picture: that
    // picture is complete now and is reported like every other one.
    if (s.selection.in_picture && !outside_pictures) {
        s.selection.in_picture = 0;
        const HeaderState& h = s.storage->pictures.headers;
        EngineEvent e;
        e.kind = EventKind::kPicture;
        e.kept = kept;
        e.drop_reason = kept ? DropReason::kNone : s.selection.drop_reason;
        e.coding_type = h.picture_coding_type;
        e.temporal_reference = h.temporal_reference;
        e.picture_structure = h.picture_structure;
        e.input_bytes = s.picture_input + (code != kContinuationCode ? 1 : 0) + len;
        e.output_bytes = s.picture_output + written;
        e.quantisers = s.picture_quantisers;
        picture_event(s, e);
        s.picture_input = 0;
        s.picture_output = 0;
        s.picture_quantisers = {};
    }
}

}  // namespace quorvex
