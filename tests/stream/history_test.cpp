// The output of a stream depends on that stream alone, not on what earlier
// streams or objects left in the library's static buffers.
#include <gtest/gtest.h>

#include "support/stream_runner.h"

namespace quorvex::test {
namespace {

// A damaged stream whose sequence header chunk is only 6 bytes long, so its
// parser reads past the chunk: those bytes must read as zeros.
const Bytes kShortHeaderStream = {
    0x00, 0x00, 0x01, 0xB3, 0x0B, 0x00, 0x90, 0x00, 0x00, 0x01, 0xE0, 0x18, 0x00, 0x00, 0x01,
    0xB5, 0x00, 0x00, 0x01, 0x01, 0x1B, 0xF9, 0xC1, 0x04, 0x31, 0xA3, 0x84, 0x01, 0x62, 0x00,
    0xC8, 0x0E, 0x89, 0x00, 0x00, 0x01, 0xB7};

TEST(StreamHistory, ShortHeaderChunksDoNotReadEarlierStreams) {
    const RunResult fresh = run_stream(kShortHeaderStream);
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x84}}) {
        SCOPED_TRACE(static_cast<int>(fill));
        run_stream(Bytes(300, fill));  // leaves its bytes in the chunk buffer
        const RunResult again = run_stream(kShortHeaderStream);
        EXPECT_EQ(again.output, fresh.output);
        EXPECT_EQ(again.pictures, fresh.pictures);
    }
}

TEST(StreamHistory, FixtureOutputDoesNotDependOnThePreviousStream) {
    const Bytes a = read_file(data_path("m2_qcif_closedgop.m2v"));
    const Bytes b = read_file(data_path("tiny_m1_qcif_ibbp.m1v"));
    const RunResult alone = run_stream(b);
    run_stream(a);
    EXPECT_EQ(run_stream(b).output, alone.output);
}

}  // namespace
}  // namespace quorvex::test
