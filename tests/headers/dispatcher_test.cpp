// Picture selection on synthetic streams: which chunks reach the output,
// where pictures end, the picture records and the two messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "headers/synthetic_stream.h"
#include "support/stream_runner.h"

namespace quorvex::test {
namespace {

using Labels = std::vector<std::string>;

// Labels of every chunk of the named pictures: header, extension, user data, slices.
Labels chunks_of(const StreamBuilder& b, std::initializer_list<std::string> pictures) {
    Labels out;
    for (const Chunk& c : b.chunks()) {
        for (const std::string& p : pictures) {
            // The dot after the name keeps "B1" from also matching "B10" and its slices. Since the
            // chunks are walked in the outer loop, the result is in stream order however the names
            // are listed, which is what the comparison with dropped() relies on.
            if (c.label == p || c.label.rfind(p + ".", 0) == 0) out.push_back(c.label);
        }
    }
    return out;
}

// Labels of the last slice of each named picture, in stream order.
Labels last_slices(const StreamBuilder& b, std::initializer_list<std::string> pictures) {
    Labels out;
    // Here the names drive the outer loop, so the result follows the order of the arguments.
    // Callers must list the pictures in stream order themselves.
    for (const std::string& p : pictures) {
        std::string last;
        for (const Chunk& c : b.chunks()) {
            // Each further match overwrites the one before, which leaves the final slice. A name
            // without slices leaves an empty string in the result, so a misspelt picture makes the
            // comparison fail instead of shortening the list.
            if (c.label.rfind(p + ".s", 0) == 0) last = c.label;
        }
        out.push_back(last);
    }
    return out;
}

// B0 and B1 follow I2 in the stream but need a reference before it as well, and I2 is the only one
// so far. B3 and B4 have both I2 and P5 and stay.
TEST(PictureDropping, OpenGopAtStreamStartLosesItsLeadingBPictures) {
    StreamBuilder b;
    b.sequence().gop().picture("I2", 'I').picture("B0", 'B').picture("B1", 'B').picture("P5", 'P');
    b.picture("B3", 'B').picture("B4", 'B').sequence_end();
    const Trace t = run_chunkwise(b);
    EXPECT_EQ(t.dropped(), chunks_of(b, {"B0", "B1"}));
    // A dropped picture still reports its end, so B0 and B1 appear here and are also counted in
    // the six pictures below.
    EXPECT_EQ(t.ended(), last_slices(b, {"I2", "B0", "B1", "P5", "B3", "B4"}));
    EXPECT_EQ(t.pictures, 6);
    EXPECT_TRUE(t.altered().empty());
    EXPECT_TRUE(t.notices.empty());
}

// P2 has nothing to predict from, and each picture after it in the first GOP depends on it in
// turn. I8 is the first one that can stand alone. B6 and B7 would need a reference before I8, and
// P5 was dropped, so they go too; B9 and B10 have I8 and P11.
TEST(PictureDropping, StreamStartingWithPLosesEverythingUpToTheIAndTheBAfterIt) {
    StreamBuilder b;
    b.sequence().gop().picture("P2", 'P').picture("B0", 'B').picture("B1", 'B').picture("P5", 'P');
    b.picture("B3", 'B').picture("B4", 'B');
    b.gop().picture("I8", 'I').picture("B6", 'B').picture("B7", 'B').picture("P11", 'P');
    b.picture("B9", 'B').picture("B10", 'B').sequence_end();
    const Trace t = run_chunkwise(b);
    EXPECT_EQ(t.dropped(), chunks_of(b, {"P2", "B0", "B1", "P5", "B3", "B4", "B6", "B7"}));
    // Six pictures from each GOP, dropped ones included.
    EXPECT_EQ(t.pictures, 12);
    EXPECT_TRUE(t.altered().empty());
    // The gop header between dropped pictures is kept.
    EXPECT_TRUE(t.at("gop").emitted);
}

// I0 P3 B1 B2, then `between`, then a GOP whose leading B pictures refer to P3.
struct BetweenGopsCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*between)(StreamBuilder&);
    // Whether B4 and B5, the B pictures right after I6, are expected to be dropped.
    bool leading_b_dropped;
};

