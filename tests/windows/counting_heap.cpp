// Global allocation functions of the allocation-counting test build of the
// DLL: they count what the library's code allocates and frees and export the
// counts, so that a host can see which block its release freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

int32_t g_allocations = 0;
int32_t g_frees = 0;
void* g_last_freed = nullptr;

void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p != nullptr) ++g_allocations;
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    ++g_frees;
    g_last_freed = p;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

extern "C" __declspec(dllexport) void QuorvexTestHeapCounts(int32_t* allocations, int32_t* frees,
                                                             void** last_freed) {
    *allocations = g_allocations;
    *frees = g_frees;
    *last_freed = g_last_freed;
}
