// Seeds of the randomised tests: fixed defaults, QUORVEX_TEST_SEED mixed in.
#include "support/test_seed.h"

#include <cstdlib>

namespace quorvex::test {

TestSeed::Drawn TestSeed::draw(uint32_t fixed) {
    constexpr const char* kVariable = "QUORVEX_TEST_SEED";
    const char* text = std::getenv(kVariable);
    unsigned long n = 0;
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        n = std::strtoul(text, &end, 0);
        // Not a number: the test fails rather than run with the defaults unnoticed.
        if (*end != '\0') ADD_FAILURE() << kVariable << "=" << text << " is not a number";
    }
    if (n == 0) {
        return {fixed, "random seed " + std::to_string(fixed) + " (the default; " + kVariable + "=N draws others)"};
    }
    // One N keeps distinct defaults distinct; distinct N give distinct seeds.
    const uint32_t seed = fixed ^ (static_cast<uint32_t>(n) * 0x9E3779B9u);
    return {seed, "random seed " + std::to_string(seed) + " (default " + std::to_string(fixed) + " under " +
                      kVariable + "=" + std::to_string(n) + ")"};
}

TestSeed::TestSeed(uint32_t fixed) : TestSeed(draw(fixed)) {}

TestSeed::TestSeed(const Drawn& drawn) : value_(drawn.value), trace_(__FILE__, __LINE__, drawn.note) {}

}  // namespace quorvex::test
