// The parallel engine against the engine on the calling thread: the same
// output bytes and the same events, in the same order, for every number of
// workers, every batch size (down to one chunk per batch, so that batches
// finish out of order) and every way the input is cut and pictures are
// ended early.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/parallel_engine.h"
#include "support/stream_runner.h"
#include "support/test_engine.h"

namespace quorvex::test {
namespace {

// How one run drives the engine: input pieces of 1..max_piece bytes, and
// after a piece, with probability end_picture_percent, a picture cut there.
struct Driving {
    std::size_t max_piece;
    int end_picture_percent;
    uint32_t seed;
};

struct Outcome {
    Bytes output;
    std::vector<EngineEvent> events;
    bool lost = false;
    EngineError error = EngineError::kNone;
};

// Runs input through the engine, on the pool when one is given, and takes
// the output area after each step as a host would.
Outcome run(const Bytes& input, const Driving& driving, ParallelEngine* pool, double ratio = 0) {
    TestEngine engine;
    engine.state.end_of_input_rule = false;
    if (ratio > 0) {
        engine.state.target_ratio = ratio;
        reset_stream(engine.state);
    }
    if (pool != nullptr) pool->attach(engine.state);
    Outcome o;
    auto take = [&] {
        const uint8_t* area = engine.state.out_area;
        o.output.insert(o.output.end(), area, area + engine.state.out_area_len);
        engine.state.out_area_len = 0;
    };
    std::mt19937 rng(driving.seed);
    std::size_t at = 0;
    while (at < input.size() && engine.state.error == EngineError::kNone) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % driving.max_piece, input.size() - at);
        split_input(engine.state, input.data() + at, input.data() + at + n);
        at += n;
        if (pool != nullptr) pool->collect_ready();
        take();
        if (static_cast<int>(rng() % 100) < driving.end_picture_percent) {
            end_picture(engine.state);
            if (pool != nullptr) pool->finish();  // a picture cut delivers everything before it
            take();
        }
    }
    if (engine.state.error == EngineError::kNone) flush_pending(engine.state);
    if (pool != nullptr) pool->finish();
    take();
    o.events = engine.events;
    o.lost = engine.state.output_lost;
    o.error = engine.state.error;
    return o;
}

void expect_same(const Outcome& want, const Outcome& got, const std::string& what) {
    EXPECT_EQ(got.output, want.output) << what;
    EXPECT_EQ(got.error, want.error) << what;
    EXPECT_FALSE(got.lost) << what;
    ASSERT_EQ(got.events.size(), want.events.size()) << what;
    for (std::size_t i = 0; i < want.events.size(); ++i) {
        const EngineEvent& a = want.events[i];
        const EngineEvent& b = got.events[i];
        EXPECT_EQ(std::tie(a.kind, a.kept, a.drop_reason, a.coding_type, a.temporal_reference, a.picture_structure,
                           a.input_bytes, a.output_bytes, a.chroma_format),
                  std::tie(b.kind, b.kept, b.drop_reason, b.coding_type, b.temporal_reference, b.picture_structure,
                           b.input_bytes, b.output_bytes, b.chroma_format))
            << what << ", event " << i;
        EXPECT_EQ(std::tie(a.quantisers.in_sum, a.quantisers.in_count, a.quantisers.out_sum, a.quantisers.out_count),
                  std::tie(b.quantisers.in_sum, b.quantisers.in_count, b.quantisers.out_sum, b.quantisers.out_count))
            << what << ", quantisers of event " << i;
    }
}

