// Demux, thin, mux. Every packet of a thinned stream is one coded picture
// (with the headers before it) that the thinner finishes at the packet's end;
// a kept picture keeps its packet's timestamps, duration and flags, a dropped
// one takes its packet with it. Every other stream is copied packet for packet.
#include "remux.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <memory>

#include "muxer_choice.h"
#include "thinner.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace quorvex::container {
namespace {

constexpr int kIoBufferSize = 64 * 1024;
constexpr std::size_t kHeadSize = 256 * 1024;  // kept for reading pack headers
// Upper limit for the packets held back while emit() waits for a first packet from each stream. A
// stream that stays silent for long, such as sparse subtitles, then cannot make memory grow
// without end.
constexpr std::size_t kReadAheadPackets = 2000;
constexpr std::size_t kLogLinesKept = 8;

std::string av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// libavformat's messages, collected instead of printed: errors from the
// demuxing side describe damage in the input, errors from the muxer explain
// a failure.
struct LogCollector {
    std::vector<std::string> input_errors;
    int64_t input_error_count = 0;
    std::string last_muxer_error;
};
// The libavutil log callback is process-wide and receives no user pointer, so the collector is
// reached through this global. LogScope sets and clears it, and runs in one process must not
// overlap.
LogCollector* g_log = nullptr;

void collect_log(void* avcl, int level, const char* fmt, va_list args) {
    // Larger level values are less severe, so warnings and information are skipped here.
    if (g_log == nullptr || level > AV_LOG_ERROR) return;
    char line[1024];
    int prefix = 0;  // no "[demuxer @ address]" before the message
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    AVClassCategory category = AV_CLASS_CATEGORY_NA;
    if (avcl != nullptr) {
        // An object passed to av_log starts with a pointer to its AVClass, which is how its
        // category can be read without knowing its type. A class with a callback decides per
        // object; otherwise its fixed category applies.
        const AVClass* cls = *static_cast<const AVClass**>(avcl);
        if (cls != nullptr) category = cls->get_category != nullptr ? cls->get_category(avcl) : cls->category;
    }
    if (category == AV_CLASS_CATEGORY_MUXER || category == AV_CLASS_CATEGORY_OUTPUT) {
        // Only the latest muxer message is kept, as fail_av() appends it to the error of the call
        // that failed.
        g_log->last_muxer_error = text;
        return;
    }
    ++g_log->input_error_count;
    // Each error is counted, but a text is stored once and only until kLogLinesKept texts are
    // held. A damaged file can repeat one message thousands of times, and the report still stays
    // short.
    if (g_log->input_errors.size() < kLogLinesKept &&
        std::find(g_log->input_errors.begin(), g_log->input_errors.end(), text) == g_log->input_errors.end()) {
        g_log->input_errors.push_back(text);
    }
}

// Directs libavformat's messages to one collector for the length of a run. The pointer is set
// before the callback is installed and cleared after it is removed, so collect_log finds a live
// collector while it is active. Afterwards the default callback is restored, not one the program
// may have set before.
class LogScope {
public:
    explicit LogScope(LogCollector& c) {
        g_log = &c;
        av_log_set_callback(collect_log);
    }
    ~LogScope() {
        av_log_set_callback(av_log_default_callback);
        g_log = nullptr;
    }
};

// The input side of libavformat's I/O, remembering the first bytes of the
// file for the pack headers.
struct InputIo {
    ByteSource* source;
    std::vector<uint8_t> head;
    int64_t pos = 0;
    uint64_t bytes_read = 0;
};

int read_input(void* opaque, uint8_t* buf, int size) {
    auto* io = static_cast<InputIo*>(opaque);
    const long n = io->source->read(buf, static_cast<std::size_t>(size));
    if (n < 0) return AVERROR(EIO);
    if (n == 0) return AVERROR_EOF;
    // Bytes are remembered only when this read continues exactly where head ends, so head is
    // always an unbroken copy of the file's start. After 64 KiB and a jump to the end of the file,
    // reads there are ignored; once reading returns to offset 65536, head goes on growing up to
    // kHeadSize.
    if (io->pos < static_cast<int64_t>(kHeadSize) && io->pos == static_cast<int64_t>(io->head.size())) {
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), kHeadSize - io->head.size());
        io->head.insert(io->head.end(), buf, buf + k);
    }
    io->pos += n;
    // Parts read again after a seek count again, so this can exceed the file size. finish_report()
    // uses it as the input size only when the source does not know its own.
    io->bytes_read += static_cast<uint64_t>(n);
    return static_cast<int>(n);
}

