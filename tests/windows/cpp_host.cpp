// Windows test host in C++ (mingw-w64): its own interface class with the
// DLL's slot order, linked against the import library, no library headers.
//
// usage: cpp_host INPUT OUTPUT RUN_SIZE
// Feeds INPUT in runs of RUN_SIZE bytes, writes the output to OUTPUT, then
// feeds it again after a Reset of the same object and requires the same
// bytes. Prints "pictures=N" (the sum of Process's results of one pass).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

// The object CreateQuorvex returns: seven virtual functions in this order.
// Slot 6 is the deleting destructor; this host lets Release call it. Not in
// an anonymous namespace: the compiler would then conclude that no object of
// the class can exist and bind the calls to the pure virtual functions.
class QuorvexObject {
public:
    virtual void Reset() = 0;
    virtual void Reserved(std::uint32_t value) = 0;
    virtual std::int32_t Process(const std::uint8_t* input, std::int32_t length) = 0;
    virtual void TakeOutput(std::uint8_t* destination, std::int32_t* produced) = 0;
    virtual void Flush() = 0;
    virtual void Release() = 0;
    virtual void* DeletingDestructor(unsigned flags) = 0;

protected:
    ~QuorvexObject() = default;
};

namespace {

constexpr std::size_t kTakeOutputBytes = 458752;
// Bytes behind the TakeOutput buffer that must stay untouched.
constexpr std::size_t kGuardBytes = 64;
constexpr std::uint8_t kGuardValue = 0xA5;

[[noreturn]] void fail(int status, const char* what) {
    std::fprintf(stderr, "cpp_host: %s\n", what);
    std::exit(status);
}

// Takes the output of the last call and appends it to out.
void take(QuorvexObject& q, std::vector<std::uint8_t>& buffer, std::vector<std::uint8_t>& out) {
    std::int32_t produced = -1;
    q.TakeOutput(buffer.data(), &produced);
    if (produced < 0 || static_cast<std::size_t>(produced) > kTakeOutputBytes) fail(4, "TakeOutput count out of range");
    for (std::size_t i = kTakeOutputBytes; i < buffer.size(); ++i)
        if (buffer[i] != kGuardValue) fail(8, "TakeOutput wrote past 458752 bytes");
    out.insert(out.end(), buffer.begin(), buffer.begin() + produced);
}

std::vector<std::uint8_t> run_stream(QuorvexObject& q, const std::vector<std::uint8_t>& input,
                                     std::size_t run_size, long& pictures) {
    std::vector<std::uint8_t> buffer(kTakeOutputBytes + kGuardBytes, kGuardValue);
    std::vector<std::uint8_t> out;
    q.Reset();
    q.Reserved(0xDEADBEEFu);
    pictures = 0;
    for (std::size_t at = 0; at < input.size(); at += run_size) {
        std::size_t n = input.size() - at < run_size ? input.size() - at : run_size;
        pictures += q.Process(input.data() + at, static_cast<std::int32_t>(n));
        take(q, buffer, out);
    }
    q.Flush();
    take(q, buffer, out);
    return out;
}

}  // namespace

extern "C" __declspec(dllimport) QuorvexObject* CreateQuorvex(void);

int main(int argc, char** argv) {
    if (argc != 4) fail(2, "usage: cpp_host INPUT OUTPUT RUN_SIZE");
    long run_size = std::strtol(argv[3], nullptr, 10);
    if (run_size <= 0) fail(2, "RUN_SIZE must be positive");

    std::ifstream in(argv[1], std::ios::binary);
    if (!in) fail(3, "cannot open the input");
    std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    QuorvexObject* q = CreateQuorvex();
    if (q == nullptr) fail(4, "CreateQuorvex returned null");
    long pictures = 0;
    std::vector<std::uint8_t> first = run_stream(*q, input, static_cast<std::size_t>(run_size), pictures);
    long again = 0;
    std::vector<std::uint8_t> second = run_stream(*q, input, static_cast<std::size_t>(run_size), again);
    q->Release();
    if (second != first || again != pictures) fail(5, "a second pass after Reset gave other output");

    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(first.size()));
    if (!out.flush()) fail(3, "cannot write the output");
    std::printf("pictures=%ld\n", pictures);
    return 0;
}