// Picture events with quantisers, so that comparing them means something.
std::size_t pictures_with_quantisers(const Outcome& o) {
    std::size_t n = 0;
    for (const EngineEvent& e : o.events) n += e.kind == EventKind::kPicture && e.quantisers.in_count > 0 ? 1 : 0;
    return n;
}

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data_path(""))) {
        const std::string ext = e.path().extension().string();
        if (ext == ".m2v" || ext == ".m1v") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every fixture, one after the other: sequence headers that change the
// picture size, open GOPs and a 4:2:2 stream last, whose rejection stops it.
Bytes all_fixtures() {
    Bytes all;
    for (const std::string& name : fixture_names()) {
        if (name != "reject_422.m2v") all = concat(all, read_file(data_path(name)));
    }
    return concat(all, read_file(data_path("reject_422.m2v")));
}

TEST(ParallelEngine, SameOutputAndEventsAsTheCallingThread) {
    struct Case {
        unsigned workers;
        std::size_t batch_bytes;
    };
    const Case cases[] = {{1, 1}, {2, 1}, {3, 4000}, {8, 1}, {8, 30000}, {3, kBatchBytes}};
    const Driving drivings[] = {{70000, 0, 1}, {5000, 10, 2}, {300, 3, 3}};
    std::vector<std::pair<std::string, Bytes>> streams;
    for (const std::string& name : fixture_names()) streams.emplace_back(name, read_file(data_path(name)));
    streams.emplace_back("all fixtures", all_fixtures());
    for (const Case& c : cases) {
        std::unique_ptr<ParallelEngine> pool = ParallelEngine::create(c.workers, c.batch_bytes);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->workers(), c.workers);
        for (const auto& [name, input] : streams) {
            for (const Driving& d : drivings) {
                const std::string what = name + ", " + std::to_string(c.workers) + " workers, batches of " +
                                         std::to_string(c.batch_bytes) + ", pieces up to " +
                                         std::to_string(d.max_piece) + ", seed " + std::to_string(d.seed);
                const Outcome want = run(input, d, nullptr);
                if (name != "reject_422.m2v") {
                    EXPECT_GT(pictures_with_quantisers(want), 0u) << what;
                }
                expect_same(want, run(input, d, pool.get()), what);
                // The output before the rejected stream is all there, and the rejection is the last event.
                if (name == "all fixtures") {
                    EXPECT_EQ(want.error, EngineError::kUnsupportedChroma);
                    EXPECT_EQ(want.events.back().kind, EventKind::kRejectedExtension);
                }
            }
        }
    }
}

// The rate-distortion mode learns from the output of earlier pictures,
// which workers finish late and in any order: its lambdas, and so its
// output, must still be those of the calling thread.
TEST(ParallelEngine, RateDistortionModeGivesTheCallingThreadsOutput) {
    struct Case {
        unsigned workers;
        std::size_t batch_bytes;
    };
    const Case cases[] = {{1, 1}, {3, 1}, {8, 4000}, {3, kBatchBytes}};
    const Driving drivings[] = {{70000, 0, 1}, {300, 3, 3}};
    const Bytes input = all_fixtures();
    for (const double ratio : {0.9, 0.5}) {
        const Outcome fixed = run(input, drivings[0], nullptr);
        const Outcome rd = run(input, drivings[0], nullptr, ratio);
        EXPECT_LT(fixed.output.size(), rd.output.size()) << "the mode ran, not the fixed rules";
        for (const Case& c : cases) {
            std::unique_ptr<ParallelEngine> pool = ParallelEngine::create(c.workers, c.batch_bytes);
            ASSERT_NE(pool, nullptr);
            for (const Driving& d : drivings) {
                const std::string what = "ratio " + std::to_string(ratio) + ", " + std::to_string(c.workers) +
                                         " workers, batches of " + std::to_string(c.batch_bytes) + ", seed " +
                                         std::to_string(d.seed);
                expect_same(run(input, d, nullptr, ratio), run(input, d, pool.get(), ratio), what);
            }
        }
    }
}