int64_t seek_input(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<InputIo*>(opaque);
    // libavformat asks for the size through the seek callback; nothing moves in that case. A
    // negative answer means unknown.
    if (whence == AVSEEK_SIZE) return io->source->size();
    // The force flag is masked out because the sources compare whence with the plain SEEK_ values
    // and would refuse it otherwise.
    const int64_t r = io->source->seek(offset, whence & ~AVSEEK_FORCE);
    if (r >= 0) io->pos = r;
    return r;
}

// State of the output callbacks. pos falls back when a muxer returns to fill in a header, while
// end keeps the highest position reached, which is the file size to report: after 5000 bytes, a
// seek to 40 and a write of 8, pos is 48 and end still 5000.
struct OutputIo {
    ByteSink* sink;
    int64_t pos = 0;
    int64_t end = 0;
};

// libavformat 61 made the buffer const.
#if LIBAVFORMAT_VERSION_MAJOR < 61
using WriteBuffer = uint8_t*;
#else
using WriteBuffer = const uint8_t*;
#endif

int write_output(void* opaque, WriteBuffer buf, int size) {
    auto* io = static_cast<OutputIo*>(opaque);
    // The sink writes the whole buffer or fails, so there is no partial count to hand back.
    if (!io->sink->write(buf, static_cast<std::size_t>(size))) return AVERROR(EIO);
    io->pos += size;
    io->end = std::max(io->end, io->pos);
    return size;
}

int64_t seek_output(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<OutputIo*>(opaque);
    if (whence == AVSEEK_SIZE) return io->end;
    const int64_t r = io->sink->seek(offset, whence & ~AVSEEK_FORCE);
    if (r >= 0) io->pos = r;
    return r;
}

// Owns the demuxer context together with its custom I/O. avformat_close_input() clears ctx and
// leaves custom I/O to the caller, so pb has to be saved before that call. The buffer is freed
// through pb because libavformat may have replaced the one first allocated, and before pb itself,
// which does not free it.
struct InputContext {
    AVFormatContext* ctx = nullptr;
    ~InputContext() {
        if (ctx == nullptr) return;
        AVIOContext* pb = ctx->pb;
        avformat_close_input(&ctx);
        if (pb != nullptr) {
            av_freep(&pb->buffer);
            avio_context_free(&pb);
        }
    }
};

// Owns the muxer context and its I/O. Destruction only frees memory: no trailer is written and
// nothing is flushed, so a complete output needs the steps at the end of stream_packets().
struct OutputContext {
    AVFormatContext* ctx = nullptr;
    ~OutputContext() {
        if (ctx == nullptr) return;
        if (ctx->pb != nullptr) {
            av_freep(&ctx->pb->buffer);
            avio_context_free(&ctx->pb);
        }
        avformat_free_context(ctx);
    }
};

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

std::string media_type_name(AVMediaType type) {
    const char* name = av_get_media_type_string(type);
    return name != nullptr ? name : "unknown";
}

std::string codec_name(const AVCodecParameters* par) {
    const char* name = avcodec_get_name(par->codec_id);
    return name != nullptr ? name : "unknown";
}

std::string language_of(const AVStream* st) {
    const AVDictionaryEntry* e = av_dict_get(st->metadata, "language", nullptr, 0);
    return e != nullptr ? e->value : "";
}

std::string describe(const AVStream* st) {
    return "stream " + std::to_string(st->index) + " (" + media_type_name(st->codecpar->codec_type) + ", " +
           codec_name(st->codecpar) + ")";
}

bool is_mpeg_video(const AVCodecParameters* par) {
    return par->codec_type == AVMEDIA_TYPE_VIDEO &&
           (par->codec_id == AV_CODEC_ID_MPEG2VIDEO || par->codec_id == AV_CODEC_ID_MPEG1VIDEO);
}

// The chroma format the demuxer found for an MPEG video stream, or null for 4:2:0.
const char* unsupported_chroma(const AVCodecParameters* par) {
    // The shifts say how far chroma is reduced across and down: 1 and 1 is 4:2:0, 1 and 0 is
    // 4:2:2, 0 and 0 is 4:4:4. If the demuxer found no pixel format, d is null and only the
    // profile test below remains.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
    // Grey formats have a single component and no chroma shifts, and would pass for 4:4:4 without
    // this test.
    if (d != nullptr && d->nb_components >= 3) {
        if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0) return "4:2:2";
        if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0) return "4:4:4";
    }
    if (par->codec_id == AV_CODEC_ID_MPEG2VIDEO && par->profile == 0 /* 4:2:2 profile */) return "4:2:2";
    return nullptr;
}

