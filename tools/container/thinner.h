// The seam between the container layer and the library: one VideoThinner per
// MPEG-1/2 video stream, fed one demuxed packet (one coded picture with the
// headers before it) at a time and answering with that picture's output.
#ifndef QUORVEX_CONTAINER_THINNER_H
#define QUORVEX_CONTAINER_THINNER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvex::container {

// Why a picture was left out.
enum class DropReason { none, missing_reference, reference_dropped, other };

struct PictureResult {
    std::vector<uint8_t> bytes;  // the thinned picture, headers before it included
    bool kept = true;            // false: its packet is left out
    DropReason reason = DropReason::none;
    int fields = 0;              // pictures the library counted in the packet
};

class VideoThinner {
public:
    virtual ~VideoThinner() = default;
    // Thins one packet; the whole picture is finished when it returns.
    // Returns false with error set when the stream is rejected (e.g. not 4:2:0).
    virtual bool thin(const uint8_t* data, std::size_t size, PictureResult& result, std::string& error) = 0;
    // End of stream: bytes still pending, normally none.
    virtual bool finish(std::vector<uint8_t>& tail, std::string& error) = 0;
};

// A new, independent thinner, or null with error set. ratio: the output size
// / input size of the video the rate-distortion mode aims at, 0 for the
// fixed rules.
std::unique_ptr<VideoThinner> make_thinner(double ratio, int64_t threads, std::string& error);

}  // namespace quorvex::container

#endif
