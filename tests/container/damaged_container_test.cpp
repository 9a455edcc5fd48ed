// Refusals, streaming through pipes, and damaged containers: cut, truncated
// and bit-flipped inputs may be refused or reported as damaged, never crash
// or hang, and an output reported as good reads back to its end.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "probe.h"
#include "remux.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace quorvex::container::test {
namespace {

struct Refusal {
    const char* file;
    const char* says;
};

TEST(Refusals, InputsWithoutThinnableVideoAreRefusedNamingWhatTheyHoldAndNothingIsWritten) {
    for (const Refusal& c : {Refusal{"h264.ts", "holds no MPEG-1 or MPEG-2 video (video h264)"},
                             Refusal{"audio_only.mpg", "holds no MPEG-1 or MPEG-2 video (audio mp2)"},
                             Refusal{"chroma422.mov", "4:2:2 video is not supported (only 4:2:0)"}}) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = read_bytes(fixture(c.file));
        MemorySource source(bytes.data(), bytes.size());
        MemorySink sink;
        const Result r = thin_container(source, sink);
        EXPECT_EQ(r.outcome, Outcome::refused);
        EXPECT_EQ(r.error, c.says);
        EXPECT_TRUE(sink.bytes().empty());
    }
    const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'v', 'i', 'd', 'e', 'o', '\n'};
    MemorySource source(text.data(), text.size());
    MemorySink sink;
    const Result r = thin_container(source, sink);
    EXPECT_EQ(r.outcome, Outcome::refused);
    EXPECT_TRUE(sink.bytes().empty());
}

// A sink that cannot seek, as standard output to a pipe.
class PipeLikeSink final : public ByteSink {
public:
    bool write(const uint8_t* src, std::size_t n) override { return inner_.write(src, n); }
    int64_t seek(int64_t, int) override { return -1; }
    bool seekable() const override { return false; }
    const std::vector<uint8_t>& bytes() const { return inner_.bytes(); }

private:
    MemorySink inner_;
};

TEST(Streaming, TransportAndProgramStreamsThroughPipesGiveTheBytesOfAFileRun) {
    for (const char* name : {"two_programs.ts", "pal_ac3.vob"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = read_bytes(fixture(name));
        MemorySource file(bytes.data(), bytes.size());
        MemorySink from_file;
        ASSERT_EQ(thin_container(file, from_file).outcome, Outcome::ok);

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The command reads the start of standard input itself before it
        // hands the descriptor over: the source gets those bytes first.
        const std::size_t taken = 4096;
        std::thread writer([&] {
            std::size_t at = taken;
            while (at < bytes.size()) {
                const ssize_t w = ::write(fds[1], bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at));
                if (w <= 0) break;
                at += static_cast<std::size_t>(w);
            }
            ::close(fds[1]);
        });
        FdSource pipe(fds[0], std::vector<uint8_t>(bytes.begin(), bytes.begin() + taken));
        PipeLikeSink out;
        const Result r = thin_container(pipe, out);
        writer.join();
        ::close(fds[0]);
        ASSERT_EQ(r.outcome, Outcome::ok) << r.error;
        EXPECT_EQ(out.bytes(), from_file.bytes());
        EXPECT_EQ(r.report.input_bytes, bytes.size());
    }
}

TEST(Streaming, ContainersThatNeedToSeekBackFailCleanlyOnAPipe) {
    const std::vector<uint8_t> bytes = read_bytes(fixture("camera.mp4"));
    MemorySource source(bytes.data(), bytes.size());
    PipeLikeSink out;
    const Result r = thin_container(source, out);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_FALSE(r.error.empty());
}

