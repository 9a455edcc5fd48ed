// Windows test host with Microsoft's C++ ABI (clang++ --target=*-windows-msvc,
// lld-link): an interface class of six pure virtual functions and a virtual
// destructor, the DLL loaded with LoadLibraryA, the object destroyed with
// `delete`. It has no C runtime: only KERNEL32 is imported.
//
// usage: msabi_host DLL INPUT OUTPUT RUN_SIZE
// Feeds INPUT in runs of RUN_SIZE bytes, writes the output to OUTPUT and
// prints "pictures=N" (the sum of Process's results). It checks that the
// stack pointer is the same before and after the calls into the object (on
// x86 the callee pops the arguments). When the DLL is the allocation-counting
// test build it also checks that `delete` freed exactly the object and that
// an explicit destructor call (flags 0) destroys without freeing.

using Handle = void*;
using Dword = unsigned long;
using UintPtr = __UINTPTR_TYPE__;

extern "C" {
__declspec(dllimport) Handle __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(Handle module, const char* name);
__declspec(dllimport) char* __stdcall GetCommandLineA();
__declspec(dllimport) Handle __stdcall GetStdHandle(Dword which);
__declspec(dllimport) Handle __stdcall CreateFileA(const char* name, Dword access, Dword share, void* security,
                                                   Dword disposition, Dword flags, Handle templ);
__declspec(dllimport) int __stdcall ReadFile(Handle file, void* bytes, Dword n, Dword* done, void* overlapped);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* bytes, Dword n, Dword* done,
                                              void* overlapped);
__declspec(dllimport) int __stdcall GetFileSizeEx(Handle file, long long* size);
__declspec(dllimport) int __stdcall CloseHandle(Handle object);
__declspec(dllimport) Handle __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(Handle heap, Dword flags, UintPtr bytes);
__declspec(dllimport) void __stdcall ExitProcess(unsigned status);
}

// The object CreateQuorvex returns, declared as a Microsoft-ABI host would:
// the virtual destructor is the seventh slot. Outside the anonymous namespace,
// as a class only ever made by the DLL must be.
class QuorvexObject {
public:
    virtual void Reset() = 0;
    virtual void Reserved(unsigned value) = 0;
    virtual int Process(const unsigned char* input, int length) = 0;
    virtual void TakeOutput(unsigned char* destination, int* produced) = 0;
    virtual void Flush() = 0;
    virtual void Release() = 0;
    virtual ~QuorvexObject() {}
};

namespace {

constexpr Dword kGenericRead = 0x80000000u;
constexpr Dword kGenericWrite = 0x40000000u;
constexpr Dword kCreateAlways = 2;
constexpr Dword kOpenExisting = 3;
constexpr Dword kStdOutput = static_cast<Dword>(-11);
constexpr Dword kStdError = static_cast<Dword>(-12);
const Handle kInvalidHandle = reinterpret_cast<Handle>(static_cast<UintPtr>(-1));

using CreateFn = QuorvexObject* (*)();
using HeapCountsFn = void (*)(int* allocations, int* frees, void** last_freed);

constexpr int kTakeOutputBytes = 458752;
constexpr int kGuardBytes = 64;
constexpr unsigned char kGuardValue = 0xA5;
unsigned char g_buffer[kTakeOutputBytes + kGuardBytes];

unsigned length_of(const char* s) {
    unsigned n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

void write_text(Dword which, const char* text) {
    Dword done = 0;
    WriteFile(GetStdHandle(which), text, length_of(text), &done, nullptr);
}

[[noreturn]] void fail(unsigned status, const char* what) {
    write_text(kStdError, "msabi_host: ");
    write_text(kStdError, what);
    write_text(kStdError, "\n");
    ExitProcess(status);
    __builtin_unreachable();
}

[[gnu::always_inline]] inline UintPtr stack_pointer() {
    UintPtr sp;
#if defined(__x86_64__)
    asm volatile("movq %%rsp, %0" : "=r"(sp)::"memory");
#else
    asm volatile("movl %%esp, %0" : "=r"(sp)::"memory");
#endif
    return sp;
}

// Splits the command line in place: arguments separated by blanks, double
// quotes grouping blanks into an argument. The first one is the program.
int split_arguments(char* line, char** argv, int max) {
    int argc = 0;
    while (*line != '\0' && argc < max) {
        while (*line == ' ' || *line == '\t') ++line;
        if (*line == '\0') break;
        char* out = line;
        argv[argc++] = out;
        bool quoted = false;
        while (*line != '\0' && (quoted || (*line != ' ' && *line != '\t'))) {
            if (*line == '"') {
                quoted = !quoted;
            } else {
                *out++ = *line;
            }
            ++line;
        }
        if (*line != '\0') ++line;
        *out = '\0';
    }
    return argc;
}

long parse_number(const char* s) {
    long n = 0;
    if (*s == '\0') return -1;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return -1;
        n = n * 10 + (*s - '0');
    }
    return n;
}

unsigned char* read_file(const char* path, long* size) {
    Handle f = CreateFileA(path, kGenericRead, 1, nullptr, kOpenExisting, 0, nullptr);
    if (f == kInvalidHandle) fail(3, "cannot open the input");
    long long n = 0;
    if (GetFileSizeEx(f, &n) == 0 || n > 0x40000000) fail(3, "cannot size the input");
    auto* bytes = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<UintPtr>(n) + 1));
    Dword done = 0;
    if (bytes == nullptr || ReadFile(f, bytes, static_cast<Dword>(n), &done, nullptr) == 0 || done != n)
        fail(3, "cannot read the input");
    CloseHandle(f);
    *size = static_cast<long>(n);
    return bytes;
}

