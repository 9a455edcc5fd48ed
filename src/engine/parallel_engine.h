// Parallel slice rewriting: the splitter and the picture selector run on the
// calling thread as always; the chunks they complete are collected into
// batches that worker threads rewrite, each with its own scratch area, and
// the batches' output is put back into the engine's output area in stream
// order, with the events at their places.
//
// A batch holds copies of its chunks and one copy of the parameters of each
// picture whose slices it holds, so that a worker reads nothing the calling
// thread may change. A fixed number of batches exists; when all are in
// flight, the calling thread waits for the oldest, so the input held is
// bounded whatever the stream's length.
#ifndef QUORVEX_ENGINE_PARALLEL_ENGINE_H
#define QUORVEX_ENGINE_PARALLEL_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/splitter.h"

namespace quorvex {

// Input bytes a batch collects before it is handed to a worker: a picture
// or two of a DVD stream, dozens of slices, so that hand-offs stay rare
// beside the work. When pictures are ended one by one, batches are smaller
// (a worker's share of a picture), so that each picture is spread over the
// workers.
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// Events a batch holds at most: the output of a batch brings its events at
// once, and a host's queue of events must be able to take them.
inline constexpr std::size_t kBatchEvents = 64;

// Worker threads for a thread-count parameter: 0 means one per core.
unsigned worker_count(int64_t threads);

class ParallelEngine final : public OrderedLog {
public:
    // An engine with `workers` threads (at least 1), or null when they
    // cannot be started (or on hosts built without threads). batch_bytes
    // below kBatchBytes is for tests: 1 makes every chunk a batch.
    static std::unique_ptr<ParallelEngine> create(unsigned workers, std::size_t batch_bytes = kBatchBytes);
    ~ParallelEngine();
    ParallelEngine(const ParallelEngine&) = delete;
    ParallelEngine& operator=(const ParallelEngine&) = delete;

    // Takes over the state's output: its chunks, output and events come here
    // from now on, and the finished batches' output and events go back to it.
    // The state must not use the end-of-input rule. Nothing may be in
    // flight (a new engine, or after finish or discard).
    void attach(ChunkerState& state);
    // Gives the state its output back, after finish: it works on the calling
    // thread again from the next chunk on.
    void detach();

    // Moves the output of the batches finished so far, oldest first, into
    // the state's output area and delivers their events, as long as their
    // events fit in event_room; does not wait.
    void collect_ready(std::size_t event_room = SIZE_MAX);
    // Hands over the batch being collected, waits for every batch and moves
    // all their output to the state: afterwards the output area holds
    // everything the engine has completed.
    void finish();
    // The same in steps: begin_finish hands over the batch being collected
    // and returns whether batches are in flight; while finishing() is true,
    // collect_next waits for the oldest batch and moves its output.
    bool begin_finish();
    bool finishing() const;
    void collect_next();
    // Drops every batch and its output (after waiting for those in flight),
    // for a new stream.
    void discard();

    unsigned workers() const;

    void chunk(const PictureParams& picture, uint8_t code, const uint8_t* chunk, std::size_t len, bool emit,
               bool rewrite, uint32_t suffix) override;
    void bytes(const uint8_t* bytes, std::size_t n) override;
    void event(const EngineEvent& event) override;
    void resolve_pictures(uint64_t pictures) override;

    struct Impl;

private:
    explicit ParallelEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvex

#endif  // QUORVEX_ENGINE_PARALLEL_ENGINE_H