// Reads every packet of a container in memory with the demuxer of its kind;
// false on any error but the end.
bool reads_to_the_end(const std::vector<uint8_t>& bytes, const std::string& format, int* video_packets) {
    MemorySource source(bytes.data(), bytes.size());
    struct Io {
        static int read(void* opaque, uint8_t* buf, int size) {
            const long n = static_cast<ByteSource*>(opaque)->read(buf, static_cast<std::size_t>(size));
            return n > 0 ? static_cast<int>(n) : AVERROR_EOF;
        }
        static int64_t seek(void* opaque, int64_t offset, int whence) {
            auto* s = static_cast<ByteSource*>(opaque);
            return whence == AVSEEK_SIZE ? s->size() : s->seek(offset, whence & ~AVSEEK_FORCE);
        }
    };
    auto* buffer = static_cast<uint8_t*>(av_malloc(65536));
    AVIOContext* pb = avio_alloc_context(buffer, 65536, 0, &source, Io::read, nullptr, Io::seek);
    AVFormatContext* ctx = avformat_alloc_context();
    ctx->pb = pb;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    bool ok = avformat_open_input(&ctx, nullptr, av_find_input_format(format.substr(0, format.find(',')).c_str()), nullptr) == 0 && avformat_find_stream_info(ctx, nullptr) >= 0;
    *video_packets = 0;
    AVPacket* p = av_packet_alloc();
    while (ok) {
        const int r = av_read_frame(ctx, p);
        if (r == AVERROR_EOF) break;
        ok = r >= 0;
        if (ok && ctx->streams[p->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++*video_packets;
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&ctx);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return ok;
}

std::vector<uint8_t> flipped(std::vector<uint8_t> bytes, uint32_t seed, int flips) {
    std::mt19937 rng(seed);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    return bytes;
}

TEST(Damaged, CutTruncatedAndBitFlippedContainersAreRefusedOrReportedNeverBroken) {
    av_log_set_level(AV_LOG_QUIET);
    for (const char* name : {"pal_ac3.vob", "two_programs.ts", "movie.mkv", "camera.mp4", "vcd.mpg"}) {
        const std::vector<uint8_t> whole = read_bytes(fixture(name));
        std::vector<std::pair<std::string, std::vector<uint8_t>>> variants;
        for (const double at : {0.0005, 0.01, 0.3, 0.77, 0.999}) {
            const auto n = static_cast<std::size_t>(static_cast<double>(whole.size()) * at);
            variants.emplace_back("truncated at " + std::to_string(n), std::vector<uint8_t>(whole.begin(), whole.begin() + n));
            variants.emplace_back("cut from " + std::to_string(n), std::vector<uint8_t>(whole.begin() + n, whole.end()));
        }
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            variants.emplace_back("bits flipped, seed " + std::to_string(seed), flipped(whole, seed, 40));
        }
        for (const auto& [what, bytes] : variants) {
            SCOPED_TRACE(std::string(name) + ", " + what);
            MemorySource source(bytes.data(), bytes.size());
            MemorySink sink;
            const Result r = thin_container(source, sink);
            if (r.outcome != Outcome::ok) {
                EXPECT_FALSE(r.error.empty());
                continue;
            }
            int video = 0;
            EXPECT_TRUE(reads_to_the_end(sink.bytes(), r.report.input_format, &video));
            int64_t kept = 0;
            for (const VideoStreamReport& v : r.report.video) kept += v.pictures_out;
            EXPECT_EQ(kept > 0, video > 0);
            EXPECT_EQ(r.report.output_bytes, sink.bytes().size());
        }
    }
}

TEST(Damaged, ACaptureCutInTheMiddleOfPacketsSaysSo) {
    const std::vector<uint8_t> bytes = read_bytes(fixture("cut_mid_gop.ts"));
    MemorySource source(bytes.data(), bytes.size());
    MemorySink sink;
    const Result r = thin_container(source, sink);
    ASSERT_EQ(r.outcome, Outcome::ok) << r.error;
    const auto says = [&](const std::string& text) {
        return std::any_of(r.report.damage.begin(), r.report.damage.end(),
                           [&](const std::string& d) { return d.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(says("starts in the middle of a transport packet"));
    EXPECT_TRUE(says("ends in the middle of a transport packet"));
    EXPECT_TRUE(says("pictures before its first sequence header"));
}

}  // namespace
}  // namespace quorvex::container::test
