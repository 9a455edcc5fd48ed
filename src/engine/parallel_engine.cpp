// Parallel slice rewriting: batches, the worker pool and the in-order
// reassembly of the output.
#include "engine/parallel_engine.h"

#include <algorithm>
#include <new>
#include <vector>

#include "slice/slice_layer.h"
#include "syntax/start_codes.h"

// Hosts whose compilers offer no std::thread (mingw-w64's win32 thread
// model) get no parallel engine: create() gives null and callers keep to the
// calling thread.
#if defined(_WIN32)
#define QUORVEX_HAVE_THREADS 0
#else
#define QUORVEX_HAVE_THREADS 1
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#endif

namespace quorvex {

namespace {

inline constexpr unsigned kMaxWorkers = 256;
// The least input of a batch when pictures are ended one by one: a few
// slices, so that a hand-off stays small beside the work it carries.
inline constexpr std::size_t kMinBatchBytes = 8 * 1024;
// Polls before a thread sleeps on a condition variable (microseconds to a
// few hundred, by the processor's pause): when pictures are ended one by one,
// the next batch or the end of one often comes that soon.
inline constexpr int kSpins = 4000;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

#if QUORVEX_HAVE_THREADS

// One entry of a batch, in stream order.
struct Item {
    enum Kind : uint8_t { kChunk, kBytes, kEvent };
    Kind kind = kChunk;
    uint8_t code = 0;
    bool emit = false;
    bool rewrite = false;
    uint32_t suffix = 0;
    std::size_t offset = 0;  // chunk, bytes: where they start in the batch's input; event: its index
    std::size_t len = 0;     // chunk, bytes: their length in the input (0 for a chunk not emitted)
    std::size_t params = 0;  // chunk to rewrite: index of its picture's parameters
    std::size_t out_len = 0; // chunk, bytes: their output's length, set by the worker
    SliceQuantisers quantisers;  // chunk rewritten: its quantiser sums, set by the worker
};

struct Batch {
    std::vector<uint8_t> input;  // each chunk is followed by kChunkMargin zero bytes
    std::vector<Item> items;
    std::vector<PictureParams> params;
    std::vector<EngineEvent> events;
    std::vector<uint8_t> output;
    bool params_current = false;  // params.back() holds the headers as they are now
    std::atomic<bool> done{false};  // set by the worker under the engine's mutex, after the output
    bool failed = false;          // the worker ran out of memory; the output is incomplete

    void clear() {
        input.clear();
        items.clear();
        params.clear();
        events.clear();
        output.clear();
        params_current = false;
        done.store(false, std::memory_order_relaxed);
        failed = false;
    }
};

// Rewrites the batch's slices and assembles its output exactly as the
// engine does on the calling thread.
void rewrite_batch(Batch& b, SliceScratch& scratch) {
    try {
        b.output.reserve(b.input.size() + b.items.size());
        const auto append = [&b](const uint8_t* bytes, std::size_t n) { b.output.insert(b.output.end(), bytes, bytes + n); };
        for (Item& it : b.items) {
            const std::size_t start = b.output.size();
            if (it.kind == Item::kChunk && it.emit) {
                uint8_t* chunk = b.input.data() + it.offset;
                const bool rewritten =
                    it.rewrite && rewrite_slice(b.params[it.params], scratch, it.code, chunk, it.len);
                if (rewritten) it.quantisers = scratch.quantisers;
                chunk_output(append, it.code, chunk, it.len, rewritten ? &scratch.writer : nullptr);
                if (it.suffix != 0 && b.output.size() >= start + it.suffix) b.output.resize(b.output.size() - it.suffix);
            } else if (it.kind == Item::kBytes) {
                append(b.input.data() + it.offset, it.len);
            }
            it.out_len = b.output.size() - start;
        }
    } catch (const std::bad_alloc&) {
        b.failed = true;
    }
}

#endif

}  // namespace

unsigned worker_count(int64_t threads) {
    if (threads > 0) return static_cast<unsigned>(std::min<int64_t>(threads, kMaxWorkers));
#if QUORVEX_HAVE_THREADS
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
#else
    return 1;
#endif
}

#if QUORVEX_HAVE_THREADS

struct ParallelEngine::Impl {
    std::size_t batch_bytes = kBatchBytes;
    // Pictures ended one by one (finish after each) must be spread over the
    // workers: batches then hold a worker's share of the input between two
    // finishes, as it has been lately.
    std::size_t target = kBatchBytes;
    uint64_t since_finish = 0;  // input stored since the last finish
    uint64_t finish_span = 0;   // running mean of since_finish at a finish; 0 before the first
    bool finishing = false;     // begin_finish: every batch in flight is to be collected
    // The batches, used in turn: from `oldest`, in_flight of them are with
    // the workers or finished and not yet collected; `open` is collecting.
    std::vector<std::unique_ptr<Batch>> ring;
    std::size_t oldest = 0;
    std::size_t in_flight = 0;
    Batch* open = nullptr;
    ChunkerState* state = nullptr;
    // The count of picture output: batches finished are walked in stream
    // order, each picture event given the output of its picture. The walk
    // is at item walk_item of the batch walk_batch places after the oldest;
    // it runs ahead of collection for the rate-distortion mode's feedback.
    std::size_t walk_batch = 0;
    std::size_t walk_item = 0;
    uint64_t picture_output = 0;  // output of the current picture so far, across batches
    SliceQuantisers picture_quantisers;  // of the current picture's slices so far, across batches
    uint64_t pictures_walked = 0; // picture events counted

    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable batch_done;
    std::deque<Batch*> queue;  // handed over, not yet taken by a worker
    std::atomic<std::size_t> queued{0};  // queue.size(), readable without the lock
    bool stopping = false;
    std::vector<SliceScratch> scratch;  // one per worker
    SliceScratch own_scratch;           // the calling thread's, for batches it takes itself
    std::vector<std::thread> threads;

    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work_ready.notify_all();
        for (std::thread& t : threads) t.join();
        for (SliceScratch& s : scratch) release_scratch(s);
        release_scratch(own_scratch);
    }