bool has_sequence_header_at_start(const AVPacket* p) {
    // The parser puts the headers before a picture at the start of its packet.
    const uint8_t* d = p->data;
    for (int i = 0; i + 3 < p->size && i < 64; ++i) {
        // The first start code decides. 00 00 01 B3 is a sequence header and gives true; a packet
        // that opens with 00 00 01 00, a picture, gives false even if a sequence header came later
        // in it.
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return d[i + 3] == 0xB3;
    }
    return false;
}

void copy_side_data(const AVStream* from, AVStream* to) {
    for (int i = 0; i < from->nb_side_data; ++i) {
        const AVPacketSideData& sd = from->side_data[i];
        uint8_t* dst = av_stream_new_side_data(to, sd.type, sd.size);
        if (dst != nullptr) std::memcpy(dst, sd.data, sd.size);
    }
}

bool copy_chapters(const AVFormatContext* in, AVFormatContext* out) {
    for (unsigned i = 0; i < in->nb_chapters; ++i) {
        const AVChapter* c = in->chapters[i];
        // Allocated with libavutil's allocator because the output context takes over the chapter
        // and frees it along with itself.
        auto* copy = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (copy == nullptr) return false;
        copy->id = c->id;
        copy->time_base = c->time_base;
        copy->start = c->start;
        copy->end = c->end;
        av_dict_copy(&copy->metadata, c->metadata, 0);
        // On failure this variant leaves the array as it was and does not take the copy, which
        // therefore has to be freed here together with its metadata.
        if (av_dynarray_add_nofree(&out->chapters, reinterpret_cast<int*>(&out->nb_chapters), copy) < 0) {
            av_dict_free(&copy->metadata);
            av_free(copy);
            return false;
        }
    }
    return true;
}

// Keeps the input's codec tag when the output format knows it for the codec
// or has no tag of its own for it.
void choose_codec_tag(const AVFormatContext* out, AVCodecParameters* par) {
    if (par->codec_tag == 0 || out->oformat->codec_tag == nullptr) return;
    unsigned int own = 0;
    if (av_codec_get_id(out->oformat->codec_tag, par->codec_tag) == par->codec_id) return;
    if (!av_codec_get_tag2(out->oformat->codec_tag, par->codec_id, &own)) return;
    // The input's tag means something else, or nothing, in the output format, and libavformat can
    // reject the header over it. Zero lets the muxer use its own tag.
    par->codec_tag = 0;
}

// What happens to one input stream, stored under its input index. Streams begin as skip;
// plan_streams() marks the MPEG video as thin, and copy_streams() turns the rest into copy unless
// the muxer cannot carry them. out_index stays -1 for a stream left out. report_index points into
// the report's video list for thin and into its copied list for copy.
struct StreamPlan {
    enum Kind { skip, copy, thin } kind = skip;
    int out_index = -1;
    std::unique_ptr<VideoThinner> thinner;
    std::size_t report_index = 0;
    int64_t last_dts = AV_NOPTS_VALUE;  // in the output stream's time base
    int64_t dts_moved = 0;
    bool seen_sequence_header = false;
};

// Carries one input through one output and is good for a single run, since run() moves the result
// out. Packets go from av_read_frame() through the thinner or straight to emit(), wait in pending_
// until the header can be written, and then pass through write_packet(). Failures are recorded by
// fail() or fail_av(), whose false return travels back up to run().
class Remuxer {
public:
    Remuxer(ByteSource& in, ByteSink& out, const Options& options) : options_(options) {
        in_io_.source = &in;
        out_io_.sink = &out;
    }

    Result run() {
        LogScope scope(log_);
        // The order is fixed. Opening the input fills in_io_.head, which the choice of muxer
        // reads; the output streams need both the plans and the muxer; and the header waits for
        // the first packets. The first step that fails stops the chain.
        if (!open_input() || !plan_streams() || !open_output() || !copy_streams() || !stream_packets()) {
            if (result_.outcome == Outcome::ok) result_.outcome = Outcome::failed;
            // The report is completed after a failure too, so damage found up to that point still
            // reaches the caller.
            finish_report();
            return std::move(result_);
        }
        result_.outcome = Outcome::ok;
        finish_report();
        return std::move(result_);
    }

private:
    bool fail(Outcome outcome, std::string message) {
        result_.outcome = outcome;
        result_.error = std::move(message);
        return false;
    }

