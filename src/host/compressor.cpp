// The exported factory and the compressor object handed to hosts.
#include <cstring>
#include <new>

#include "framing/splitter.h"
#include "quorvex/quorvex.h"

namespace quorvex {

namespace {

class CompressorObject final : public Compressor {
public:
    void Reset() override {
        state_ = ChunkerState{};
        reset_stream(state_);
    }

    void Reserved(uint32_t /*value*/) override {}

    int32_t Process(const uint8_t* input, int32_t input_length) override {
        if (state_.context == nullptr) return 0;  // Reset has not run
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
        if (state_.context != nullptr) flush_pending(state_);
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
