// Whole-stream checks on the fixtures: byte identity with the outputs of an
// independent implementation, and independence from how input is cut.
#include <gtest/gtest.h>

#include <cctype>

#include "support/stream_runner.h"
#include "support/test_seed.h"

namespace quorvex::test {
namespace {

// Pairs a stream name with the picture count its run must report; both parameterised tests run
// once per pair. One compares the output with the file stored under expected/, the other takes
// run_stream's output as the reference and feeds the same input in other run sizes. The cases
// share only this constant table, so a new fixture needs a row, its stream and its expected
// output.
struct Fixture {
    const char* name;
    int pictures_ended;  // sum of the Process results
};

// Pictures ended as the independent implementation counts them.
constexpr Fixture kFixtures[] = {
    {"tiny_m1_qcif_ibbp.m1v", 8},
    {"tiny_m2_cif_interlaced_nlq_matrices.m2v", 7},
    {"tiny_m2_qcif_intra_q1.m2v", 5},
    {"tiny_m2enc_cif_dualprime_frame.m2v", 8},
    {"tiny_m2enc_cif_field.m2v", 12},
    {"tiny_opengop_start_altscan.m2v", 9},
    {"x_mpeg1_d_pictures.m1v", 10},
    {"m2_qcif_closedgop.m2v", 29},
    {"m2_cif_dc9_ibp.m2v", 19},
    {"m2_odd_100x76.m2v", 29},
};

class CorpusTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(CorpusTest, MatchesIndependentImplementation) {
    const Bytes input = read_file(data_path(GetParam().name));
    const Bytes expected = read_file(data_path(std::string("expected/") + GetParam().name + ".out"));
    const RunResult one = run_stream(input);
    EXPECT_EQ(one.output, expected);
    EXPECT_EQ(one.pictures, GetParam().pictures_ended);
    // Equality passes: a stream that cannot shrink may keep its size, but none may grow.
    EXPECT_LE(one.output.size(), input.size());
}

TEST_P(CorpusTest, OutputDoesNotDependOnRunSizes) {
    const Bytes input = read_file(data_path(GetParam().name));
    const RunResult one = run_stream(input);
    EXPECT_EQ(run_stream_in_runs(input, 1).output, one.output);
    EXPECT_EQ(run_stream_in_runs(input, 65536).output, one.output);
    for (uint32_t fixed : {1u, 2u, 3u}) {
        const TestSeed seed(fixed);
        const RunResult random = run_stream_randomly(input, seed, 5000);
        EXPECT_EQ(random.output, one.output);
        EXPECT_EQ(random.pictures, one.pictures);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CorpusTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& param_info) {
                             // GoogleTest wants unique names of letters, digits and underscores,
                             // so tiny_m1_qcif_ibbp.m1v becomes tiny_m1_qcif_ibbp_m1v. Two
                             // fixtures differing only in punctuation would collide.
                             std::string n = param_info.param.name;
                             for (char& ch : n) {
                                 // The cast matters because isalnum is undefined for negative char
                                 // values.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

}  // namespace
}  // namespace quorvex::test
