// Cheap start-code scanning for the quorvex command: picture counts, the
// header fields that explain dropped pictures and rejected streams, and the
// facts about a stream that --verbose and --info show.
#ifndef QUORVEX_TOOLS_STREAM_SCAN_H
#define QUORVEX_TOOLS_STREAM_SCAN_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace quorvex::cli {

// Finds start codes (00 00 01 xx) in a stream fed in pieces of any size, and
// collects up to kHeaderBytes bytes after the value byte of the headers it
// reads. memchr finds the candidate 01 bytes, so the scan costs far less than
// the library's work on the same bytes.
class StartCodeScanner {
public:
    static constexpr std::size_t kHeaderBytes = 8;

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

// What the input's headers say about pictures the library leaves out, and
// why. Follows the library's rule: a P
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
};

// What a stream's headers say: its format from the first valid sequence
// header and extension, and counts over the whole stream.
struct StreamDescription {
    bool sequence_header = false;  // false: nothing below is known
    bool mpeg2 = false;            // a sequence extension follows the sequence header
    int width = 0;
    int height = 0;
    int aspect_ratio_code = 0;     // aspect_ratio_information (pel_aspect_ratio in MPEG-1)
    int frame_rate_code = 0;
    int frame_rate_extension_n = 0;
    int frame_rate_extension_d = 0;
    uint64_t bit_rate = 0;         // bit/s the sequence header declares; 0 when unknown
    bool variable_bit_rate = false;  // MPEG-1's all-ones bit_rate
    uint64_t vbv_buffer_bits = 0;
    int profile_and_level = -1;    // profile_and_level_indication, -1 without extension
    int chroma_format = 1;
    bool progressive_sequence = false;
    bool low_delay = false;
    int size_changes = 0;          // later sequence headers with another picture size

    uint64_t pictures = 0;          // picture headers (each field picture counted)
    uint64_t pictures_by_type[5] = {};  // indexed by picture_coding_type: 1 I, 2 P, 3 B, 4 D
    uint64_t field_pictures = 0;
    uint64_t frames = 0;            // frame pictures and pairs of field pictures
    uint64_t progressive_frames = 0;  // frame pictures with progressive_frame set
    uint64_t top_field_first_frames = 0;
    uint64_t repeat_first_field_frames = 0;
    uint64_t display_fields = 0;    // fields shown, repeats counted (two per frame period)

    uint64_t gops = 0;
    uint64_t closed_gops = 0;
    std::map<uint64_t, uint64_t> gop_lengths;        // frames per GOP -> GOPs (the last GOP included)
    std::map<uint64_t, uint64_t> anchor_distances;   // frames from one I or P frame to the next -> count

    double frame_rate() const;      // frames per second, 0 when unknown
    double duration_seconds() const;  // display time, 0 when unknown
};

// Collects a StreamDescription from a stream fed in pieces of any size.
class StreamInfo : public StartCodeScanner {
public:
    StreamInfo() : StartCodeScanner(true) {}

    // The description so far, the GOP in progress counted as complete.
    StreamDescription description() const;

protected:
    void on_header(uint8_t value, const uint8_t* bytes, std::size_t size) override;

private:
    void sequence_header(const uint8_t* bytes, std::size_t size);
    void sequence_extension(const uint8_t* bytes, std::size_t size);
    void picture_coding_extension(const uint8_t* bytes, std::size_t size);
    void picture_header(const uint8_t* bytes, std::size_t size);
    void start_frame(int type);

    StreamDescription d_;
    bool extension_expected_ = false;  // right after the first sequence header
    int coded_width_ = 0;
    int coded_height_ = 0;
    bool second_field_next_ = false;   // the last picture was a first field
    int picture_type_ = 0;
    uint64_t gop_frames_ = 0;
    uint64_t since_anchor_ = 0;        // frames since the last I or P frame
    bool anchor_seen_ = false;
};

}  // namespace quorvex::cli

#endif  // QUORVEX_TOOLS_STREAM_SCAN_H
