// The streaming interface: one engine per instance, on storage of its own,
// with the caller's buffers in and out and the engine's events queued.
#include "quorvex/quorvex_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/parallel_engine.h"
#include "engine/splitter.h"

namespace quorvex {

namespace {

// The input fed to the engine at once: what the seven-slot object promises
// always fits its output area, so the staged output stays within it.
constexpr std::size_t kFeedLimit = 65536;
constexpr std::size_t kEventCapacity = 1024;

constexpr int64_t kThreadsLower = 0;
constexpr int64_t kThreadsUpper = 256;
// quorvex_p_ratio counts in ten-thousandths of the input size.
constexpr int64_t kRatioUnit = 10000;

constexpr size_t error_code(quorvex_error e) { return static_cast<size_t>(0) - static_cast<size_t>(e); }

}  // namespace

}  // namespace quorvex

struct quorvex_stream {
    std::unique_ptr<quorvex::EngineStorage> storage;
    quorvex::ChunkerState state;
    uint32_t staged = 0;  // bytes of the output area already handed out
    bool ended = false;   // quorvex_end has flushed the pending chunk
    size_t error = 0;     // the error every call gives until a reset
    int64_t threads = 1;  // 1: the calling thread alone; 0: a worker per core; N: N workers
    int64_t ratio = 0;    // quorvex_p_ratio
    bool fed = false;     // the current stream has been given input
    quorvex_event_ex events[quorvex::kEventCapacity];
    std::size_t event_head = 0;   // oldest pending event
    std::size_t event_count = 0;  // pending events
    // Rewrites the slices on worker threads when threads is not 1; destroyed
    // first, as its workers must stop before the rest goes.
    std::unique_ptr<quorvex::ParallelEngine> parallel;
};

namespace quorvex {

namespace {

void queue_event(void* user, const EngineEvent& e) {
    quorvex_stream& s = *static_cast<quorvex_stream*>(user);
    quorvex_event_ex ex{};
    quorvex_event& ev = ex.event;
    ev.kind = static_cast<quorvex_event_kind>(e.kind);
    ev.kept = e.kept ? 1 : 0;
    ev.drop_reason = static_cast<int>(e.drop_reason);
    ev.coding_type = e.coding_type;
    ev.temporal_reference = e.temporal_reference;
    ev.picture_structure = e.picture_structure;
    ev.input_bytes = e.input_bytes;
    ev.output_bytes = e.output_bytes;
    ev.chroma_format = e.chroma_format;
    ex.quantiser_in_sum = e.quantisers.in_sum;
    ex.quantiser_out_sum = e.quantisers.out_sum;
    ex.quantiser_in_count = e.quantisers.in_count;
    ex.quantiser_out_count = e.quantisers.out_count;
    if (s.event_count == kEventCapacity) {  // the oldest gives way
        s.event_head = (s.event_head + 1) % kEventCapacity;
        --s.event_count;
    }
    s.events[(s.event_head + s.event_count) % kEventCapacity] = ex;
    ++s.event_count;
}

// Puts the engine on the calling thread or on the worker pool the thread
// count asks for, mid-stream too: the pool's output so far goes to the
// output area first. Without threads the calling thread does the work.
void use_threads(quorvex_stream& s) {
    if (s.parallel != nullptr) {
        s.parallel->finish();
        s.parallel->detach();
    }
    if (s.threads == 1) {
        s.parallel.reset();
        return;
    }
    const unsigned workers = worker_count(s.threads);
    if (s.parallel == nullptr || s.parallel->workers() != workers) s.parallel = ParallelEngine::create(workers);
    if (s.parallel != nullptr) s.parallel->attach(s.state);
}

// Starts a new stream on the instance; events still pending are kept
// unless `clear_events`.
void start_stream(quorvex_stream& s, bool clear_events) {
    if (s.parallel != nullptr) s.parallel->discard();
    s.state = ChunkerState{};
    s.state.storage = s.storage.get();
    s.state.sink.deliver = queue_event;
    s.state.sink.user = &s;
    s.state.end_of_input_rule = false;
    s.state.target_ratio = static_cast<double>(s.ratio) / kRatioUnit;
    reset_stream(s.state);
    s.staged = 0;
    s.ended = false;
    s.fed = false;
    s.error = 0;
    if (clear_events) {
        s.event_head = 0;
        s.event_count = 0;
    }
    if (s.parallel != nullptr) s.parallel->attach(s.state);
}

size_t pending(const quorvex_stream& s) { return s.state.out_area_len - s.staged; }

void drain(quorvex_stream& s, quorvex_out_buffer& out) {
    const std::size_t n = std::min<std::size_t>(pending(s), out.size - out.pos);
    if (n == 0) return;
    std::memcpy(static_cast<uint8_t*>(out.dst) + out.pos, s.state.out_area + s.staged, n);
    out.pos += n;
    s.staged += static_cast<uint32_t>(n);
}

// The output area is empty for the engine's next appends.
void unstage(quorvex_stream& s) {
    s.state.out_area_len = 0;
    s.staged = 0;
}

// The engine's error as the interface's code, 0 when there is none.
size_t engine_error(const ChunkerState& state) {
    switch (state.error) {
        case EngineError::kUnsupportedChroma:
            return error_code(quorvex_error_unsupported_chroma_format);
        case EngineError::kUnsupportedExtension:
            return error_code(quorvex_error_unsupported_sequence_extension);
        case EngineError::kNone:
            break;
    }
    return state.output_lost ? error_code(quorvex_error_memory) : 0;
}

bool valid(const quorvex_out_buffer* out, const quorvex_in_buffer* in, quorvex_directive d) {
    if (out == nullptr || in == nullptr || out->pos > out->size || in->pos > in->size) return false;
    if ((out->dst == nullptr && out->size > 0) || (in->src == nullptr && in->size > 0)) return false;
    return d == quorvex_continue || d == quorvex_end_picture || d == quorvex_end;
}

}  // namespace

}  // namespace quorvex