// A picture's quantisers: the fixed rules write the quantisers they read;
// a dropped picture's slices are not parsed and count for nothing; a slice
// that goes out verbatim (the last one of a stream without a sequence end
// code, as flush_pending emits it) counts for nothing either.
TEST(ParallelEngine, PictureQuantisersUnderTheFixedRules) {
    for (const std::string& name : fixture_names()) {
        if (name == "reject_422.m2v") continue;
        const Outcome o = run(read_file(data_path(name)), {70000, 0, 1}, nullptr);
        std::size_t kept = 0;
        std::size_t with = 0;
        for (const EngineEvent& e : o.events) {
            if (e.kind != EventKind::kPicture) continue;
            const SliceQuantisers& q = e.quantisers;
            EXPECT_EQ(q.in_sum, q.out_sum) << name;
            EXPECT_EQ(q.in_count, q.out_count) << name;
            if (!e.kept) {
                EXPECT_EQ(q.in_count, 0u) << name;
                continue;
            }
            ++kept;
            with += q.in_count > 0 ? 1 : 0;
            // quantiser_scale is 1..112 on every macroblock counted.
            EXPECT_LE(q.in_count, q.in_sum) << name;
            EXPECT_LE(q.in_sum, 112u * q.in_count) << name;
        }
        EXPECT_EQ(with, kept) << name << ": every kept picture has macroblocks with blocks";
    }
    // Without a sequence end code, a stream's last slice goes out as it came.
    const Bytes open_input = read_file(data_path("m2_qcif_closedgop.m2v"));
    ASSERT_NE(open_input[open_input.size() - 1], 0xB7);
    const Outcome open = run(open_input, {1u << 30, 0, 1}, nullptr);
    const Outcome whole = run(concat(open_input, {0x00, 0x00, 0x01, 0xB7}), {1u << 30, 0, 1}, nullptr);
    ASSERT_EQ(open.events.size(), whole.events.size());
    const SliceQuantisers& a = whole.events.back().quantisers;
    const SliceQuantisers& b = open.events.back().quantisers;
    EXPECT_GT(b.in_count, 0u);
    EXPECT_LT(b.in_count, a.in_count);
    EXPECT_EQ(b.out_count, b.in_count);
    for (std::size_t i = 0; i + 1 < whole.events.size(); ++i) {
        EXPECT_EQ(open.events[i].quantisers.in_sum, whole.events[i].quantisers.in_sum) << i;
    }
}

// A slice the rewriter refuses (cut inside a block, so that its parse runs
// into the next start code) goes out verbatim and adds nothing: neither the
// macroblocks parsed before the cut nor what the parse made of the rest.
TEST(ParallelEngine, ARefusedSliceAddsNoQuantisers) {
    const Bytes input = read_file(data_path("m2_qcif_closedgop.m2v"));  // 11 macroblocks a slice, scale 6
    // The second slice of the first picture, cut to its first 12 bytes.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 < input.size(); ++i) {
        if (input[i] == 0 && input[i + 1] == 0 && input[i + 2] == 1) starts.push_back(i);
    }
    std::size_t picture = 0;
    while (picture < starts.size() && input[starts[picture] + 3] != 0x00) ++picture;
    std::size_t second = picture;
    while (second < starts.size() && input[starts[second] + 3] != 0x02) ++second;
    ASSERT_LT(second + 1, starts.size());
    ASSERT_GT(starts[second + 1] - starts[second], 4u + 12u);
    Bytes cut(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(starts[second] + 4 + 12));
    cut.insert(cut.end(), input.begin() + static_cast<std::ptrdiff_t>(starts[second + 1]), input.end());

    const Outcome whole = run(input, {1u << 30, 0, 1}, nullptr);
    std::unique_ptr<ParallelEngine> pool = ParallelEngine::create(3, 1);
    ASSERT_NE(pool, nullptr);
    for (ParallelEngine* engine : {static_cast<ParallelEngine*>(nullptr), pool.get()}) {
        SCOPED_TRACE(engine == nullptr ? "calling thread" : "3 workers");
        const Outcome damaged = run(cut, {1u << 30, 0, 1}, engine);
        ASSERT_EQ(damaged.events.size(), whole.events.size());
        const SliceQuantisers& a = whole.events.front().quantisers;
        const SliceQuantisers& b = damaged.events.front().quantisers;
        EXPECT_EQ(a.in_count, 99u);
        EXPECT_EQ(a.in_sum, 6u * 99);
        EXPECT_EQ(b.in_count, 88u);
        EXPECT_EQ(b.in_sum, 6u * 88);
        EXPECT_EQ(b.out_count, 88u);
        EXPECT_EQ(b.out_sum, 6u * 88);
        // The cut slice is in the output as it came.
        const Bytes slice(cut.begin() + static_cast<std::ptrdiff_t>(starts[second]),
                          cut.begin() + static_cast<std::ptrdiff_t>(starts[second] + 4 + 12 + 3));
        EXPECT_NE(std::search(damaged.output.begin(), damaged.output.end(), slice.begin(), slice.end()),
                  damaged.output.end());
    }
}

