// The compressor object's operations as a host calls them: empty calls,
// output not taken, the storage all objects share, Reserved, Reset in the
// middle of a stream, and calls before the first Reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "quorvex/quorvex.h"
#include "support/stream_runner.h"

// Tests include the public header as hosts do: the library's own
// definition (export rather than import on Windows) stays in its targets.
#if defined(QUORVEX_BUILDING_LIBRARY)
#error "QUORVEX_BUILDING_LIBRARY reaches code outside the library"
#endif

namespace quorvex::test {
namespace {

// Closed GOPs: every picture is kept.
constexpr const char* kStream = "m2_qcif_closedgop.m2v";
// Starts with an open GOP: its leading pictures are dropped.
constexpr const char* kOpenStart = "tiny_opengop_start_altscan.m2v";

Bytes expected_output(const char* name) { return read_file(data_path(std::string("expected/") + name + ".out")); }

std::vector<std::size_t> start_code_offsets(const Bytes& in) {
    std::vector<std::size_t> at;
    for (std::size_t p = 0; p + 3 < in.size(); ++p) {
        if (in[p] == 0 && in[p + 1] == 0 && in[p + 2] == 1) at.push_back(p);
    }
    return at;
}

// One compressor object with a host's output buffer.
class Session {
public:
    Session() : q_(CreateQuorvex()), area_(static_cast<std::size_t>(kOutputCapacity)) {}
    ~Session() {
        if (q_ != nullptr) q_->Release();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Compressor* operator->() const { return q_; }
    int32_t process(const Bytes& in, std::size_t from, std::size_t to) {
        return q_->Process(in.data() + from, static_cast<int32_t>(to - from));
    }
    Bytes take() {
        int32_t produced = -1;
        q_->TakeOutput(area_.data(), &produced);
        EXPECT_GE(produced, 0);
        EXPECT_LE(produced, kOutputCapacity);
        return Bytes(area_.begin(), area_.begin() + std::max(produced, 0));
    }
    // Feeds in[from, end) in one call, then ends the stream; returns all output.
    Bytes finish(const Bytes& in, std::size_t from, int32_t* pictures = nullptr) {
        const int32_t n = from < in.size() ? process(in, from, in.size()) : 0;
        if (pictures != nullptr) *pictures = n;
        Bytes out = take();
        q_->Flush();
        const Bytes tail = take();
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }

private:
    Compressor* q_;
    Bytes area_;
};

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Compressor, ZeroLengthProcessEmptiesTheAreaAndCompletesNothing) {
    const Bytes in = read_file(data_path(kStream));
    constexpr std::size_t kCut = 5000;
    // What the second run gives without the empty calls. Every object works
    // on the same storage, so this reference runs before the object under
    // test starts its stream, not beside it.
    Bytes second;
    {
        Session ref;
        ref->Reset();
        ref.process(in, 0, kCut);
        ref.take();
        ref.process(in, kCut, 2 * kCut);
        second = ref.take();
    }
    ASSERT_FALSE(second.empty());

    Session s;
    ASSERT_NE(s.operator->(), nullptr);
    s->Reset();
    s.process(in, 0, kCut);
    const Bytes first = s.take();
    ASSERT_FALSE(first.empty());

    s.process(in, kCut, 2 * kCut);  // output left in the area
    const uint8_t byte = 0;
    EXPECT_EQ(s->Process(&byte, 0), 0);
    EXPECT_EQ(s.take(), Bytes{});
    EXPECT_EQ(s->Process(nullptr, 0), 0);
    EXPECT_EQ(s.take(), Bytes{});

    // The stream goes on from where the non-empty calls left it.
    EXPECT_EQ(cat(first, cat(second, s.finish(in, 2 * kCut))), expected_output(kStream));
}

// Every object works on one static storage (hence one object in a stream
// at a time), and Reset on any object reinitialises it, whatever another
// object left there.
TEST(Compressor, AllObjectsShareOneStorageThatResetReinitialises) {
    const Bytes in = read_file(data_path(kStream));
    const Bytes other = read_file(data_path(kOpenStart));
    const std::size_t half = in.size() / 2;
    Session a;
    Session b;
    a->Reset();
    a.process(in, 0, half);
    const Bytes a_first = a.take();
    ASSERT_FALSE(a_first.empty());

    // b's Reset and stream run on the storage a is in the middle of using.
    b->Reset();
    EXPECT_EQ(b.finish(other, 0), expected_output(kOpenStart));

    // a's stream went with the storage: its second half no longer fits it.
    EXPECT_NE(cat(a_first, a.finish(in, half)), expected_output(kStream));

    // a's own Reset reinitialises the storage b left behind.
    a->Reset();
    EXPECT_EQ(a.finish(in, 0), expected_output(kStream));
}

TEST(Compressor, OutputNotTakenBeforeTheNextProcessIsLost) {
    const Bytes in = read_file(data_path(kStream));
    const std::size_t c1 = 7000, c2 = 30000;
    Session ref;
    ref->Reset();
    const int32_t p1 = ref.process(in, 0, c1);
    const Bytes out1 = ref.take();
    const int32_t p2 = ref.process(in, c1, c2);
    const Bytes out2 = ref.take();
    ASSERT_FALSE(out1.empty());
    ASSERT_FALSE(out2.empty());

    Session s;
    s->Reset();
    EXPECT_EQ(s.process(in, 0, c1), p1);
    EXPECT_EQ(s.process(in, c1, c2), p2);
    EXPECT_EQ(s.take(), out2);
    EXPECT_EQ(cat(out1, cat(out2, s.finish(in, c2))), expected_output(kStream));
}

TEST(Compressor, TakeOutputWithNothingPendingLeavesTheDestinationAlone) {
    const Bytes in = read_file(data_path(kStream));
    struct State {
        const char* name;
        void (*enter)(Session&, const Bytes&);
    };
    const State states[] = {
        {"created", [](Session&, const Bytes&) {}},
        {"after Reset", [](Session& s, const Bytes&) { s->Reset(); }},
        {"after a taken Process",
         [](Session& s, const Bytes& b) {
             s->Reset();
             s.process(b, 0, 9000);
             s.take();
         }},
        {"after Process completing nothing",
         [](Session& s, const Bytes& b) {
             s->Reset();
             s.process(b, 0, 2);
         }},
        {"after Flush and TakeOutput", [](Session& s, const Bytes& b) { s.finish(b, 0); }},
    };
    for (const State& st : states) {
        SCOPED_TRACE(st.name);
        Session s;
        st.enter(s, in);
        Bytes dest(static_cast<std::size_t>(kOutputCapacity), 0x5A);
        int32_t produced = -7;
        s->TakeOutput(dest.data(), &produced);
        EXPECT_EQ(produced, 0);
        EXPECT_EQ(dest, Bytes(dest.size(), 0x5A));
    }
}

TEST(Compressor, ReservedChangesNothing) {
    const Bytes in = read_file(data_path(kOpenStart));
    const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xB4, 0xBE, 0x12345678};
    Session s;
    s->Reserved(0xFFFFFFFF);  // before Reset too
    s->Reset();
    Bytes out;
    int32_t pictures = 0;
    std::size_t k = 0;
    for (std::size_t at = 0; at < in.size(); at += 4096, ++k) {
        s->Reserved(values[k % std::size(values)]);
        pictures += s.process(in, at, std::min(in.size(), at + 4096));
        s->Reserved(values[(k + 3) % std::size(values)]);
        out = cat(out, s.take());
    }
    s->Reserved(7);
    s->Flush();
    s->Reserved(8);
    out = cat(out, s.take());
    EXPECT_EQ(out, expected_output(kOpenStart));
    EXPECT_EQ(pictures, run_stream(in).pictures);
}

TEST(Compressor, ResetInTheMiddleOfAStreamStartsAfresh) {
    const Bytes abandoned = read_file(data_path(kOpenStart));
    const Bytes in = read_file(data_path(kStream));
    const Bytes expected = expected_output(kStream);
    const int32_t expected_pictures = run_stream(in).pictures;
    const std::vector<std::size_t> codes = start_code_offsets(abandoned);
    ASSERT_GT(codes.size(), 60u);

    // Stop k bytes into start code i of the abandoned stream: inside the
    // prefix, right after the value byte, inside the chunk.
    for (std::size_t i : {std::size_t{3}, std::size_t{20}, std::size_t{59}}) {
        for (std::size_t k : {1, 2, 3, 4, 40}) {
            const std::size_t cut = codes[i] + k;
            SCOPED_TRACE("abandoned after byte " + std::to_string(cut));
            for (bool take_first : {false, true}) {
                Session s;
                s->Reset();
                s.process(abandoned, 0, cut);
                if (take_first) s.take();
                s->Reset();
                EXPECT_EQ(s.take(), Bytes{});  // the untaken output went with the stream
                int32_t pictures = 0;
                EXPECT_EQ(s.finish(in, 0, &pictures), expected);
                EXPECT_EQ(pictures, expected_pictures);
            }
        }
    }

    // Reset after Flush without taking the tail drops the tail.
    Session s;
    s->Reset();
    s.process(abandoned, 0, abandoned.size());
    s.take();
    s->Flush();
    s->Reset();
    EXPECT_EQ(s.take(), Bytes{});
    EXPECT_EQ(s.finish(in, 0), expected);
}

TEST(Compressor, CallsBeforeTheFirstResetAreHarmless) {
    const Bytes in = read_file(data_path(kStream));
    Session s;
    EXPECT_EQ(s.process(in, 0, 20000), 0);
    s->Flush();
    EXPECT_EQ(s.take(), Bytes{});
    s->Reset();
    EXPECT_EQ(s.finish(in, 0), expected_output(kStream));
}

TEST(Compressor, AnotherObjectAfterReleaseStartsClean) {
    const Bytes first = read_file(data_path(kOpenStart));
    const Bytes in = read_file(data_path(kStream));
    {
        Session s;
        s->Reset();
        s.process(first, 0, first.size() / 2);  // abandoned mid-stream
    }
    Session t;
    t->Reset();
    EXPECT_EQ(t.finish(in, 0), expected_output(kStream));
}

}  // namespace
}  // namespace quorvex::test