// The deciding value is the size rounded up to whole macroblocks, not the size as sent: 10x30
// rounds to 16x32, the same as the default header fields give, so the references stay usable.
// Width 32 or height 48 changes the coded size and loses them. A sequence end by itself makes no
// difference.
const BetweenGopsCase kBetweenGops[] = {
    {"nothing", [](StreamBuilder&) {}, false},
    {"same_size_sequence_header", [](StreamBuilder& b) { b.sequence({}, "seq2"); }, false},
    {"size_rounding_to_the_same_coded_size",
     [](StreamBuilder& b) { b.sequence({.width = 10, .height = 30}, "seq2"); }, false},
    {"wider", [](StreamBuilder& b) { b.sequence({.width = 32}, "seq2"); }, true},
    {"taller", [](StreamBuilder& b) { b.sequence({.height = 48}, "seq2"); }, true},
    {"sequence_end_then_same_size", [](StreamBuilder& b) { b.sequence_end("end1").sequence({}, "seq2"); }, false},
    {"sequence_end_then_other_size",
     [](StreamBuilder& b) { b.sequence_end("end1").sequence({.width = 32}, "seq2"); }, true},
    // A sequence header with its marker bit clear is ignored, size and all.
    {"other_size_marker_clear", [](StreamBuilder& b) { b.sequence({.width = 32, .marker = false}, "seq2"); },
     false},
};

class BetweenGopsTest : public ::testing::TestWithParam<BetweenGopsCase> {};

TEST_P(BetweenGopsTest, ReferencesSurviveUnlessTheSizeChanges) {
    StreamBuilder b;
    b.sequence().gop().picture("I0", 'I').picture("P3", 'P').picture("B1", 'B').picture("B2", 'B');
    GetParam().between(b);
    b.gop().picture("I6", 'I').picture("B4", 'B').picture("B5", 'B').picture("P9", 'P');
    b.picture("B7", 'B').sequence_end();
    const Trace t = run_chunkwise(b);
    // B4 and B5 predict from P3 on one side and I6 on the other, so they show whether P3 survived.
    // B7 lies after P9 in the stream and has I6 and P9 in either case, which is why it is never
    // expected here.
    EXPECT_EQ(t.dropped(), GetParam().leading_b_dropped ? chunks_of(b, {"B4", "B5"}) : Labels{});
    EXPECT_EQ(t.ended(), last_slices(b, {"I0", "P3", "B1", "B2", "I6", "B4", "B5", "P9", "B7"}));
    EXPECT_TRUE(t.altered().empty());
}

