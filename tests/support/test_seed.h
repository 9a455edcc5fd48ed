// Seeds of the randomised tests. Each use has a fixed default, so that every
// run draws the same inputs; QUORVEX_TEST_SEED=N mixes N into every default
// to draw others (0 or unset: the defaults). While a TestSeed lives, a
// failure shows the seed in use and the setting that draws it again.
#ifndef QUORVEX_TESTS_SUPPORT_TEST_SEED_H
#define QUORVEX_TESTS_SUPPORT_TEST_SEED_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvex::test {

class TestSeed {
public:
    // The seed for a use whose default is `fixed`.
    explicit TestSeed(uint32_t fixed);
    TestSeed(const TestSeed&) = delete;
    TestSeed& operator=(const TestSeed&) = delete;

    operator uint32_t() const { return value_; }

private:
    struct Drawn {
        uint32_t value;
        std::string note;
    };
    static Drawn draw(uint32_t fixed);
    explicit TestSeed(const Drawn& drawn);

    uint32_t value_;
    testing::ScopedTrace trace_;
};

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_SUPPORT_TEST_SEED_H
