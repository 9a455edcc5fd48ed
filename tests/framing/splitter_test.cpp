// Start-code splitter: chunk boundaries, the continuation and end-of-input
// rules, the chunk limit, and an output area that outgrows its first size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "engine/splitter.h"
#include "support/test_engine.h"
#include "quorvex/quorvex.h"
#include "support/stream_runner.h"

namespace quorvex {
namespace {

using test::Bytes;
using test::TestEngine;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(uint8_t byte, std::size_t n) { return Bytes(n, byte); }

// A sequence header of 176x144 without matrices: the dispatcher accepts it.
const Bytes kSequenceHeader = {0x00, 0x00, 0x01, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
const Bytes kPrefix = {0x00, 0x00, 0x01};

// A ChunkerState driven directly, as the compressor object drives it.
class Splitter {
public:
    Splitter() = default;

    // One call; returns its output.
    Bytes feed(const Bytes& in) {
        split_input(state_, in.data(), in.data() + in.size());
        return output();
    }
    // The input cut before each offset in cuts; returns the concatenated output.
    Bytes feed_cut(const Bytes& in, const std::vector<std::size_t>& cuts) {
        Bytes out;
        std::size_t from = 0;
        for (std::size_t to : cuts) {
            out = cat({out, feed(Bytes(in.begin() + static_cast<std::ptrdiff_t>(from),
                                       in.begin() + static_cast<std::ptrdiff_t>(to)))});
            from = to;
        }
        return cat({out, feed(Bytes(in.begin() + static_cast<std::ptrdiff_t>(from), in.end()))});
    }
    Bytes flush() {
        state_.out_area_len = 0;
        flush_pending(state_);
        return output();
    }
    Bytes output() const { return Bytes(state_.out_area, state_.out_area + state_.out_area_len); }
    Bytes pending() const { return Bytes(state_.chunk_buf, state_.chunk_fill); }
    const ChunkerState& state() const { return state_; }

private:
    TestEngine engine_;
    ChunkerState& state_ = engine_.state;
};

struct SplitCase {
    const char* name;
    Bytes input;
    Bytes output;        // of the call
    uint8_t code;        // value byte of the pending chunk
    Bytes pending;       // its bytes
    bool header_seen;    // the dispatcher accepted a sequence header
    Bytes flushed;       // what the end-of-stream flush appends
    bool split_neutral;  // cuts anywhere give the same concatenated output
};

const SplitCase kSplitCases[] = {
    {"header_then_extension_pending", cat({kSequenceHeader, kPrefix, {0xB5}}), cat({kSequenceHeader, kPrefix}),
     0xB5, {}, true, {0xB5}, true},
    // The extra zero ends the chunk before the start code and leaves with it.
    {"zero_stuffing", cat({{0xAA, 0x00}, kSequenceHeader, kPrefix, {0xB5, 0x42}}),
     cat({{0xAA, 0x00}, kSequenceHeader, kPrefix}), 0xB5, {0x42}, true, {0xB5, 0x42}, true},
    {"long_zero_stuffing", cat({repeat(0x00, 7), kSequenceHeader, kPrefix, {0xB8}}),
     cat({repeat(0x00, 7), kSequenceHeader, kPrefix}), 0xB8, {}, true, {0xB8}, true},
    // The value byte 00 does not start the next prefix: 00 01 B3 is chunk data.
    {"value_byte_not_counted", cat({kPrefix, {0x00}, {0x00, 0x01, 0xB3}, Bytes(kSequenceHeader.begin() + 4, kSequenceHeader.end())}),
     kPrefix, 0x00, cat({{0x00, 0x01, 0xB3}, Bytes(kSequenceHeader.begin() + 4, kSequenceHeader.end())}), false,
     cat({{0x00, 0x00, 0x01, 0xB3}, Bytes(kSequenceHeader.begin() + 4, kSequenceHeader.end())}), true},
    {"input_continuation_code_loses_value_byte", cat({kPrefix, {0xB4, 0x11, 0x22}, kPrefix, {0xB7}}),
     cat({kPrefix, {0x11, 0x22}, kPrefix}), 0xB7, {}, false, {0xB7}, true},
    {"last_call_ends_with_sequence_end", cat({kSequenceHeader, kPrefix, {0xB7}}), cat({kSequenceHeader, kPrefix}),
     0xB7, {}, true, {0xB7}, true},
    {"bytes_before_first_start_code", {0x12, 0x34, 0x00, 0x00, 0x00, 0x56, 0x00, 0x01, 0x00, 0x00},
     {}, 0xB4, {0x12, 0x34, 0x00, 0x00, 0x00, 0x56, 0x00, 0x01, 0x00, 0x00}, false,
     {0x12, 0x34, 0x00, 0x00, 0x00, 0x56, 0x00, 0x01, 0x00, 0x00}, true},
    // End of input inside a 0xBE chunk: it goes, with the prefix before it.
    {"end_of_input_after_sequence_end", cat({{0xAA, 0xBB}, kPrefix, {0xB7}, kPrefix, {0xBE, 0xFF}}),
     cat({{0xAA, 0xBB}, kPrefix, {0xB7}}), 0xB4, {}, false, {}, false},
    {"end_of_input_after_header", cat({kSequenceHeader, kPrefix, {0xBE, 0x00, 0x00}}), kSequenceHeader, 0xB4, {},
     true, {}, false},
    // A call whose last byte is the value byte 0xBE takes nothing back.
    {"call_ends_with_end_of_input_code", cat({{0xAA}, kPrefix, {0xB7}, kPrefix, {0xBE}}),
     cat({{0xAA}, kPrefix, {0xB7}, kPrefix}), 0xBE, {}, false, {0xBE}, true},
    // Exactly 3 bytes of output are kept, 4 lose their last 3.
    {"end_of_input_keeps_three_bytes", cat({kPrefix, {0xBE, 0xFF}}), kPrefix, 0xB4, {}, false, {}, false},
    {"end_of_input_takes_back_from_four", cat({{0xAA}, kPrefix, {0xBE, 0xFF}}), {0xAA}, 0xB4, {}, false, {},
     false},
};

std::vector<SplitCase> split_neutral_cases() {
    std::vector<SplitCase> cases;
    for (const SplitCase& c : kSplitCases) {
        if (c.split_neutral) cases.push_back(c);
    }
    return cases;
}

class SplitterCases : public ::testing::TestWithParam<SplitCase> {};
class SplitterCutCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitterCases, OneCall) {
    const SplitCase& c = GetParam();
    Splitter s;
    EXPECT_EQ(s.feed(c.input), c.output);
    EXPECT_EQ(s.state().chunk_code, c.code);
    EXPECT_EQ(s.pending(), c.pending);
    EXPECT_EQ(s.state().selection.need_sequence_header == 0, c.header_seen);
    EXPECT_EQ(s.flush(), c.flushed);
}

// Two cuts at every pair of positions, inside start codes included.
TEST_P(SplitterCutCases, CutsAnywhere) {
    const SplitCase& c = GetParam();
    const Bytes whole = cat({c.output, c.flushed});
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
        for (std::size_t j = i; j <= c.input.size(); ++j) {
            SCOPED_TRACE("cuts at " + std::to_string(i) + " and " + std::to_string(j));
            Splitter s;
            const Bytes out = s.feed_cut(c.input, {i, j});
            ASSERT_EQ(cat({out, s.flush()}), whole);
            ASSERT_EQ(s.state().chunk_code, c.code);
            ASSERT_EQ(s.state().selection.need_sequence_header == 0, c.header_seen);
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<SplitCase>& param_info) { return param_info.param.name; }

INSTANTIATE_TEST_SUITE_P(StartCodes, SplitterCases, ::testing::ValuesIn(kSplitCases), case_name);
// A cut inside a 0xBE chunk changes the output by design; the other cases
// must not depend on cuts.
INSTANTIATE_TEST_SUITE_P(StartCodes, SplitterCutCases, ::testing::ValuesIn(split_neutral_cases()), case_name);

TEST(SplitterEndOfInput, ChunkPendingFromAnEarlierCall) {
    // The rule looks at the chunk being collected when the call ends, even
    // when its start code came in an earlier call.
    Splitter s;
    EXPECT_EQ(s.feed(cat({{0xAA}, kPrefix, {0xBE}})), cat({{0xAA}, kPrefix}));
    EXPECT_EQ(s.feed({0xFF, 0xFF}), Bytes{});
    EXPECT_EQ(s.state().chunk_code, kContinuationCode);
    EXPECT_EQ(s.pending(), Bytes{});
    EXPECT_EQ(s.flush(), Bytes{});

    Splitter t;
    EXPECT_EQ(t.feed(cat({{0xAA, 0xBB}, kPrefix, {0xBE, 0x11, 0x00, 0x00}})), (Bytes{0xAA, 0xBB}));
    // The discarded bytes 00 00 do not join 01 B3 of the next call into a
    // start code.
    EXPECT_EQ(t.feed({0x01, 0xB3, 0x00, 0x00}), Bytes{});
    EXPECT_EQ(t.state().chunk_code, kContinuationCode);
    EXPECT_EQ(t.flush(), (Bytes{0x01, 0xB3, 0x00, 0x00}));
}

TEST(SplitterChunkLimit, RunOneByteLongerThanTheLimit) {
    const Bytes input = cat({kPrefix, {0xB2}, repeat(0x55, kChunkLimit + 1)});
    Splitter s;
    // The first kChunkLimit bytes leave with the value 0xB2, the last byte
    // starts a chunk without a value byte of its own.
    EXPECT_EQ(s.feed(input), cat({kPrefix, {0xB2}, repeat(0x55, kChunkLimit)}));
    EXPECT_EQ(s.state().chunk_code, kContinuationCode);
    EXPECT_EQ(s.pending(), Bytes{0x55});
    EXPECT_EQ(s.flush(), Bytes{0x55});

    for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{
             {1}, {4}, {5}, {kChunkLimit + 3}, {kChunkLimit + 4}, {1000, 2000, kChunkLimit}}) {
        SCOPED_TRACE("first cut at " + std::to_string(cuts.front()));
        Splitter t;
        const Bytes out = t.feed_cut(input, cuts);
        EXPECT_EQ(cat({out, t.flush()}), input);
    }
}

TEST(SplitterChunkLimit, FullChunkIsCutWhenMoreInputArrives) {
    Splitter s;
    EXPECT_EQ(s.feed(cat({kPrefix, {0xB2}, repeat(0x66, kChunkLimit)})), kPrefix);
    EXPECT_EQ(s.state().chunk_code, 0xB2);
    EXPECT_EQ(s.pending().size(), kChunkLimit);
    EXPECT_EQ(s.feed({0x77}), cat({{0xB2}, repeat(0x66, kChunkLimit)}));
    EXPECT_EQ(s.state().chunk_code, kContinuationCode);
    EXPECT_EQ(s.pending(), Bytes{0x77});
}

TEST(SplitterChunkLimit, StartCodeDetectorCarriesAcrossTheCut) {
    // The cut falls between 00 00 and 01 B3: the sequence header is still found.
    const Bytes body = cat({repeat(0x55, kChunkLimit - 2), {0x00, 0x00}});
    const Bytes input = cat({kPrefix, {0xB2}, body, Bytes(kSequenceHeader.begin() + 2, kSequenceHeader.end()), kPrefix,
                             {0xB5}});
    Splitter s;
    const Bytes out = s.feed(input);
    EXPECT_EQ(s.state().selection.need_sequence_header, 0);
    EXPECT_EQ(s.state().chunk_code, 0xB5);
    EXPECT_EQ(out, Bytes(input.begin(), input.end() - 1));
}

// Runs body in a child process under a time limit: a hang fails the test
// instead of stopping the suite, and an output area the body grows stays
// in the child.
void expect_in_child(const std::function<bool()>& body) {
    EXPECT_EXIT(
        {
            alarm(120);
            std::_Exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Header-free bytes with a start code every 1,000 bytes: slices, headers and
// user data before any sequence header all pass through verbatim.
Bytes header_free_stream(std::size_t size) {
    static constexpr uint8_t kCodes[] = {0xB2, 0x01, 0x00, 0xAF, 0xB5, 0xB7, 0xB8, 0x2A};
    Bytes in(size);
    for (std::size_t i = 0; i < size; ++i) in[i] = static_cast<uint8_t>(0x40 + i % 97);
    for (std::size_t i = 0, k = 0; i + 4 <= size; i += 1000, ++k) {
        in[i] = 0x00;
        in[i + 1] = 0x00;
        in[i + 2] = 0x01;
        in[i + 3] = kCodes[k % std::size(kCodes)];
    }
    return in;
}

// Feeds `in` in one Process call and returns the concatenated output; the
// destination is checked for writes past the bytes reported.
bool one_call_delivers_everything(Compressor* q, const Bytes& in) {
    Bytes area(in.size() + 65536, 0xCC);
    int32_t produced = -1;
    q->Reset();
    const int32_t pictures = q->Process(in.data(), static_cast<int32_t>(in.size()));
    q->TakeOutput(area.data(), &produced);
    Bytes out(area.begin(), area.begin() + std::max(produced, 0));
    for (std::size_t i = static_cast<std::size_t>(std::max(produced, 0)); i < area.size(); ++i) {
        if (area[i] != 0xCC) {
            std::fprintf(stderr, "TakeOutput wrote past the %d bytes it reported\n", produced);
            return false;
        }
    }
    q->Flush();
    q->TakeOutput(area.data(), &produced);
    out.insert(out.end(), area.begin(), area.begin() + std::max(produced, 0));
    if (pictures != 0 || out != in) {
        std::fprintf(stderr, "pictures %d, output %zu bytes of %zu, %s\n", pictures, out.size(), in.size(),
                     out == in ? "equal" : "different");
        return false;
    }
    return true;
}

TEST(OutputArea, OneCallMayProduceMoreThanTheDocumentedCapacity) {
    const Bytes in = header_free_stream(600 * 1024);
    expect_in_child([&] {
        Compressor* q = CreateQuorvex();
        const bool ok = one_call_delivers_everything(q, in);
        q->Release();
        return ok;
    });
}

TEST(OutputArea, StreamsAfterTheAreaHasGrownWork) {
    const Bytes in = header_free_stream(600 * 1024);
    const Bytes fixture = test::read_file(test::data_path("tiny_m1_qcif_ibbp.m1v"));
    const Bytes expected = test::read_file(test::data_path("expected/tiny_m1_qcif_ibbp.m1v.out"));
    expect_in_child([&] {
        Compressor* q = CreateQuorvex();
        bool ok = one_call_delivers_everything(q, in);
        // The same object after Reset, then a new object: the grown area is
        // shared storage and must stay usable.
        ok = one_call_delivers_everything(q, in) && ok;
        q->Release();
        const test::RunResult again = test::run_stream(fixture);
        if (again.output != expected) {
            std::fprintf(stderr, "fixture after growth: %zu bytes, expected %zu\n", again.output.size(),
                         expected.size());
            ok = false;
        }
        return ok;
    });
}

}  // namespace
}  // namespace quorvex