// The case names become part of the test names, where GoogleTest wants letters, digits and
// underscores, each name unique.
INSTANTIATE_TEST_SUITE_P(Cases, BetweenGopsTest, ::testing::ValuesIn(kBetweenGops),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A picture, a refused sequence header, an extension and a short GOP come before the first valid
// header. None of them may open the gate, stop the process or leave a reference behind.
TEST(PictureDropping, NothingCountsBeforeTheFirstValidSequenceHeader) {
    StreamBuilder b;
    b.picture("P0", 'P');
    b.sequence({.marker = false}, "bad_seq");
    // Before the gate opens even a 4:2:2 sequence extension is ignored.
    b.add(0xB5, sequence_extension_body({.chroma_format = 2}), "ext_422");
    b.gop(false, "gop0").picture("I1", 'I').picture("P2", 'P');
    // The gate opens at this header. B4 is dropped although I1 and P2 were in the stream before
    // it: had they counted as references, B4 would have had two and stayed.
    b.sequence().gop().picture("I3", 'I').picture("B4", 'B').picture("P5", 'P').sequence_end();
    const Trace t = run_chunkwise(b);
    // Everything before the gate is passed on untouched and ends no picture.
    EXPECT_EQ(t.dropped(), chunks_of(b, {"B4"}));
    EXPECT_EQ(t.ended(), last_slices(b, {"I3", "B4", "P5"}));
    EXPECT_TRUE(t.altered().empty());
    EXPECT_EQ(t.at("P2.s2").records_in_use, 0);
}

TEST(PictureDropping, FieldPairsShareOneRecordAndEachFieldEnds) {
    StreamBuilder b;
    b.sequence().gop();
    b.picture("I0t", 'I', kTopField).picture("I0b", 'I', kBottomField);
    b.picture("P1t", 'P', kTopField).picture("P1b", 'P', kBottomField);
    b.picture("B2t", 'B', kTopField).picture("B2b", 'B', kBottomField);
    b.picture("P3", 'P').sequence_end();
    const Trace t = run_chunkwise(b);
    EXPECT_TRUE(t.dropped().empty());
    EXPECT_TRUE(t.altered().empty());
    EXPECT_EQ(t.ended(), last_slices(b, {"I0t", "I0b", "P1t", "P1b", "B2t", "B2b", "P3"}));
    EXPECT_EQ(t.pictures, 7);

    // Collects the chunks during which a message was written, to pin down the moment as well as
    // the text.
    Labels noticed;
    for (const ChunkOutcome& c : t.chunks) {
        if (!c.notices.empty()) {
            EXPECT_EQ(c.notices, "Notice!\n") << c.label;
            noticed.push_back(c.label);
        }
    }
    // The message comes with the picture header of a second field, not with its extension or
    // slices, and not for the frame picture P3.
    EXPECT_EQ(noticed, Labels({"I0b", "P1b", "B2b"}));

    // One record per frame; the B pair's record goes at the end of its second field.
    EXPECT_EQ(t.at("I0t.s1").records_in_use, 1);
    // The second field joins the record of the first, so the count stays at one. It grows to two
    // with the P pair and to three with the B pair.
    EXPECT_EQ(t.at("I0b.s1").records_in_use, 1);
    EXPECT_EQ(t.at("I0b.s1").current_record, t.at("I0t.s1").current_record);
    EXPECT_EQ(t.at("P1b.s1").records_in_use, 2);
    EXPECT_EQ(t.at("B2t.s1").records_in_use, 3);
    EXPECT_EQ(t.at("B2b.ext").records_in_use, 3);
    // References stay held after their second field, but a B picture is nobody's reference, so its
    // record is given back here. The count falls from three to two and no record is current, hence
    // -1. The check at the extension shows that this does not happen earlier.
    EXPECT_EQ(t.at("B2b.s1").records_in_use, 2);
    EXPECT_EQ(t.at("B2b.s1").current_record, -1);
}

// P0t has no reference and goes, and P0b must go with it. The B2 pair follows with only the I1
// frame to refer to, while the B4 pair has I1 and P3 and is kept.
TEST(PictureDropping, DroppedFirstFieldTakesItsSecondFieldAlong) {
    StreamBuilder b;
    b.sequence().gop();
    b.picture("P0t", 'P', kTopField).picture("P0b", 'P', kBottomField);
    b.picture("I1t", 'I', kTopField).picture("I1b", 'I', kBottomField);
    b.picture("B2t", 'B', kTopField).picture("B2b", 'B', kBottomField);
    b.picture("P3t", 'P', kTopField).picture("P3b", 'P', kBottomField);
    b.picture("B4t", 'B', kTopField).picture("B4b", 'B', kBottomField).sequence_end();
    const Trace t = run_chunkwise(b);
    EXPECT_EQ(t.dropped(), chunks_of(b, {"P0t", "P0b", "B2t", "B2b"}));
    EXPECT_EQ(t.ended(), last_slices(b, {"P0t", "P0b", "I1t", "I1b", "B2t", "B2b", "P3t", "P3b", "B4t", "B4b"}));
    EXPECT_TRUE(t.altered().empty());
    // The message belongs to every second field, dropped or not.
    EXPECT_EQ(t.at("P0b").notices, "Notice!\n");
    EXPECT_EQ(t.at("B2b").notices, "Notice!\n");
    // Five field pairs give five messages and no other text.
    EXPECT_EQ(t.notices.size(), 5 * std::string("Notice!\n").size());
}

// P0b may predict from I0t, the field before it in the same frame, so it needs no earlier frame.
// Dropping it for want of one would leave half a frame and lose the reference for all that
// follows.
TEST(PictureDropping, IntraFieldWithPSecondFieldIsKeptWhole) {
    StreamBuilder b;
    b.sequence().gop(true);
    b.picture("I0t", 'I', kTopField).picture("P0b", 'P', kBottomField);
    b.picture("P1t", 'P', kTopField).picture("P1b", 'P', kBottomField);
    b.picture("B2t", 'B', kTopField).picture("B2b", 'B', kBottomField);
    // The same after a size change, which clears the references.
    b.sequence({.height = 64}, "seq2").gop(true, "gop2");
    b.picture("I3t", 'I', kTopField).picture("P3b", 'P', kBottomField);
    b.picture("P4t", 'P', kTopField).picture("P4b", 'P', kBottomField).sequence_end();
    const Trace t = run_chunkwise(b);
    EXPECT_TRUE(t.dropped().empty()) << ::testing::PrintToString(t.dropped());
    EXPECT_TRUE(t.altered().empty());
    EXPECT_EQ(t.pictures, 10);
    EXPECT_EQ(t.at("P0b.s1").records_in_use, 1);

    // The skip leaves the test at this point, so the checks that need no external program have to
    // come before it.
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const std::string out = temp_path("out.m2v");
    write_file(out, t.output);
    // As a cross-check on the kept field pairs, ffmpeg must have nothing to report about the
    // output.
    EXPECT_EQ(ffmpeg_messages(out), "");
}

TEST(PictureDropping, BFirstFieldWithoutSecondFieldIsReleasedAtTheNextPicture) {
    StreamBuilder b;
    b.sequence().gop().picture("I0", 'I').picture("P3", 'P');
    b.picture("B1t", 'B', kTopField);
    b.sequence({}, "seq2").gop(false, "gop2").picture("I6", 'I').sequence_end();
    const Trace t = run_chunkwise(b);
    EXPECT_TRUE(t.dropped().empty());
    const int b_record = t.at("B1t.s1").current_record;
    // Without this check the comparison with I6 further down could succeed with -1 on both sides.
    EXPECT_NE(b_record, -1);
    EXPECT_EQ(t.at("B1t.s1").records_in_use, 3);
    // At the header of I6 the record of the lone field is still held; the release comes later, by
    // the first slice.
    EXPECT_EQ(t.at("I6").records_in_use, 3);
    // Marked dropped and freed, the B record is the one the I picture gets.
    EXPECT_EQ(t.at("I6.s1").current_record, b_record);
    // The count goes from three to two although I6 itself takes a record, so two were given up:
    // the one of B1t, which I6 reuses, and one more.
    EXPECT_EQ(t.at("I6.s1").records_in_use, 2);
    // I6 is not taken for the second field of B1t, so no message appears.
    EXPECT_EQ(t.at("I6").notices, "");
}

// A picture of a type that needs no decision at its header, at the start of
// an MPEG-1 stream: its header goes out, and a type above 1 drops its slices
// at the first of them for want of a forward reference.
struct NoDecisionCase {
    // A letter for a named picture type, or a digit for the bare type number.
    char type;
    bool dropped;
};

class NoDecisionTypeTest : public ::testing::TestWithParam<NoDecisionCase> {};

TEST_P(NoDecisionTypeTest, DecidedAtTheFirstSlice) {
    StreamBuilder b;
    b.mpeg1().sequence().gop().picture("X0", GetParam().type).picture("X1", GetParam().type).sequence_end();
    const Trace t = run_chunkwise(b);
    // Written out by hand because chunks_of would add the header of X0, which is kept. X1 has the
    // same type but loses nothing, so a reference is lacking only for the first picture.
    EXPECT_EQ(t.dropped(), GetParam().dropped ? Labels({"X0.s1", "X0.s2"}) : Labels{});
    EXPECT_EQ(t.ended(), last_slices(b, {"X0", "X1"}));
}

// D is coding type 4, so it falls under the rule for types above 1 together with 5 and 7; type 0
// does not.
INSTANTIATE_TEST_SUITE_P(Types, NoDecisionTypeTest,
                         ::testing::Values(NoDecisionCase{'D', true}, NoDecisionCase{'5', true},
                                           NoDecisionCase{'7', true}, NoDecisionCase{'0', false}),
                         [](const auto& case_info) { return std::string("type_") + case_info.param.type; });

TEST(PictureDropping, DPicturesAfterTheFirstAreRewrittenUnchanged) {
    StreamBuilder b;
    b.mpeg1().sequence().gop().picture("D0", 'D').picture("D1", 'D').gop(true, "gop1").picture("D2", 'D');
    b.sequence_end();
    const Trace t = run_chunkwise(b);
    // Only D0 loses its slices. D2 keeps its own even though a new GOP header stands before it, so
    // that header does not clear what the earlier pictures left as references.
    EXPECT_EQ(t.dropped(), Labels({"D0.s1", "D0.s2"}));
    EXPECT_TRUE(t.altered().empty());
}

struct UserDataCase {
    const char* name;
    bool mpeg1;
};

class UserDataTest : public ::testing::TestWithParam<UserDataCase> {};

TEST_P(UserDataTest, UserDataOfADroppedPictureStaysOut) {
    StreamBuilder b;
    if (GetParam().mpeg1) b.mpeg1();
    // User data after a sequence or GOP header belongs to no picture and must go out, as must the
    // chunk named "between" that follows the slices of P5.
    b.sequence().user_data("seq.ud").gop().user_data("gop.ud");
    b.picture("I2", 'I', kFramePicture, true).picture("B0", 'B', kFramePicture, true).picture("B1", 'B');
    b.picture("P5", 'P').user_data("between").picture("B3", 'B', kFramePicture, true).sequence_end();
    const Trace t = run_chunkwise(b);
    // B0 carries user data, so its label is in the expected list. Any other user data label among
    // the dropped chunks would make the lists differ.
    EXPECT_EQ(t.dropped(), chunks_of(b, {"B0", "B1"}));
    EXPECT_TRUE(t.altered().empty());
    EXPECT_EQ(t.ended(), last_slices(b, {"I2", "B0", "B1", "P5", "B3"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, UserDataTest, ::testing::Values(UserDataCase{"mpeg2", false}, UserDataCase{"mpeg1", true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(PictureDropping, FlushAppendsNothingOfADroppedLastPicture) {
    // Raw streams often end without a sequence end code: the last slice is
    // still pending at Flush.
    StreamBuilder b;
    b.sequence().gop().picture("I2", 'I').picture("B0", 'B').picture("B1", 'B');
    const Trace t = run_chunkwise(b);
    EXPECT_EQ(t.dropped(), chunks_of(b, {"B0", "B1"}));
    // B1 is absent because no start code follows its last slice, so its end is not reported; B0 is
    // closed by the header of B1.
    EXPECT_EQ(t.ended(), last_slices(b, {"I2", "B0"}));
    // The output ends with the I picture's last slice and the prefix closing it.
    StreamBuilder kept;
    kept.sequence().gop().picture("I2", 'I');
    Bytes expected = kept.bytes();
    expected.insert(expected.end(), {0x00, 0x00, 0x01});
    // Comparing whole outputs also shows that none of the bytes of B0 and B1 slipped through, not
    // even the code byte after the closing prefix.
    EXPECT_EQ(t.output, expected);
}

TEST(PictureDropping, FlushAppendsTheLastSliceOfAKeptPicture) {
    StreamBuilder b;
    b.sequence().gop().picture("I2", 'I').picture("B0", 'B').picture("P5", 'P');
    const Trace t = run_chunkwise(b);
    EXPECT_EQ(t.dropped(), chunks_of(b, {"B0"}));
    // P5.s2 has no start code after it, so it is written only if Flush sends the pending slice.
    // Emission and unchanged bytes are checked apart, as a slice could go out altered.
    EXPECT_TRUE(t.at("P5.s2").emitted);
    EXPECT_TRUE(t.at("P5.s2").verbatim);
}

struct RejectedExtension {
    const char* name;
    SequenceExtensionFields fields;
};

// Each entry changes one field and leaves the others at values that are accepted, so the refusal
// can come from that field alone.
const RejectedExtension kRejectedExtensions[] = {
    {"chroma_422", {.chroma_format = 2}},
    {"chroma_444", {.chroma_format = 3}},
    {"horizontal_size_extension", {.horizontal_size_extension = 1}},
    {"vertical_size_extension", {.vertical_size_extension = 2}},
    {"marker_clear", {.marker = false}},
};

using BadExtensionDeathTest = ::testing::TestWithParam<RejectedExtension>;

TEST_P(BadExtensionDeathTest, EndsTheProcessWithStatusOne) {
    StreamBuilder b;
    // The valid sequence header opens the gate, so the extension is really examined. The builder
    // is set to MPEG-1 and the extension added by hand, which lets its fields come from the case.
    b.mpeg1().sequence().add(0xB5, sequence_extension_body(GetParam().fields), "seq.ext");
    b.gop().picture("I0", 'I').sequence_end();
    const Bytes stream = b.bytes();
    // The statement runs in a child process, so the exit does not end the test program. The
    // anchored pattern allows no other text on stderr, and the status must come from a normal
    // exit, not a signal.
    EXPECT_EXIT(run_stream(stream), ::testing::ExitedWithCode(1), "^bad extension\n$");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadExtensionDeathTest, ::testing::ValuesIn(kRejectedExtensions),
                         [](const auto& case_info) { return std::string(case_info.param.name); });


// A sequence end never belongs to a picture: it reaches the output even
// right after a lone first field that was dropped, pending at Flush or not.
TEST(PictureDropping, SequenceEndAfterADroppedLoneFirstFieldIsKept) {
    StreamBuilder at_end;
    at_end.sequence().gop().picture("P0t", 'P', kTopField).sequence_end();
    const Trace t = run_chunkwise(at_end);
    const Bytes tail = {0x00, 0x00, 0x01, 0xB7};
    // Guards the iterator arithmetic below, which would step before the beginning of a shorter
    // output.
    ASSERT_GE(t.output.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), t.output.end() - 4));

    // The same sequence end, now followed by further chunks, so it is handled before Flush.
    StreamBuilder in_middle;
    in_middle.sequence().gop().picture("P0t", 'P', kTopField).sequence_end().sequence().gop().picture("I1", 'I');
    EXPECT_TRUE(run_chunkwise(in_middle).at("end").emitted);
}

}  // namespace
}  // namespace quorvex::test