void take(QuorvexObject* q, Handle out) {
    int produced = -1;
    q->TakeOutput(g_buffer, &produced);
    if (produced < 0 || produced > kTakeOutputBytes) fail(4, "TakeOutput count out of range");
    for (int i = 0; i < kGuardBytes; ++i)
        if (g_buffer[kTakeOutputBytes + i] != kGuardValue) fail(8, "TakeOutput wrote past 458752 bytes");
    Dword done = 0;
    if (produced > 0 && (WriteFile(out, g_buffer, static_cast<Dword>(produced), &done, nullptr) == 0 ||
                         done != static_cast<Dword>(produced)))
        fail(3, "cannot write the output");
}

void print_number(const char* label, long n) {
    char digits[24];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && at > 0);
    write_text(kStdOutput, label);
    write_text(kStdOutput, digits + at);
    write_text(kStdOutput, "\n");
}

// Explicitly destroys a second object without freeing it: Microsoft's ABI
// calls the deleting destructor with flags 0 for that.
void check_destroy_without_free(CreateFn create, HeapCountsFn heap_counts) {
    QuorvexObject* q = create();
    if (q == nullptr) fail(4, "CreateQuorvex returned null");
    int allocations = 0, before = 0, after = 0;
    void* last_freed = nullptr;
    heap_counts(&allocations, &before, &last_freed);
    UintPtr sp = stack_pointer();
    q->~QuorvexObject();
    if (stack_pointer() != sp) fail(6, "stack unbalanced after the destructor");
    heap_counts(&allocations, &after, &last_freed);
    // The object's memory stays with the library: a host cannot free it.
    if (after != before) fail(7, "the destructor called with flags 0 freed memory");
    write_text(kStdOutput, "destructor without delete freed nothing\n");
}

int run() {
    char* argv[8];
    int argc = split_arguments(GetCommandLineA(), argv, 8);
    if (argc != 5) fail(2, "usage: msabi_host DLL INPUT OUTPUT RUN_SIZE");
    long run_size = parse_number(argv[4]);
    if (run_size <= 0) fail(2, "RUN_SIZE must be a positive number");

    Handle dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) fail(3, "cannot load the DLL");
    auto create = reinterpret_cast<CreateFn>(GetProcAddress(dll, "CreateQuorvex"));
    auto heap_counts = reinterpret_cast<HeapCountsFn>(GetProcAddress(dll, "QuorvexTestHeapCounts"));
    if (create == nullptr) fail(3, "the DLL has no CreateQuorvex");

    long size = 0;
    unsigned char* input = read_file(argv[2], &size);
    for (int i = 0; i < kTakeOutputBytes + kGuardBytes; ++i) g_buffer[i] = kGuardValue;
    Handle out = CreateFileA(argv[3], kGenericWrite, 0, nullptr, kCreateAlways, 0, nullptr);
    if (out == kInvalidHandle) fail(3, "cannot create the output");

    QuorvexObject* q = create();
    if (q == nullptr) fail(4, "CreateQuorvex returned null");
    UintPtr sp = stack_pointer();
    q->Reset();
    q->Reserved(0xDEADBEEFu);
    long pictures = 0;
    for (long at = 0; at < size; at += run_size) {
        long n = size - at < run_size ? size - at : run_size;
        pictures += q->Process(input + at, static_cast<int>(n));
        take(q, out);
    }
    q->Flush();
    take(q, out);
    if (stack_pointer() != sp) fail(6, "stack unbalanced after streaming");
    CloseHandle(out);

    int allocations = 0, frees_before = 0, frees_after = 0;
    void* last_freed = nullptr;
    if (heap_counts != nullptr) heap_counts(&allocations, &frees_before, &last_freed);
    sp = stack_pointer();
    delete q;
    if (stack_pointer() != sp) fail(6, "stack unbalanced after delete");
    if (heap_counts != nullptr) {
        heap_counts(&allocations, &frees_after, &last_freed);
        if (frees_after != frees_before + 1 || last_freed != static_cast<void*>(q))
            fail(7, "delete did not free the object once");
        write_text(kStdOutput, "delete freed the object\n");
        check_destroy_without_free(create, heap_counts);
    }
    print_number("pictures=", pictures);
    return 0;
}

}  // namespace

extern "C" void host_entry() { ExitProcess(static_cast<unsigned>(run())); }