    void run(Batch& b, SliceScratch& own) {
        rewrite_batch(b, own);
        {
            std::lock_guard<std::mutex> lock(mutex);
            b.done.store(true, std::memory_order_release);
        }
        batch_done.notify_all();
    }

    void work(SliceScratch& own) {
        for (;;) {
            Batch* b = nullptr;
            {
                for (int i = 0; i < kSpins && queued.load(std::memory_order_relaxed) == 0; ++i) pause();
                std::unique_lock<std::mutex> lock(mutex);
                work_ready.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) return;
                b = queue.front();
                queue.pop_front();
                queued.store(queue.size(), std::memory_order_relaxed);
            }
            run(*b, own);
        }
    }

    // A batch no worker has taken yet, taken off the queue; null when none.
    Batch* take_queued() {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty()) return nullptr;
        Batch* b = queue.back();  // the newest: the workers take from the front
        queue.pop_back();
        queued.store(queue.size(), std::memory_order_relaxed);
        return b;
    }

    void submit() {
        if (open == nullptr || open->items.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(open);
            queued.store(queue.size(), std::memory_order_relaxed);
        }
        work_ready.notify_one();
        ++in_flight;
        open = nullptr;
    }

    void wait_oldest() { wait_for(*ring[oldest]); }

    void wait_for(Batch& b) {
        for (int i = 0; i < kSpins; ++i) {
            if (b.done.load(std::memory_order_acquire)) return;
            pause();
        }
        std::unique_lock<std::mutex> lock(mutex);
        batch_done.wait(lock, [&b] { return b.done.load(std::memory_order_acquire); });
    }

    bool oldest_done() {
        return ring[oldest]->done.load(std::memory_order_acquire);
    }

    // Walks the rest of the batch at walk_batch, which must be finished:
    // each picture event gets its output, and the rate-distortion mode its
    // feedback. Stops after `until` picture events are counted.
    void walk(uint64_t until = UINT64_MAX) {
        Batch& b = *ring[(oldest + walk_batch) % ring.size()];
        for (; walk_item < b.items.size() && pictures_walked < until; ++walk_item) {
            const Item& it = b.items[walk_item];
            if (it.kind == Item::kChunk) {
                if (it.code == kPictureStartCode) {
                    picture_output = 0;
                    picture_quantisers = {};
                }
                picture_output += it.out_len;
                add_quantisers(picture_quantisers, it.quantisers);
            } else if (it.kind == Item::kBytes) {
                picture_output += it.out_len;  // the end-of-stream flush of a last picture
            } else if (it.kind == Item::kEvent) {
                EngineEvent& e = b.events[it.offset];
                if (e.kind == EventKind::kPicture) {
                    e.output_bytes = picture_output;
                    e.quantisers = picture_quantisers;
                    picture_output = 0;
                    picture_quantisers = {};
                    ++pictures_walked;
                    record_picture_output(*state, e);
                }
            }
        }
        if (walk_item == b.items.size()) {
            ++walk_batch;
            walk_item = 0;
        }
    }

    void resolve(uint64_t pictures) {
        while (pictures_walked < pictures) {
            if (walk_batch == in_flight) {
                if (open == nullptr || open->items.empty()) return;  // never: every event is in a batch
                submit();
            }
            Batch& b = *ring[(oldest + walk_batch) % ring.size()];
            // Rather than wait, the calling thread rewrites batches no worker has taken yet.
            if (!b.done.load(std::memory_order_acquire)) {
                while (Batch* q = take_queued()) run(*q, own_scratch);
                wait_for(b);
            }
            walk(pictures);
        }
    }

    // Moves the oldest batch's output and events to the state.
    void collect_oldest() {
        Batch& b = *ring[oldest];
        ChunkerState& s = *state;
        if (walk_batch == 0) walk();
        --walk_batch;
        for (const Item& it : b.items) {
            if (it.kind == Item::kEvent && s.sink.deliver != nullptr) s.sink.deliver(s.sink.user, b.events[it.offset]);
        }
        store_output(s, b.output.data(), b.output.size());
        if (b.failed) s.output_lost = true;
        b.clear();
        oldest = (oldest + 1) % ring.size();
        --in_flight;
    }

    Batch& open_batch() {
        if (open != nullptr) return *open;
        if (in_flight == ring.size()) {  // every batch is in flight: the oldest must make room
            wait_oldest();
            collect_oldest();
        }
        open = ring[(oldest + in_flight) % ring.size()].get();
        open->clear();
        return *open;
    }

    // Appends n bytes to the open batch's input, with `margin` zero bytes
    // behind them; returns where they start.
    std::size_t store(const uint8_t* bytes, std::size_t n, std::size_t margin) {
        std::vector<uint8_t>& in = open_batch().input;
        const std::size_t at = in.size();
        since_finish += n;
        in.insert(in.end(), bytes, bytes + n);
        in.insert(in.end(), margin, 0);
        return at;
    }

    // At a picture's or the stream's end: batches are sized from now on to
    // spread the input between such ends over the workers.
    void note_finish() {
        if (since_finish == 0) return;  // a repeated end: nothing came in between
        finish_span = finish_span == 0 ? since_finish : (3 * finish_span + since_finish) / 4;
        since_finish = 0;
        const uint64_t share = finish_span / threads.size();
        target = static_cast<std::size_t>(std::clamp<uint64_t>(share, std::min(kMinBatchBytes, batch_bytes), batch_bytes));
    }

    void add(Item it) {
        open->items.push_back(it);
        if (open->input.size() >= target || open->events.size() >= kBatchEvents) submit();
    }
};