TEST(ParallelEngine, DiscardDropsWorkInFlightAndTheNextStreamIsClean) {
    const Bytes input = read_file(data_path("m2_cif_dc9_ibp.m2v"));
    const Driving whole{1u << 30, 0, 1};
    const Outcome want = run(input, whole, nullptr);
    std::unique_ptr<ParallelEngine> pool = ParallelEngine::create(3, 1);
    ASSERT_NE(pool, nullptr);
    {
        TestEngine engine;
        engine.state.end_of_input_rule = false;
        pool->attach(engine.state);
        split_input(engine.state, input.data(), input.data() + input.size() / 2);
        pool->discard();  // batches still with the workers
        pool->detach();
    }
    expect_same(want, run(input, whole, pool.get()), "after a discard");
}

// A host's event queue is bounded (the streaming interface keeps 1024): a
// batch brings at most kBatchEvents events, a budgeted collect stays within
// its budget, and finishing step by step delivers one batch at a time, so
// that a host taking its events between calls loses none. Batches here are
// closed by their events alone.
TEST(ParallelEngine, EventsComeAtMostABatchAtATime) {
    const Bytes one = read_file(data_path("tiny_m1_qcif_ibbp.m1v"));  // 9 pictures in 11.6 KB
    Bytes input;
    for (int i = 0; i < 100; ++i) input = concat(input, one);
    const Outcome want = run(input, {1u << 30, 0, 1}, nullptr);
    ASSERT_GT(want.events.size(), 8 * kBatchEvents);

    std::unique_ptr<ParallelEngine> pool = ParallelEngine::create(2, std::size_t{1} << 30);
    ASSERT_NE(pool, nullptr);
    TestEngine engine;
    engine.state.end_of_input_rule = false;
    pool->attach(engine.state);
    Bytes output;
    std::size_t largest = 0;
    auto step = [&](auto&& collect) {
        const std::size_t before = engine.events.size();
        collect();
        largest = std::max(largest, engine.events.size() - before);
        output.insert(output.end(), engine.state.out_area, engine.state.out_area + engine.state.out_area_len);
        engine.state.out_area_len = 0;
    };
    for (std::size_t at = 0; at < input.size(); at += 8192) {
        const std::size_t n = std::min<std::size_t>(8192, input.size() - at);
        step([&] { split_input(engine.state, input.data() + at, input.data() + at + n); });
        const std::size_t events = engine.events.size();
        step([&] { pool->collect_ready(0); });  // no room: no event may come
        EXPECT_EQ(engine.events.size(), events);
        step([&] { pool->collect_ready(kBatchEvents); });
    }
    flush_pending(engine.state);
    bool any = pool->begin_finish();
    while (any && pool->finishing()) step([&] { pool->collect_next(); });
    EXPECT_LE(largest, 3 * kBatchEvents);  // a piece of 8 KiB may close a few batches, each collected to make room
    pool->detach();

    EXPECT_EQ(output, want.output);
    ASSERT_EQ(engine.events.size(), want.events.size());
    for (std::size_t i = 0; i < want.events.size(); ++i) {
        EXPECT_EQ(engine.events[i].output_bytes, want.events[i].output_bytes) << i;
    }
}

TEST(ParallelEngine, WorkerCountForZeroIsOnePerCore) {
    EXPECT_GE(worker_count(0), 1u);
    EXPECT_EQ(worker_count(1), 1u);
    EXPECT_EQ(worker_count(5), 5u);
}

}  // namespace
}  // namespace quorvex::test
