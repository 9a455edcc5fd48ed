// Preloaded into the command by its tests: read() fails with EIO once
// QUORVEX_FAIL_READ_AFTER bytes have been read from descriptors above 2, so
// that a read error can be met in the middle of an input.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto real_read = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    static const char* const limit_text = std::getenv("QUORVEX_FAIL_READ_AFTER");
    static const long long limit = limit_text != nullptr ? std::atoll(limit_text) : -1;
    static long long done = 0;
    if (fd <= 2 || limit < 0) return real_read(fd, buffer, size);
    if (done >= limit) {
        errno = EIO;
        return -1;
    }
    const ssize_t n = real_read(fd, buffer, std::min<size_t>(size, static_cast<size_t>(limit - done)));
    if (n > 0) done += n;
    return n;
}
