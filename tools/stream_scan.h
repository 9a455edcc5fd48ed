// Cheap start-code scanning for the quorvex command: picture counts, the few
// header fields that explain dropped pictures and rejected streams, and the
// recognition of container formats given instead of an elementary stream.
#ifndef QUORVEX_TOOLS_STREAM_SCAN_H
#define QUORVEX_TOOLS_STREAM_SCAN_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvex::cli {

// Finds start codes (00 00 01 xx) in a stream fed in pieces of any size, and
// collects up to kHeaderBytes bytes after the value byte of the headers it
// reads. memchr finds the candidate 01 bytes, so the scan costs far less than
// the library's work on the same bytes.
class StartCodeScanner {
public:
    static constexpr std::size_t kHeaderBytes = 7;

    // headers = false counts picture start codes only.
    explicit StartCodeScanner(bool headers) : headers_(headers) {}
    virtual ~StartCodeScanner() = default;

    void feed(const uint8_t* data, std::size_t size);

    uint64_t pictures() const { return pictures_; }
    bool sequence_header_seen() const { return sequence_header_seen_; }

protected:
    // A start code whose value and following header bytes are complete;
    // bytes holds `size` bytes (fewer than asked when the next start code
    // came first).
    virtual void on_header(uint8_t /*value*/, const uint8_t* /*bytes*/, std::size_t /*size*/) {}

private:
    void start_code(uint8_t value);
    void deliver();

    bool headers_;
    uint64_t pictures_ = 0;
    bool sequence_header_seen_ = false;
    uint8_t last_[2] = {0xFF, 0xFF};  // the two bytes before the current piece
    bool want_value_ = false;          // a prefix ended the previous piece
    uint8_t value_ = 0;
    std::size_t want_ = 0;             // header bytes still to collect
    std::size_t have_ = 0;
    uint8_t bytes_[kHeaderBytes] = {};
};

// What the input's headers say about pictures the library leaves out and
// about a sequence extension it rejects. Follows the library's rule: a P
// picture needs its backward reference, a B picture both, a missing or
// dropped reference drops the picture, and the first sequence header and
// every change of the coded size clear the references.
class StreamFacts : public StartCodeScanner {
public:
    StreamFacts() : StartCodeScanner(true) {}

    // Pictures (fields counted) expected to be dropped, by cause.
    uint64_t dropped_at_start() const { return dropped_at_start_; }
    uint64_t dropped_after_size_change() const { return dropped_after_size_change_; }
    // Coding type of the first picture (1 I, 2 P, 3 B, 0 none yet).
    int first_picture_type() const { return first_picture_type_; }

    // One line saying why pictures were dropped, empty when the headers do
    // not explain it.
    std::string drop_reason() const;
    // Why the library rejects the last sequence extension seen, empty when
    // it is acceptable.
    std::string rejection_reason() const;

protected:
    void on_header(uint8_t value, const uint8_t* bytes, std::size_t size) override;

private:
    struct Reference {
        bool present = false;
        bool dropped = false;
    };
    void sequence_header(const uint8_t* bytes, std::size_t size);
    void picture_header(const uint8_t* bytes, std::size_t size);
    void extension(const uint8_t* bytes, std::size_t size);

    Reference forward_;
    Reference backward_;
    bool have_size_ = false;
    int coded_width_ = 0;
    int coded_height_ = 0;
    int width_ = 0;   // display sizes of the last accepted sequence header
    int height_ = 0;
    int size_changes_ = 0;
    std::string size_change_;  // "176x144 to 352x288" for the first change
    bool field_pending_ = false;   // the last picture was a first field
    bool current_second_field_ = false;
    bool current_dropped_ = false;
    int first_picture_type_ = 0;
    uint64_t dropped_at_start_ = 0;
    uint64_t dropped_after_size_change_ = 0;
    int chroma_format_ = 1;
    bool size_extension_ = false;
    bool extension_marker_ = true;
};

enum class InputKind { elementary_or_unknown, program_stream, transport_stream };

// Looks at the first bytes of the input: a program stream starts with a pack
// header (00 00 01 BA), a transport stream has 0x47 every 188 bytes.
InputKind detect_container(const uint8_t* data, std::size_t size);

}  // namespace quorvex::cli

#endif  // QUORVEX_TOOLS_STREAM_SCAN_H
