// Quorvex: lowers the bit rate of an MPEG-2 (or MPEG-1) video elementary
// stream without decoding it to pixels. This is the whole public interface.
#ifndef QUORVEX_QUORVEX_H
#define QUORVEX_QUORVEX_H

#include <stdint.h>

#if defined(_WIN32)
#define QUORVEX_CDECL __cdecl
#if defined(QUORVEX_BUILDING_LIBRARY)
#define QUORVEX_EXPORT __declspec(dllexport)
#else
#define QUORVEX_EXPORT __declspec(dllimport)
#endif
#else
#define QUORVEX_CDECL
#define QUORVEX_EXPORT __attribute__((visibility("default")))
#endif

namespace quorvex {

/// Bytes that the buffer given to TakeOutput must be able to hold.
inline constexpr int32_t kOutputCapacity = 458752;

/// The compressor object. Its operations are virtual functions whose table
/// slots are, in order: Reset, Reserved, Process, TakeOutput, Flush, Release,
/// destructor. A host may declare its own class with the same slot order.
///
/// On Windows (QuorvexDLL.dll) the table has exactly these seven entries,
/// laid out as Microsoft's C++ compiler expects: slot 6 is a deleting
/// destructor (see DeletingDestructor). A host built with that compiler may
/// declare its class with a virtual destructor last and destroy the object
/// with `delete`; a host built with g++ declares slot 6 as below (a virtual
/// destructor would take two slots there) and calls Release(). On 32-bit x86
/// every slot is __thiscall (this in ECX, arguments on the stack, popped by
/// the callee); on x64 the one Windows convention applies, this being the
/// first argument.
///
/// Calling order:
///  1. CreateQuorvex(); stop if it returns null.
///  2. Reset() before the first Process().
///  3. For each run of input bytes, in stream order: Process(), then
///     TakeOutput() before the next Process(). Process() empties the output
///     area first, so output not taken is lost. Keep one run small enough
///     that its output fits kOutputCapacity (runs of 64 KiB always do).
///  4. At the end: Flush(), then TakeOutput().
///  5. Reset() for a new stream, or Release().
///
/// The library keeps its working storage in static memory: only one object
/// may be between Reset() and its last TakeOutput() at a time, and only one
/// thread may call into the library at once.
class Compressor {
public:
    /// Starts a new stream, dropping anything pending from an earlier one.
    virtual void Reset() = 0;
    /// Ignores its argument.
    virtual void Reserved(uint32_t value) = 0;
    /// Feeds input_length bytes. Returns the number of pictures (each field
    /// counted) that ended during the call.
    virtual int32_t Process(const uint8_t* input, int32_t input_length) = 0;
    /// Stores the number of output bytes in *produced and, when positive,
    /// copies them to destination (which must hold kOutputCapacity bytes).
    virtual void TakeOutput(uint8_t* destination, int32_t* produced) = 0;
    /// Appends the unfinished last chunk to the output area.
    virtual void Flush() = 0;
    /// Destroys the object and frees its memory.
    virtual void Release() = 0;

#if defined(_WIN32)
    /// Slot 6, the deleting destructor of Microsoft's C++ ABI: destroys the
    /// object, also frees its memory when bit 0 of flags is set, and returns
    /// the object's address. Other bits are ignored. Release() calls it with 1.
    virtual void* DeletingDestructor(unsigned flags) = 0;

protected:
    // Not virtual: slot 6 above takes its place in the table.
    ~Compressor() = default;
#else
protected:
    virtual ~Compressor() = default;
#endif
};

}  // namespace quorvex

/// The library's single export. Returns a new compressor object, or null
/// when its memory cannot be obtained.
extern "C" QUORVEX_EXPORT quorvex::Compressor* QUORVEX_CDECL CreateQuorvex(void);

#endif  // QUORVEX_QUORVEX_H