ParallelEngine::ParallelEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ParallelEngine::~ParallelEngine() {
    if (impl_ != nullptr) discard();
}

std::unique_ptr<ParallelEngine> ParallelEngine::create(unsigned workers, std::size_t batch_bytes) {
    workers = std::clamp(workers, 1u, kMaxWorkers);
    try {
        auto impl = std::make_unique<Impl>();
        impl->batch_bytes = std::max<std::size_t>(batch_bytes, 1);
        impl->target = impl->batch_bytes;
        // Two batches per worker keep every worker busy while the calling
        // thread collects one and fills another.
        impl->ring.resize(2 * std::size_t{workers} + 2);
        for (auto& b : impl->ring) {
            b = std::make_unique<Batch>();
            b->input.reserve(std::min(impl->batch_bytes, kBatchBytes) + kChunkLimit + kChunkMargin);
        }
        impl->scratch.resize(workers);
        Impl* m = impl.get();
        for (unsigned i = 0; i < workers; ++i) {
            SliceScratch* own = &m->scratch[i];
            m->threads.emplace_back([m, own] { m->work(*own); });
        }
        return std::unique_ptr<ParallelEngine>(new ParallelEngine(std::move(impl)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::system_error&) {  // a thread could not be started; the started ones are joined
        return nullptr;
    }
}

void ParallelEngine::attach(ChunkerState& state) {
    impl_->state = &state;
    impl_->picture_output = state.picture_output;  // a picture may be under way
    impl_->picture_quantisers = state.picture_quantisers;
    impl_->pictures_walked = state.rate_pictures_ended;
    impl_->walk_batch = 0;
    impl_->walk_item = 0;
    state.log = this;
    state.end_of_input_rule = false;
}

void ParallelEngine::detach() {
    Impl& m = *impl_;
    if (m.state == nullptr) return;
    m.state->picture_output = m.picture_output;
    m.state->picture_quantisers = m.picture_quantisers;
    m.state->log = nullptr;
    m.state = nullptr;
}

unsigned ParallelEngine::workers() const { return static_cast<unsigned>(impl_->threads.size()); }

void ParallelEngine::collect_ready(std::size_t event_room) {
    Impl& m = *impl_;
    while (m.in_flight > 0 && m.oldest_done() && m.ring[m.oldest]->events.size() <= event_room) {
        event_room -= m.ring[m.oldest]->events.size();
        m.collect_oldest();
    }
}

bool ParallelEngine::begin_finish() {
    Impl& m = *impl_;
    m.note_finish();
    m.submit();
    m.finishing = m.in_flight > 0;
    return m.finishing;
}

bool ParallelEngine::finishing() const { return impl_->finishing && impl_->in_flight > 0; }

void ParallelEngine::collect_next() {
    Impl& m = *impl_;
    while (Batch* b = m.take_queued()) m.run(*b, m.own_scratch);
    m.wait_oldest();
    m.collect_oldest();
    if (m.in_flight == 0) m.finishing = false;
}

void ParallelEngine::finish() {
    Impl& m = *impl_;
    m.note_finish();
    m.submit();
    // Rather than wait, the calling thread rewrites batches no worker has
    // taken yet.
    while (Batch* b = m.take_queued()) m.run(*b, m.own_scratch);
    while (m.in_flight > 0) {
        m.wait_oldest();
        m.collect_oldest();
    }
}

void ParallelEngine::discard() {
    Impl& m = *impl_;
    if (m.open != nullptr) {
        m.open->clear();
        m.open = nullptr;
    }
    while (m.in_flight > 0) {
        m.wait_oldest();
        m.ring[m.oldest]->clear();
        m.oldest = (m.oldest + 1) % m.ring.size();
        --m.in_flight;
    }
    m.picture_output = 0;
    m.picture_quantisers = {};
    m.walk_batch = 0;
    m.walk_item = 0;
    m.finishing = false;
}

void ParallelEngine::chunk(const PictureParams& picture, uint8_t code, const uint8_t* chunk, std::size_t len,
                           bool emit, bool rewrite, uint32_t suffix) {
    Impl& m = *impl_;
    try {
        Batch& b = m.open_batch();
        Item it;
        it.kind = Item::kChunk;
        it.code = code;
        it.emit = emit;
        it.rewrite = rewrite && emit;
        it.suffix = suffix;
        if (it.rewrite) {
            // The headers change only at chunks that are not rewritten, so
            // one copy serves the slices up to the next such chunk.
            if (!b.params_current) {
                b.params.push_back(picture);
                b.params_current = true;
            }
            it.params = b.params.size() - 1;
        } else {
            b.params_current = false;
        }
        if (emit) {
            it.offset = m.store(chunk, len, kChunkMargin);
            it.len = len;
        }
        m.add(it);
    } catch (const std::bad_alloc&) {
        m.state->output_lost = true;
    }
}

void ParallelEngine::bytes(const uint8_t* bytes, std::size_t n) {
    Impl& m = *impl_;
    if (n == 0) return;
    try {
        Item it;
        it.kind = Item::kBytes;
        it.offset = m.store(bytes, n, 0);
        it.len = n;
        m.add(it);
    } catch (const std::bad_alloc&) {
        m.state->output_lost = true;
    }
}

void ParallelEngine::resolve_pictures(uint64_t pictures) { impl_->resolve(pictures); }

void ParallelEngine::event(const EngineEvent& e) {
    Impl& m = *impl_;
    try {
        Batch& b = m.open_batch();
        Item it;
        it.kind = Item::kEvent;
        it.offset = b.events.size();
        b.events.push_back(e);
        m.add(it);
    } catch (const std::bad_alloc&) {
        m.state->output_lost = true;
    }
}

#else  // no threads: no parallel engine exists

struct ParallelEngine::Impl {};
ParallelEngine::ParallelEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParallelEngine::~ParallelEngine() = default;
std::unique_ptr<ParallelEngine> ParallelEngine::create(unsigned, std::size_t) { return nullptr; }
void ParallelEngine::attach(ChunkerState&) {}
void ParallelEngine::detach() {}
unsigned ParallelEngine::workers() const { return 0; }
void ParallelEngine::collect_ready(std::size_t) {}
void ParallelEngine::finish() {}
bool ParallelEngine::begin_finish() { return false; }
bool ParallelEngine::finishing() const { return false; }
void ParallelEngine::collect_next() {}
void ParallelEngine::discard() {}
void ParallelEngine::chunk(const PictureParams&, uint8_t, const uint8_t*, std::size_t, bool, bool, uint32_t) {}
void ParallelEngine::bytes(const uint8_t*, std::size_t) {}
void ParallelEngine::event(const EngineEvent&) {}
void ParallelEngine::resolve_pictures(uint64_t) {}

#endif

}  // namespace quorvex
