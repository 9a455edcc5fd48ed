// Picture record pool: the order in which records are handed out.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "stream/picture_pool.h"

namespace quorvex {
namespace {

// The pool the tests work on; each test starts with reset_pool.
PicturePool pool;

// The distance from the start of the array is the record's index, so r must point into
// pool.records. Null maps to -1, which lets a failed acquisition be compared like an index.
int index_of(const PictureRecord* r) {
    return r == nullptr ? -1 : static_cast<int>(r - pool.records);
}

TEST(PicturePool, FreshPoolHandsOutFromTheTop) {
    reset_pool(pool);
    for (int expected : {5, 4, 3, 2, 1, 0}) {
        PictureRecord* r = acquire_picture(pool);
        ASSERT_EQ(index_of(r), expected);
        EXPECT_EQ(r->in_use, 1);
        // Marks records 5, 3 and 1 as dropped while they are in use. The next acquisition must
        // still go to the next lower record, so a dropped mark counts only on a free record.
        r->dropped = expected % 2;
        r->coding_type = 3;
    }
    EXPECT_EQ(acquire_picture(pool), nullptr);
    // A failed acquisition changes nothing.
    for (int i = 0; i < kPoolSize; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pool.records[i].in_use, 1);
        EXPECT_EQ(pool.records[i].dropped, i % 2);
        EXPECT_EQ(pool.records[i].coding_type, 3);
    }
}

// One layout and the index acquire_picture must return for it. Character i describes record i, so
// the string needs exactly kPoolSize characters.
struct PoolCase {
    const char* name;
    // Per record: 'u' in use, 'd' free and dropped, 'f' free and kept,
    // 'D' in use and dropped.
    const char* records;
    int expected;  // -1: null
};

class PoolOrder : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolOrder, AcquirePicksTheExpectedRecord) {
    reset_pool(pool);
    const std::string layout = GetParam().records;
    ASSERT_EQ(layout.size(), static_cast<std::size_t>(kPoolSize));
    for (int i = 0; i < kPoolSize; ++i) {
        PictureRecord& r = pool.records[i];
        r.in_use = layout[i] == 'u' || layout[i] == 'D';
        r.dropped = layout[i] == 'd' || layout[i] == 'D';
        // A different nonzero value in each record, so that a cleared or swapped field shows up in
        // the check after the acquisition.
        r.coding_type = i + 1;
    }
    PictureRecord* r = acquire_picture(pool);
    ASSERT_EQ(index_of(r), GetParam().expected);
    if (r != nullptr) {
        EXPECT_EQ(r->in_use, 1);
        // acquire leaves the fields the dispatcher owns alone.
        EXPECT_EQ(r->dropped, layout[static_cast<std::size_t>(GetParam().expected)] == 'd');
        EXPECT_EQ(r->coding_type, GetParam().expected + 1);
    }
}

// The two rules search from opposite ends. In "udffdf" records 1 to 5 are free: 1 and 4 are
// dropped, so the lower of them, 1, wins although 5 is the highest free one.
const PoolCase kPoolCases[] = {
    {"dropped_free_record_first", "udufdu", 1},
    {"highest_free_otherwise", "uuffuu", 3},
    {"dropped_beats_higher_free", "ufuuud", 5},
    {"lowest_dropped_wins", "udffdf", 1},
    {"in_use_dropped_is_not_taken", "DfDuuu", 1},
    {"only_record_zero_free", "fuuuuu", 0},
    {"all_in_use", "uuDuDu", -1},
};

INSTANTIATE_TEST_SUITE_P(Layouts, PoolOrder, ::testing::ValuesIn(kPoolCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PicturePool, ReleaseKeepsDroppedAndThatRecordIsPreferred) {
    reset_pool(pool);
    // With the pool fresh, r[k] ends up holding record 5 - k.
    std::array<PictureRecord*, kPoolSize> r{};
    for (PictureRecord*& p : r) p = acquire_picture(pool);  // 5, 4, ..., 0
    PictureRecord* dropped = r[3];                       // record 2
    dropped->dropped = 1;
    dropped->coding_type = 2;
    release_picture(dropped);
    release_picture(r[0]);  // record 5, kept
    EXPECT_EQ(dropped->in_use, 0);
    EXPECT_EQ(dropped->dropped, 1);
    EXPECT_EQ(dropped->coding_type, 2);
    // Record 2 comes back before record 5 only because of its dropped mark; by height alone 5
    // would be first.
    EXPECT_EQ(acquire_picture(pool), dropped);
    EXPECT_EQ(acquire_picture(pool), r[0]);
    EXPECT_EQ(acquire_picture(pool), nullptr);
}

TEST(PicturePool, ReleasingAFreeRecordOrNullChangesNothing) {
    reset_pool(pool);
    PictureRecord* r = acquire_picture(pool);
    r->dropped = 1;
    release_picture(r);
    release_picture(r);
    release_picture(nullptr);
    EXPECT_EQ(r->in_use, 0);
    EXPECT_EQ(r->dropped, 1);
    EXPECT_EQ(acquire_picture(pool), r);
}

TEST(PicturePool, ResetClearsEveryRecord) {
    // Dirties every field first, so the zeros checked below can only come from reset_pool.
    for (PictureRecord& r : pool.records) r = PictureRecord{1, 1, 3};
    reset_pool(pool);
    for (const PictureRecord& r : pool.records) {
        EXPECT_EQ(r.in_use, 0);
        EXPECT_EQ(r.dropped, 0);
        EXPECT_EQ(r.coding_type, 0);
    }
    // A dropped mark left on a lower record would be preferred here and give another index.
    EXPECT_EQ(index_of(acquire_picture(pool)), 5);
}

}  // namespace
}  // namespace quorvex
