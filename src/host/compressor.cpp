// The exported factory and the compressor object handed to hosts: a thin
// adapter over the engine. Every object shares one static engine storage,
// which Reset reinitialises, and this adapter alone turns the engine's
// events into the messages and the exit hosts of the object expect.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/splitter.h"
#include "quorvex/quorvex.h"

namespace quorvex {

namespace {

EngineStorage g_storage;

void report(void* /*user*/, const EngineEvent& event) {
    switch (event.kind) {
        case EventKind::kSecondField:
            std::fputs("Notice!\n", stdout);
            std::fflush(stdout);
            break;
        case EventKind::kRejectedExtension:
            std::fputs("bad extension\n", stderr);
            std::fflush(stderr);
            std::exit(1);
        case EventKind::kPicture:
            break;
    }
}

class CompressorObject final : public Compressor {
public:
    void Reset() override {
        state_ = ChunkerState{};
        state_.storage = &g_storage;
        state_.sink.deliver = report;
        reset_stream(state_);
    }

    void Reserved(uint32_t /*value*/) override {}

    int32_t Process(const uint8_t* input, int32_t input_length) override {
        if (state_.storage == nullptr) return 0;  // Reset has not run
        if (input_length <= 0 || input == nullptr) {
            state_.out_area_len = 0;
            return 0;
        }
        return split_input(state_, input, input + input_length);
    }

    void TakeOutput(uint8_t* destination, int32_t* produced) override {
        *produced = static_cast<int32_t>(state_.out_area_len);
        if (state_.out_area_len > 0) {
            std::memcpy(destination, state_.out_area, state_.out_area_len);
            state_.out_area_len = 0;
        }
    }

    void Flush() override {
        if (state_.storage != nullptr) flush_pending(state_);
    }

#if defined(_WIN32)
    void Release() override { DeletingDestructor(1); }

    void* DeletingDestructor(unsigned flags) override {
        void* self = this;
        this->~CompressorObject();
        if ((flags & 1u) != 0) ::operator delete(self);
        return self;
    }
#else
    void Release() override { delete this; }
#endif

private:
    ChunkerState state_{};
};

}  // namespace

}  // namespace quorvex

extern "C" QUORVEX_EXPORT quorvex::Compressor* QUORVEX_CDECL CreateQuorvex(void) {
    return new (std::nothrow) quorvex::CompressorObject();
}
