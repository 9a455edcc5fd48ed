// A host that knows the compressor only by its table of seven operations: it
// declares its own class, links only the shared library, and requires the
// expected output however the stream is divided among calls.
//
// Usage: own_slot_host INPUT EXPECTED
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Slot order: Reset, Reserved, Process, TakeOutput, Flush, Release, then the
// virtual destructor, which takes the last two slots in this ABI. The class
// has external linkage as in a real host's header: in an anonymous namespace
// the compiler may prove it has no implementations and bind the calls to the
// pure virtual stubs.
class Host {
public:
    virtual void Reset() = 0;
    virtual void Reserved(uint32_t value) = 0;
    virtual int32_t Process(const uint8_t* input, int32_t input_length) = 0;
    virtual void TakeOutput(uint8_t* destination, int32_t* produced) = 0;
    virtual void Flush() = 0;
    virtual void Release() = 0;

protected:
    virtual ~Host() = default;
};

extern "C" Host* CreateQuorvex();

namespace {

constexpr std::size_t kCapacity = 458752;  // what TakeOutput may write

using Bytes = std::vector<uint8_t>;

bool read(const char* path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

struct Run {
    Bytes output;
    int32_t pictures = 0;
    bool overran = false;  // TakeOutput reported more than kCapacity
};

// One stream through the object: next(offset) is the size of the run that
// starts at offset.
Run feed(Host* q, const Bytes& in, const std::function<std::size_t(std::size_t)>& next) {
    Run r;
    Bytes area(kCapacity);
    auto take = [&] {
        int32_t produced = -1;
        q->TakeOutput(area.data(), &produced);
        if (produced < 0 || static_cast<std::size_t>(produced) > kCapacity) {
            r.overran = true;
            return;
        }
        r.output.insert(r.output.end(), area.begin(), area.begin() + produced);
    };
    q->Reset();
    for (std::size_t at = 0; at < in.size();) {
        std::size_t n = next(at);
        if (n == 0 || n > in.size() - at) n = in.size() - at;
        r.pictures += q->Process(in.data() + at, static_cast<int32_t>(n));
        take();
        at += n;
    }
    q->Flush();
    take();
    return r;
}

// Runs that end k bytes into every start code (k = 1..3 inside the prefix,
// 4 right after the value byte).
std::function<std::size_t(std::size_t)> inside_start_codes(const Bytes& in, std::size_t k) {
    return [&in, k](std::size_t at) {
        for (std::size_t p = at; p + 3 < in.size(); ++p) {
            if (in[p] == 0 && in[p + 1] == 0 && in[p + 2] == 1 && p + k > at) return p + k - at;
        }
        return in.size() - at;
    };
}

}  // namespace

int main(int argc, char** argv) {
    Bytes input;
    Bytes expected;
    if (argc != 3 || !read(argv[1], input) || !read(argv[2], expected)) {
        std::fprintf(stderr, "usage: own_slot_host INPUT EXPECTED (both readable)\n");
        return 2;
    }
    Host* q = CreateQuorvex();
    if (q == nullptr) {
        std::fprintf(stderr, "CreateQuorvex returned null\n");
        return 1;
    }

    struct Mode {
        std::string name;
        std::function<std::size_t(std::size_t)> next;
    };
    std::vector<Mode> modes = {
        {"64 KiB runs", [](std::size_t) { return std::size_t{65536}; }},
        {"1-byte runs", [](std::size_t) { return std::size_t{1}; }},
    };
    if (input.size() <= kCapacity / 2) modes.push_back({"one run", [](std::size_t) { return std::size_t{0}; }});
    for (std::size_t k = 1; k <= 4; ++k) {
        modes.push_back({"runs ending " + std::to_string(k) + " bytes into every start code",
                         inside_start_codes(input, k)});
    }
    std::mt19937 rng;
    for (uint32_t seed : {11u, 12u, 13u}) {
        modes.push_back({"random runs, seed " + std::to_string(seed), [&rng, seed](std::size_t at) {
                             if (at == 0) rng.seed(seed);
                             return std::uniform_int_distribution<std::size_t>(1, 9000)(rng);
                         }});
    }

    int failures = 0;
    int32_t first_pictures = -1;
    for (const Mode& m : modes) {
        const Run r = feed(q, input, m.next);
        if (first_pictures < 0) first_pictures = r.pictures;
        std::size_t diff = 0;
        while (diff < r.output.size() && diff < expected.size() && r.output[diff] == expected[diff]) ++diff;
        const bool same = !r.overran && r.output == expected && r.pictures == first_pictures;
        std::printf("%-48s %s: %zu bytes (expected %zu), %d pictures", m.name.c_str(), same ? "ok" : "FAILED",
                    r.output.size(), expected.size(), r.pictures);
        if (!same && r.output != expected) std::printf(", first difference at byte %zu", diff);
        if (r.overran) std::printf(", TakeOutput reported more than %zu bytes", kCapacity);
        std::printf("\n");
        if (!same) ++failures;
    }
    q->Release();
    return failures == 0 ? 0 : 1;
}