    bool fail_av(const std::string& what, int code) {
        std::string message = what + ": " + av_error(code);
        if (!log_.last_muxer_error.empty()) message += " (" + log_.last_muxer_error + ")";
        return fail(Outcome::failed, message);
    }

    bool open_input() {
        in_.ctx = avformat_alloc_context();
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
        if (in_.ctx == nullptr || buffer == nullptr) {
            // No I/O context owns the buffer yet, so it is freed by hand. The format context, if
            // there is one, is released by in_.
            av_free(buffer);
            return fail(Outcome::failed, "out of memory");
        }
        const bool seekable = in_io_.source->seekable();
        // Without a seek callback, and with seekable at 0, libavformat reads strictly forwards, as
        // a pipe requires.
        AVIOContext* pb = avio_alloc_context(buffer, kIoBufferSize, 0, &in_io_, read_input, nullptr,
                                             seekable ? seek_input : nullptr);
        if (pb == nullptr) {
            av_free(buffer);
            return fail(Outcome::failed, "out of memory");
        }
        pb->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
        in_.ctx->pb = pb;
        in_.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        int r = avformat_open_input(&in_.ctx, nullptr, nullptr, nullptr);
        if (r < 0) {
            // avformat_open_input frees the context but not custom I/O.
            av_freep(&pb->buffer);
            avio_context_free(&pb);
            in_.ctx = nullptr;
            // Data that no demuxer recognises counts as a refusal, with the first collected
            // message as a hint. Other errors, such as failed reads, count as failures.
            if (r == AVERROR_INVALIDDATA) {
                std::string why = "not a container format that libavformat reads";
                if (!log_.input_errors.empty()) why += " (" + log_.input_errors.front() + ")";
                return fail(Outcome::refused, why);
            }
            return fail_av("cannot read the container", r);
        }
        result_.report.input_format = in_.ctx->iformat->name;
        r = avformat_find_stream_info(in_.ctx, nullptr);
        // An input without a single stream is refused as unusable, whereas an error after streams
        // were found is reported as a failure with libavformat's reason.
        if (r < 0 && in_.ctx->nb_streams == 0) return fail(Outcome::refused, "holds no stream that libavformat can read");
        if (r < 0) return fail_av("cannot read the container's streams", r);
        return true;
    }

