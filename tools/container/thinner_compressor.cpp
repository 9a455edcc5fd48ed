// VideoThinner over the exported compressor object. That object keeps its
// storage in static memory, so every thinner after the first uses its own
// copy of the shared library (loaded from a memory file) to stay independent.
// Copies stay loaded and are reused: the library keeps its buffers for the
// life of the process.
// A picture is finished at the end of its packet by feeding a user-data start
// code after it; that code's prefix and value byte are taken off again.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "quorvex/quorvex.h"
#include "thinner.h"

namespace quorvex::container {
namespace {

constexpr std::size_t kRunSize = 64 * 1024;
constexpr uint8_t kTerminator[4] = {0x00, 0x00, 0x01, 0xB2};
using Factory = Compressor* (*)();

// A copy of the library: the one the program links (handle null) or a loaded one.
struct LibraryCopy {
    void* handle;
    Factory create;
    bool in_use;
};
std::vector<LibraryCopy> g_copies;

bool is_slice_code(uint8_t code) { return code >= 0x01 && code <= 0xAF; }

// The compressor object ends the process on a sequence extension it does
// not take (after the first sequence header): chroma format other than 4:2:0,
// a size extension, or no marker bit, read as zeros past the chunk's end.
// Returns the message for the first such extension in the packet, or null.
const char* rejected_extension(const uint8_t* p, std::size_t n, bool& seen_sequence_header) {
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const uint8_t code = p[i + 3];
        if (code == 0xB3) seen_sequence_header = true;
        if (code != 0xB5 || !seen_sequence_header) continue;
        uint8_t e[4] = {};
        for (std::size_t k = 0; k < 4 && i + 4 + k < n; ++k) e[k] = p[i + 4 + k];
        if ((e[0] >> 4) != 1) continue;  // not a sequence extension
        // profile and level, progressive_sequence, chroma_format, size extensions, marker
        const int chroma = (e[1] >> 1) & 3;
        if (chroma == 2) return "4:2:2 video is not supported (only 4:2:0)";
        if (chroma == 3) return "4:4:4 video is not supported (only 4:2:0)";
        if (chroma != 1) return "the reserved chroma format 0 is not supported (only 4:2:0)";
        if ((e[1] & 0x01) != 0 || (e[2] & 0xE0) != 0) return "picture sizes from 4096 are not supported";
        if ((e[3] & 0x01) == 0) return "a sequence extension without its marker bit is not supported";
    }
    return nullptr;
}

bool has_slice(const std::vector<uint8_t>& v) {
    const uint8_t* p = v.data();
    const uint8_t* end = p + v.size();
    while (end - p >= 4) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(p + 2, 0x01, static_cast<std::size_t>(end - p - 3)));
        if (one == nullptr) return false;
        if (one[-1] == 0 && one[-2] == 0 && is_slice_code(one[1])) return true;
        p = one - 1;
    }
    return false;
}

class CompressorThinner final : public VideoThinner {
public:
    CompressorThinner(Compressor* q, std::size_t copy) : q_(q), copy_(copy), out_(kOutputCapacity) { q_->Reset(); }
    ~CompressorThinner() override {
        q_->Release();
        g_copies[copy_].in_use = false;
    }

    bool thin(const uint8_t* data, std::size_t size, PictureResult& result, std::string& error) override {
        if (const char* why = rejected_extension(data, size, seen_sequence_header_)) {
            error = why;
            return false;
        }
        result.bytes.clear();
        result.fields = 0;
        for (std::size_t at = 0; at < size; at += kRunSize) {
            const std::size_t n = std::min(kRunSize, size - at);
            result.fields += q_->Process(data + at, static_cast<int32_t>(n));
            take(result.bytes);
        }
        result.fields += q_->Process(kTerminator, 4);
        take(result.bytes);
        std::vector<uint8_t>& b = result.bytes;
        if (!first_ && !b.empty() && b[0] == kTerminator[3]) b.erase(b.begin());
        first_ = false;
        if (b.size() >= 3 && std::equal(kTerminator, kTerminator + 3, b.end() - 3)) b.erase(b.end() - 3, b.end());
        result.kept = has_slice(b);
        result.reason = result.kept ? DropReason::none : DropReason::missing_reference;
        return true;
    }

    bool finish(std::vector<uint8_t>& tail, std::string& /*error*/) override {
        tail.clear();  // only the terminator's value byte is pending
        return true;
    }

private:
    void take(std::vector<uint8_t>& into) {
        int32_t n = 0;
        q_->TakeOutput(out_.data(), &n);
        if (n > 0) into.insert(into.end(), out_.data(), out_.data() + n);
    }

    Compressor* q_;
    std::size_t copy_;
    bool first_ = true;
    bool seen_sequence_header_ = false;
    std::vector<uint8_t> out_;
};

// Loads a private copy of the shared library that defines CreateQuorvex.
void* load_private_copy(std::string& error) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CreateQuorvex), &info) == 0 || info.dli_fname == nullptr) {
        error = "cannot locate the quorvex library";
        return nullptr;
    }
    FILE* src = std::fopen(info.dli_fname, "rb");
    if (src == nullptr) {
        error = std::string("cannot read ") + info.dli_fname;
        return nullptr;
    }
    const int fd = memfd_create("quorvex-copy", MFD_CLOEXEC);
    bool ok = fd >= 0;
    char buf[65536];
    std::size_t n = 0;
    while (ok && (n = std::fread(buf, 1, sizeof buf, src)) > 0) ok = ::write(fd, buf, n) == static_cast<ssize_t>(n);
    std::fclose(src);
    void* handle = nullptr;
    if (ok) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (fd >= 0) ::close(fd);
    if (handle == nullptr) error = "cannot load a second copy of the quorvex library";
    return handle;
}

}  // namespace

std::unique_ptr<VideoThinner> make_thinner(std::string& error) {
    if (g_copies.empty()) g_copies.push_back({nullptr, &CreateQuorvex, false});
    std::size_t k = 0;
    while (k < g_copies.size() && g_copies[k].in_use) ++k;
    if (k == g_copies.size()) {
        void* handle = load_private_copy(error);
        if (handle == nullptr) return nullptr;
        auto create = reinterpret_cast<Factory>(dlsym(handle, "CreateQuorvex"));
        if (create == nullptr) {
            dlclose(handle);
            error = "cannot load a second copy of the quorvex library";
            return nullptr;
        }
        g_copies.push_back({handle, create, false});
    }
    Compressor* q = g_copies[k].create();
    if (q == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    g_copies[k].in_use = true;
    return std::make_unique<CompressorThinner>(q, k);
}

}  // namespace quorvex::container