extern "C" {

quorvex_stream* quorvex_create(void) {
    std::unique_ptr<quorvex_stream> s(new (std::nothrow) quorvex_stream());
    if (!s) return nullptr;
    s->storage.reset(new (std::nothrow) quorvex::EngineStorage());
    if (!s->storage) return nullptr;
    quorvex::start_stream(*s, true);
    return s.release();
}

void quorvex_free(quorvex_stream* s) {
    if (s == nullptr) return;
    quorvex::release_scratch(s->storage->scratch);
    delete s;
}

size_t quorvex_reset(quorvex_stream* s) {
    if (s == nullptr) return quorvex::error_code(quorvex_error_invalid_argument);
    quorvex::start_stream(*s, true);
    return 0;
}

size_t quorvex_process(quorvex_stream* s, quorvex_out_buffer* out, quorvex_in_buffer* in, quorvex_directive d) {
    using namespace quorvex;
    if (s == nullptr || !valid(out, in, d)) return error_code(quorvex_error_invalid_argument);
    // A stream ended and delivered: new input or another directive begins the next.
    if (s->ended && pending(*s) == 0 && s->error == 0 && (in->pos < in->size || d != quorvex_end)) {
        start_stream(*s, false);
    }
    bool collected = false;  // a batch of the workers was collected in this call
    for (;;) {
        if (s->parallel != nullptr) s->parallel->collect_ready(kEventCapacity - s->event_count);
        drain(*s, *out);
        if (pending(*s) > 0) return pending(*s);
        if (s->parallel != nullptr && s->parallel->finishing()) {
            // Everything in flight goes out before a picture's end, the
            // stream's end or an error, batch by batch so that the caller
            // can take the events between calls; one batch per call at least.
            if (collected && kEventCapacity - s->event_count < kBatchEvents) return 1;
            s->parallel->collect_next();
            collected = true;
            continue;
        }
        if (s->error != 0) return s->error;
        if (in->pos < in->size) {
            const std::size_t n = std::min(in->size - in->pos, kFeedLimit);
            const auto* from = static_cast<const uint8_t*>(in->src) + in->pos;
            s->staged = 0;
            s->fed = true;
            split_input(s->state, from, from + n);
            in->pos += n;
            s->error = engine_error(s->state);
            if (s->error != 0 && s->parallel != nullptr) s->parallel->begin_finish();
            continue;
        }
        if (d == quorvex_end_picture) {
            unstage(*s);
            end_picture(s->state);
        } else if (d == quorvex_end && !s->ended) {
            unstage(*s);
            flush_pending(s->state);
            s->ended = true;
        } else {
            return 0;
        }
        if (s->parallel != nullptr && s->parallel->begin_finish()) continue;
        s->error = engine_error(s->state);
        drain(*s, *out);
        if (pending(*s) > 0) return pending(*s);
        return s->error;
    }
}

unsigned quorvex_is_error(size_t code) {
    return code > quorvex::error_code(quorvex_error_max_code) ? 1u : 0u;
}

quorvex_error quorvex_get_error(size_t code) {
    return quorvex_is_error(code) ? static_cast<quorvex_error>(static_cast<size_t>(0) - code) : quorvex_error_none;
}

const char* quorvex_error_name(size_t code) {
    switch (quorvex_get_error(code)) {
        case quorvex_error_none:
            return "no error";
        case quorvex_error_invalid_argument:
            return "invalid argument";
        case quorvex_error_unsupported_chroma_format:
            return "unsupported chroma format";
        case quorvex_error_unsupported_sequence_extension:
            return "unsupported sequence extension";
        case quorvex_error_memory:
            return "out of memory";
        case quorvex_error_parameter_unsupported:
            return "unsupported parameter";
        case quorvex_error_parameter_out_of_bound:
            return "parameter out of bounds";
        default:
            return "unspecified error";
    }
}

size_t quorvex_param_bounds(quorvex_param p, int64_t* lower, int64_t* upper) {
    if (lower == nullptr || upper == nullptr) return quorvex::error_code(quorvex_error_invalid_argument);
    switch (p) {
        case quorvex_p_threads:
            *lower = quorvex::kThreadsLower;
            *upper = quorvex::kThreadsUpper;
            return 0;
        case quorvex_p_ratio:
            *lower = 0;
            *upper = quorvex::kRatioUnit;
            return 0;
    }
    return quorvex::error_code(quorvex_error_parameter_unsupported);
}

size_t quorvex_set(quorvex_stream* s, quorvex_param p, int64_t value) {
    if (s == nullptr) return quorvex::error_code(quorvex_error_invalid_argument);
    int64_t lower = 0;
    int64_t upper = 0;
    const size_t bounds = quorvex_param_bounds(p, &lower, &upper);
    if (quorvex_is_error(bounds)) return bounds;
    if (value < lower || value > upper) return quorvex::error_code(quorvex_error_parameter_out_of_bound);
    if (p == quorvex_p_ratio) {
        s->ratio = value;
        // A stream that has had no input yet starts again in the new mode.
        if (!s->fed && !s->ended) quorvex::start_stream(*s, false);
    } else {
        s->threads = value;
        quorvex::use_threads(*s);
    }
    return 0;
}

int quorvex_next_event(quorvex_stream* s, quorvex_event* ev) {
    if (s == nullptr || ev == nullptr || s->event_count == 0) return 0;
    *ev = s->events[s->event_head].event;
    s->event_head = (s->event_head + 1) % quorvex::kEventCapacity;
    --s->event_count;
    return 1;
}

int quorvex_next_event_ex(quorvex_stream* s, quorvex_event_ex* ev, size_t size) {
    if (s == nullptr || ev == nullptr || size < sizeof(quorvex_event) || s->event_count == 0) return 0;
    // A host built against a later header may pass a larger struct, one
    // built against an earlier one a smaller: each gets what both know.
    const quorvex_event_ex& e = s->events[s->event_head];
    std::memcpy(ev, &e, std::min(size, sizeof e));
    if (size > sizeof e) std::memset(reinterpret_cast<unsigned char*>(ev) + sizeof e, 0, size - sizeof e);
    s->event_head = (s->event_head + 1) % quorvex::kEventCapacity;
    --s->event_count;
    return 1;
}

}  // extern "C"
