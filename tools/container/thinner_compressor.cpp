// VideoThinner over the exported compressor object. That object keeps its
// storage in static memory, so every thinner after the first loads its own
// copy of the shared library (from a memory file) to stay independent.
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
bool g_linked_copy_in_use = false;

bool is_slice_code(uint8_t code) { return code >= 0x01 && code <= 0xAF; }

// The chroma_format of the first sequence extension among the headers
// before the first slice, or 1 (4:2:0) when there is none.
int chroma_format_before_slices(const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 4 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const uint8_t code = p[i + 3];
        if (is_slice_code(code)) return 1;
        // extension id (4 bits), profile and level (8), progressive (1), chroma_format (2)
        if (code == 0xB5 && i + 5 < n && (p[i + 4] >> 4) == 1) return (p[i + 5] >> 1) & 3;
    }
    return 1;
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
    CompressorThinner(Compressor* q, void* handle, bool linked) : q_(q), handle_(handle), linked_(linked), out_(kOutputCapacity) {
        q_->Reset();
    }
    ~CompressorThinner() override {
        q_->Release();
        if (handle_ != nullptr) dlclose(handle_);
        if (linked_) g_linked_copy_in_use = false;
    }

    bool thin(const uint8_t* data, std::size_t size, PictureResult& result, std::string& error) override {
        const int chroma = chroma_format_before_slices(data, size);
        if (chroma != 1) {
            error = chroma == 2 ? "4:2:2 video is not supported (only 4:2:0)" : "4:4:4 video is not supported (only 4:2:0)";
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
        if (b.size() >= 3 && std::equal(kTerminator, kTerminator + 3, b.end() - 3)) b.resize(b.size() - 3);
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
    void* handle_;
    bool linked_;
    bool first_ = true;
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
    if (!g_linked_copy_in_use) {
        Compressor* q = CreateQuorvex();
        if (q == nullptr) {
            error = "out of memory";
            return nullptr;
        }
        g_linked_copy_in_use = true;
        return std::make_unique<CompressorThinner>(q, nullptr, true);
    }
    void* handle = load_private_copy(error);
    if (handle == nullptr) return nullptr;
    using Factory = Compressor* (*)();
    auto create = reinterpret_cast<Factory>(dlsym(handle, "CreateQuorvex"));
    Compressor* q = create != nullptr ? create() : nullptr;
    if (q == nullptr) {
        dlclose(handle);
        error = "cannot create a compressor";
        return nullptr;
    }
    return std::make_unique<CompressorThinner>(q, handle, false);
}

}  // namespace quorvex::container