    bool plan_streams() {
        AVFormatContext* ic = in_.ctx;
        // libavformat has demuxers for bare video streams as well, and these would otherwise get
        // through as containers holding one video stream.
        if (std::strcmp(ic->iformat->name, "mpegvideo") == 0 || std::strcmp(ic->iformat->name, "mpeg1video") == 0) {
            return fail(Outcome::refused, "a video elementary stream, not a container");
        }
        plans_.resize(ic->nb_streams);
        std::string held;
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            const AVStream* st = ic->streams[i];
            const AVCodecParameters* par = st->codecpar;
            if (!held.empty()) held += ", ";
            held += media_type_name(par->codec_type) + " " + codec_name(par);
            if (!is_mpeg_video(par)) continue;
            // One MPEG video stream with unsupported chroma refuses the whole input instead of
            // being copied unthinned.
            if (const char* chroma = unsupported_chroma(par)) {
                return fail(Outcome::refused, std::string(chroma) + " video is not supported (only 4:2:0)");
            }
            plans_[i].kind = StreamPlan::thin;
        }
        const bool any_video =
            std::any_of(plans_.begin(), plans_.end(), [](const StreamPlan& p) { return p.kind == StreamPlan::thin; });
        if (!any_video) {
            return fail(Outcome::refused, "holds no MPEG-1 or MPEG-2 video (" + (held.empty() ? "no streams" : held) + ")");
        }
        return true;
    }

    bool open_output() {
        // Depends on open_input() having probed the file, because the pack headers are looked for
        // in the bytes remembered during those reads.
        const MuxerChoice choice = choose_muxer(in_.ctx, in_io_.head);
        if (choice.name.empty()) {
            return fail(Outcome::refused, std::string("cannot write ") + in_.ctx->iformat->name + " containers");
        }
        choice_ = choice;
        int r = avformat_alloc_output_context2(&out_.ctx, nullptr, choice.name.c_str(), nullptr);
        if (r < 0 || out_.ctx == nullptr) return fail_av("cannot set up the " + choice.name + " muxer", r);
        result_.report.output_format = out_.ctx->oformat->name;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
        if (buffer == nullptr) return fail(Outcome::failed, "out of memory");
        const bool seekable = out_io_.sink->seekable();
        out_.ctx->pb = avio_alloc_context(buffer, kIoBufferSize, 1, &out_io_, nullptr, write_output,
                                          seekable ? seek_output : nullptr);
        if (out_.ctx->pb == nullptr) {
            // Until an I/O context exists the buffer has no owner. From here on out_ frees both.
            av_free(buffer);
            return fail(Outcome::failed, "out of memory");
        }
        out_.ctx->pb->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
        out_.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Has to be set before the header is written, as the muxer takes its packet size from the
        // context when it starts.
        if (choice.packet_size > 0) out_.ctx->packet_size = static_cast<unsigned>(choice.packet_size);
        for (const auto& n : choice.notes) result_.report.notes.push_back(n);
        return true;
    }

    bool copy_streams() {
        AVFormatContext* ic = in_.ctx;
        AVFormatContext* oc = out_.ctx;
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            const AVStream* is = ic->streams[i];
            StreamPlan& plan = plans_[i];
            if (plan.kind == StreamPlan::skip) {
                // Only streams not chosen for thinning are asked about. One that cannot be carried
                // is listed with the reason and gets no output stream, so later output indexes
                // shift down: with stream 0 left out, input stream 1 becomes output stream 0.
                if (const char* why = choice_.leaves_out(is->codecpar)) {
                    result_.report.left_out.push_back(describe(is) + ": " + why);
                    continue;
                }
                plan.kind = StreamPlan::copy;
            }
            AVStream* os = avformat_new_stream(oc, nullptr);
            if (os == nullptr) return fail(Outcome::failed, "out of memory");
            if (avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) return fail(Outcome::failed, "out of memory");
            choose_codec_tag(oc, os->codecpar);
            // This is a request only. The muxer may pick another time base when the header is
            // written, so write_packet() reads the output stream's value afterwards.
            os->time_base = is->time_base;
            os->avg_frame_rate = is->avg_frame_rate;
            os->r_frame_rate = is->r_frame_rate;
            os->sample_aspect_ratio = is->sample_aspect_ratio;
            os->disposition = is->disposition;
            // In a transport stream the id is the PID, which lets the muxer keep the numbers the
            // input used.
            os->id = is->id;
            av_dict_copy(&os->metadata, is->metadata, 0);
            copy_side_data(is, os);
            plan.out_index = os->index;
            if (plan.kind == StreamPlan::thin) {
                std::string error;
                // Each video stream gets its own thinner, as pictures of different streams arrive
                // interleaved and must not be mixed.
                plan.thinner = make_thinner(options_.ratio, options_.threads, error);
                if (!plan.thinner) return fail(Outcome::failed, error);
                VideoStreamReport v;
                v.index = static_cast<int>(i);
                v.codec = codec_name(is->codecpar);
                plan.report_index = result_.report.video.size();
                result_.report.video.push_back(v);
            } else {
                CopiedStreamReport c;
                c.index = static_cast<int>(i);
                c.type = media_type_name(is->codecpar->codec_type);
                c.codec = codec_name(is->codecpar);
                c.language = language_of(is);
                plan.report_index = result_.report.copied.size();
                result_.report.copied.push_back(c);
            }
        }
        av_dict_copy(&oc->metadata, ic->metadata, 0);
        if (!copy_chapters(ic, oc)) return fail(Outcome::failed, "out of memory");
        // Programs come after the streams because their members are translated through out_index.
        // Streams that were left out have none and drop out of their program.
        for (unsigned p = 0; p < ic->nb_programs; ++p) {
            const AVProgram* ip = ic->programs[p];
            AVProgram* op = av_new_program(oc, ip->id);
            if (op == nullptr) return fail(Outcome::failed, "out of memory");
            av_dict_copy(&op->metadata, ip->metadata, 0);
            for (unsigned k = 0; k < ip->nb_stream_indexes; ++k) {
                const unsigned s = ip->stream_index[k];
                if (s < plans_.size() && plans_[s].out_index >= 0) {
                    av_program_add_stream_index(oc, op->id, static_cast<unsigned>(plans_[s].out_index));
                }
            }
        }
        return true;
    }

    // Muxer options that depend on the first packets (a program stream's
    // first DTS), then the header.
    bool write_header() {
        AVDictionary* opts = nullptr;
        int64_t first_dts = AV_NOPTS_VALUE;
        for (const PacketPtr& p : pending_) {
            if (p->dts == AV_NOPTS_VALUE) continue;
            // The queued packets still have their input stream's time base, so they are converted
            // to microseconds before being compared. A DTS of 45000 at 90 kHz becomes 500000.
            const int64_t us = av_rescale_q(p->dts, in_.ctx->streams[p->stream_index]->time_base, AV_TIME_BASE_Q);
            if (first_dts == AV_NOPTS_VALUE || us < first_dts) first_dts = us;
        }
        set_muxer_options(choice_, in_.ctx, first_dts, &opts);
        const int r = avformat_write_header(out_.ctx, &opts);
        // Entries the muxer did not use are left in the dictionary and have to be freed, whether
        // or not the header succeeded.
        av_dict_free(&opts);
        if (r < 0) return fail_av("cannot start the " + choice_.name + " output", r);
        header_written_ = true;
        // The queue is emptied only now because writing the header settles the output time bases
        // that write_packet() converts to. Packets leave in the order they were read.
        while (!pending_.empty()) {
            PacketPtr p = std::move(pending_.front());
            pending_.pop_front();
            if (!write_packet(p.get())) return false;
        }
        return true;
    }

    bool write_packet(AVPacket* p) {
        StreamPlan& plan = plans_[static_cast<std::size_t>(p->stream_index)];
        const AVStream* is = in_.ctx->streams[p->stream_index];
        const AVStream* os = out_.ctx->streams[plan.out_index];
        // Converted first, because last_dts and the comparison below are in output ticks. Input
        // timestamps that differ can become equal in a coarser time base.
        av_packet_rescale_ts(p, is->time_base, os->time_base);
        p->stream_index = plan.out_index;
        // The byte offset in the input does not apply to the output; -1 marks it as unknown.
        p->pos = -1;
        // Muxers refuse a DTS that does not increase; demuxed audio can repeat one.
        if (p->dts != AV_NOPTS_VALUE && plan.last_dts != AV_NOPTS_VALUE) {
            const bool strict = (out_.ctx->oformat->flags & AVFMT_TS_NONSTRICT) == 0;
            // Formats that allow equal timestamps need only a DTS that does not go back. Others
            // need one tick more: after 900, a second 900 becomes 901 and a third becomes 902,
            // since each moved value is the base for the next.
            const int64_t least = strict ? plan.last_dts + 1 : plan.last_dts;
            if (p->dts < least) {
                p->dts = least;
                // A picture or sample cannot be presented before it is decoded, so a PTS overtaken
                // by the moved DTS goes along with it.
                if (p->pts != AV_NOPTS_VALUE && p->pts < p->dts) p->pts = p->dts;
                ++plan.dts_moved;
            }
        }
        if (p->dts != AV_NOPTS_VALUE) plan.last_dts = p->dts;
        // The muxer takes over the packet's data and leaves the packet blank, also on failure. The
        // caller's pointer then frees just the empty packet.
        const int r = av_interleaved_write_frame(out_.ctx, p);
        if (r < 0) return fail_av("cannot write the output", r);
        return true;
    }

    // Sends a packet on, or holds it back until the header can be written. The header waits for a
    // packet from each stream that will be written, so that the earliest DTS among them is known.
    // A dropped picture never gets here, so a video stream counts as seen only with its first kept
    // one.
    bool emit(PacketPtr p) {
        if (header_written_) return write_packet(p.get());
        pending_.push_back(std::move(p));
        std::vector<bool> seen(plans_.size(), false);
        for (const PacketPtr& q : pending_) seen[static_cast<std::size_t>(q->stream_index)] = true;
        bool all = true;
        for (std::size_t i = 0; i < plans_.size(); ++i) {
            // Attachments, such as fonts, deliver no packets and would keep the queue waiting up
            // to its limit.
            if (plans_[i].kind != StreamPlan::skip && !seen[i] && in_.ctx->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) all = false;
        }
        if (all || pending_.size() >= kReadAheadPackets) return write_header();
        return true;
    }

    bool thin_packet(StreamPlan& plan, PacketPtr p) {
        VideoStreamReport& v = result_.report.video[plan.report_index];
        ++v.pictures_in;
        v.bytes_in += static_cast<uint64_t>(p->size);
        // Once set, the flag stays set: it only separates pictures at the start of a cut file from
        // the rest. Those before the first sequence header are counted, and finish_report() lists
        // them as damage.
        if (!plan.seen_sequence_header && has_sequence_header_at_start(p.get())) plan.seen_sequence_header = true;
        if (!plan.seen_sequence_header) ++v.passed_before_sequence_header;
        std::string error;
        // picture_ is a member so that its buffer can be reused from one picture to the next. Its
        // contents are valid only until the next call, from whichever video stream that comes.
        if (!plan.thinner->thin(p->data, static_cast<std::size_t>(p->size), picture_, error)) {
            return fail(Outcome::refused, "video stream " + std::to_string(v.index) + ": " + error);
        }
        // A dropped picture counts as handled, so true is returned and its packet ends here.
        // Reasons other than these two appear only in the total, from which stream_drop_reason()
        // derives the remainder.
        if (!picture_.kept) {
            ++v.dropped;
            if (picture_.reason == DropReason::missing_reference) ++v.dropped_missing_reference;
            if (picture_.reason == DropReason::reference_dropped) ++v.dropped_reference_dropped;
            return true;
        }
        // The thinned picture has a different size, so it gets a fresh packet. Properties are
        // copied after av_new_packet(), which resets the fields, and bring over the timestamps,
        // duration and flags.
        PacketPtr out(av_packet_alloc());
        if (!out || av_new_packet(out.get(), static_cast<int>(picture_.bytes.size())) < 0 ||
            av_packet_copy_props(out.get(), p.get()) < 0) {
            return fail(Outcome::failed, "out of memory");
        }
        std::memcpy(out->data, picture_.bytes.data(), picture_.bytes.size());
        out->stream_index = p->stream_index;
        ++v.pictures_out;
        v.bytes_out += picture_.bytes.size();
        return emit(std::move(out));
    }

    bool stream_packets() {
        AVFormatContext* ic = in_.ctx;
        for (;;) {
            PacketPtr p(av_packet_alloc());
            if (!p) return fail(Outcome::failed, "out of memory");
            const int r = av_read_frame(ic, p.get());
            if (r == AVERROR_EOF) break;
            if (r < 0) {
                // A read error on an input of unknown size, such as a pipe, fails the run. If the
                // size is known, the error is noted as damage and the output is finished with what
                // was read until then.
                if (r == AVERROR(EIO) && in_io_.source->size() < 0) return fail_av("cannot read the input", r);
                result_.report.damage.push_back("reading stopped early: " + av_error(r));
                break;
            }
            // Marked packets are counted for the report but handled like the others.
            if (p->flags & AV_PKT_FLAG_CORRUPT) ++corrupt_packets_;
            report_progress();
            const auto index = static_cast<std::size_t>(p->stream_index);
            // Some demuxers, the one for program streams among them, find new streams while
            // reading. The header may already be out and there is no plan for them, so their
            // packets are discarded. The set makes sure each such stream is reported once.
            if (index >= plans_.size()) {
                if (late_streams_.insert(p->stream_index).second) {
                    result_.report.left_out.push_back(describe(ic->streams[p->stream_index]) +
                                                      ": appears only after the start of the file");
                }
                continue;
            }
            StreamPlan& plan = plans_[index];
            if (plan.kind == StreamPlan::skip) continue;
            if (plan.kind == StreamPlan::thin) {
                if (!thin_packet(plan, std::move(p))) return false;
                continue;
            }
            CopiedStreamReport& c = result_.report.copied[plan.report_index];
            ++c.packets;
            // Counted before emit(), which takes the packet away.
            c.bytes += static_cast<uint64_t>(p->size);
            if (!emit(std::move(p))) return false;
        }
        for (StreamPlan& plan : plans_) {
            if (plan.kind != StreamPlan::thin) continue;
            std::vector<uint8_t> tail;
            std::string error;
            // A thinner can still report an error when it is closed, and that fails the run before
            // the trailer is written.
            if (!plan.thinner->finish(tail, error)) return fail(Outcome::failed, error);
        }
        // The two tests tell an input without a readable picture from one whose pictures were all
        // dropped, since the user needs a different explanation for each.
        const bool any_picture = std::any_of(result_.report.video.begin(), result_.report.video.end(),
                                             [](const VideoStreamReport& v) { return v.pictures_in > 0; });
        if (!any_picture) return fail(Outcome::failed, "no video picture could be read: the container is damaged");
        const bool any_kept = std::any_of(result_.report.video.begin(), result_.report.video.end(),
                                          [](const VideoStreamReport& v) { return v.pictures_out > 0; });
        if (!any_kept) return fail(Outcome::failed, "no video picture could be kept: every one lacks its reference pictures");
        // Needed for short inputs, or ones with a silent stream: if only 300 packets came and one
        // stream had none, emit() never reached its condition and they are all still queued.
        if (!header_written_ && !write_header()) return false;
        // A null packet makes the muxer write out what it holds back for interleaving.
        int r = av_interleaved_write_frame(out_.ctx, nullptr);
        if (r < 0) return fail_av("cannot write the output", r);
        r = av_write_trailer(out_.ctx);
        if (r < 0) return fail_av("cannot finish the output", r);
        // Pushes the last buffered bytes to the sink. The error field is read after that, because
        // a failed write inside the I/O layer need not show up in the return values above.
        avio_flush(out_.ctx->pb);
        if (out_.ctx->pb->error < 0) return fail_av("cannot write the output", out_.ctx->pb->error);
        return true;
    }

    void report_progress() {
        // Calls back at most once per MiB read, so that small packets do not flood the caller. An
        // empty callback turns reporting off.
        if (!options_.progress || in_io_.bytes_read - last_progress_ < (1u << 20)) return;
        last_progress_ = in_io_.bytes_read;
        uint64_t pictures = 0;
        for (const VideoStreamReport& v : result_.report.video) pictures += static_cast<uint64_t>(v.pictures_in);
        options_.progress(in_io_.bytes_read, pictures);
    }

    void finish_report() {
        Report& rep = result_.report;
        // For a pipe the bytes read stand in for the size. They are not inflated there, as such an
        // input cannot seek and nothing is read twice.
        rep.input_bytes = in_io_.source->size() >= 0 ? static_cast<uint64_t>(in_io_.source->size()) : in_io_.bytes_read;
        rep.output_bytes = static_cast<uint64_t>(out_io_.end);
        // If the input could not be opened there are no plans, so the missing context is not
        // touched.
        for (std::size_t i = 0; i < plans_.size(); ++i) {
            if (plans_[i].dts_moved > 0) {
                rep.notes.push_back(describe(in_.ctx->streams[i]) + ": " + std::to_string(plans_[i].dts_moved) +
                                    " packets repeated the DTS before them and were moved one tick later");
            }
        }
        for (const VideoStreamReport& v : rep.video) {
            if (v.passed_before_sequence_header > 0) {
                rep.damage.push_back("video stream " + std::to_string(v.index) + " starts with " +
                                     std::to_string(v.passed_before_sequence_header) +
                                     " pictures before its first sequence header (cut in the middle of a GOP); copied unthinned");
            }
        }
        // Comes after input_bytes is set, which the check of the file's end divides. If the run
        // failed before a muxer was chosen, the name is empty and nothing is reported.
        for (std::string& d : framing_damage(choice_, in_io_.head, rep.input_bytes)) rep.damage.push_back(std::move(d));
        if (corrupt_packets_ > 0) {
            rep.damage.push_back(std::to_string(corrupt_packets_) + " packets marked corrupt by the demuxer");
        }
        if (log_.input_error_count > 0) {
            std::string text = std::to_string(log_.input_error_count) + " errors reported while reading";
            // The total covers repeated messages, the list only the distinct ones kept, so 12
            // errors may be followed by just two texts.
            for (std::size_t i = 0; i < log_.input_errors.size(); ++i) text += (i == 0 ? ": " : "; ") + log_.input_errors[i];
            rep.damage.push_back(text);
        }
    }

    Options options_;
    InputIo in_io_{};
    OutputIo out_io_{};
    LogCollector log_;
    // Declared after the I/O structs and so destroyed before them, because the AVIO contexts hold
    // pointers to in_io_ and out_io_.
    InputContext in_;
    OutputContext out_;
    MuxerChoice choice_;
    std::vector<StreamPlan> plans_;
    // Packets waiting for the header, still with input stream indexes and time bases;
    // write_packet() changes both.
    std::deque<PacketPtr> pending_;
    bool header_written_ = false;
    PictureResult picture_;
    int64_t corrupt_packets_ = 0;
    uint64_t last_progress_ = 0;
    std::set<int> late_streams_;
    Result result_;
};

}  // namespace

// The source and the sink are borrowed and must outlive the call. What was written stays in the
// sink after a failure, so the caller has to check the outcome before using the output.
Result thin_container(ByteSource& in, ByteSink& out, const Options& options) {
    Remuxer remuxer(in, out, options);
    return remuxer.run();
}

}  // namespace quorvex::container
