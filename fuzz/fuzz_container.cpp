// Fuzz target: a container in memory through the container layer
// (libavformat's demuxers and muxers, the library on each video stream). It
// may refuse or fail, never crash or hang; an output it reports as good must
// read back to its end through libavformat's demuxer for its kind (the
// output holds whatever the input's streams held, so it is not probed).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remux.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using quorvex::container::ByteSource;
using quorvex::container::MemorySink;
using quorvex::container::MemorySource;

int read_packet(void* opaque, uint8_t* buf, int size) {
    const long n = static_cast<ByteSource*>(opaque)->read(buf, static_cast<std::size_t>(size));
    return n > 0 ? static_cast<int>(n) : AVERROR_EOF;
}

int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<ByteSource*>(opaque);
    return whence == AVSEEK_SIZE ? s->size() : s->seek(offset, whence & ~AVSEEK_FORCE);
}

bool reads_back(const std::vector<uint8_t>& bytes, const std::string& format) {
    MemorySource source(bytes.data(), bytes.size());
    auto* buffer = static_cast<uint8_t*>(av_malloc(65536));
    AVIOContext* pb = avio_alloc_context(buffer, 65536, 0, &source, read_packet, nullptr, seek);
    AVFormatContext* ctx = avformat_alloc_context();
    ctx->pb = pb;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    bool ok = avformat_open_input(&ctx, nullptr, av_find_input_format(format.substr(0, format.find(',')).c_str()), nullptr) == 0;
    AVPacket* p = av_packet_alloc();
    while (ok) {
        const int r = av_read_frame(ctx, p);
        if (r == AVERROR_EOF) break;
        ok = r >= 0;
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&ctx);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    MemorySink sink;
    const quorvex::container::Result r = quorvex::container::thin_container(source, sink);
    if (r.outcome != quorvex::container::Outcome::ok) {
        if (r.error.empty()) std::abort();  // a failure always says why
        return 0;
    }
    if (r.report.output_bytes != sink.bytes().size() || !reads_back(sink.bytes(), r.report.input_format)) std::abort();
    return 0;
}
