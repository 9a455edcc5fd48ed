// The disc: libdvdread opens the folder and checks its IFOs (a structure it
// rejects is refused), reads the VOB spaces and the IFO bytes; this file
// writes the new folder. A space is rewritten, then its IFO patched; when an
// IFO address does not land on the new layout the space is copied instead.
#include "dvd_disc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "ifo_tables.h"

namespace quorvex::dvd {
namespace {

// DVD-Video title VOB files hold at most 1 GiB each.
constexpr uint32_t kVobFileSectors = 524287;

// Follows symbolic links, so a link to a regular file counts. Folders, including the "." and ".."
// entries of a directory listing, do not.
bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing file gives 0, the same as an empty one. The callers rely on this to fall back or to
// add nothing to a sum.
uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Title set numbers take two digits in file names: 3 gives "03" for VTS_03_, 12 stays "12".
std::string two_digits(int n) {
    std::string t = std::to_string(n);
    if (t.size() < 2) t.insert(t.begin(), '0');
    return t;
}

// Loops because pwrite may write less than asked; each pass advances pointer, count and offset by
// what was written. A signal before any byte is written just repeats the call, while a result of 0
// counts as failure, so the loop cannot spin. With n at 0 it succeeds without a system call.
bool write_all(int fd, const uint8_t* p, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = write_all(fd, bytes.data(), bytes.size(), 0);
    // close runs first in this expression, so the descriptor is released even after a failed
    // write, and an error reported only at close still makes the result false.
    return ::close(fd) == 0 && ok;
}

// Copies a file in pieces (it may be a VOB of a gigabyte).
bool copy_file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // When the output cannot be opened, ok starts false and skips the loop, but control still
    // reaches the close of the input.
    bool ok = out >= 0;
    std::vector<uint8_t> buf(1 << 20);
    for (off_t at = 0; ok;) {
        const ssize_t n = ::pread(in, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is the end of the file and the success case; a negative count is a read
        // error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(out, buf.data(), static_cast<std::size_t>(n), at);
        at += n;
    }
    ::close(in);
    return out >= 0 && ::close(out) == 0 && ok;
}

// Output sectors into NAME_1.VOB, NAME_2.VOB, ... of at most split sectors
// each (or one file when split is 0).
class FileSink final : public SectorSink {
public:
    // first_name is the full path of the first file. pattern is the path prefix for the later
    // ones, to which append adds a number and ".VOB"; with split at 0 it is not used.
    FileSink(std::string first_name, std::string pattern, uint32_t split)
        : first_(std::move(first_name)), pattern_(std::move(pattern)), split_(split) {}
    ~FileSink() override {
        for (const int fd : fds_) ::close(fd);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Opens files lazily, so a space with no sectors leaves no file behind. A block that crosses a
    // file boundary is cut: with split 10, 8 sectors already written and count 5, the first pass
    // puts 2 sectors at position 8 of the current file, then size_ is 10, in_file is 0, and the
    // second pass opens the next file for the other 3.
    bool append(const uint8_t* sectors, uint32_t count) override {
        while (count > 0) {
            const uint32_t in_file = split_ == 0 ? size_ : size_ % split_;
            if (fds_.empty() || (split_ != 0 && in_file == 0 && size_ > 0)) {
                // The number is the count of open files plus one: with one file open the next is
                // NAME_2.VOB.
                const std::string name = fds_.empty() ? first_ : pattern_ + std::to_string(fds_.size() + 1) + ".VOB";
                // Opened for reading as well as writing, because read and write go back to sectors
                // already appended. The descriptors stay open until discard or the destructor.
                const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (fd < 0) return false;
                fds_.push_back(fd);
            }
            const uint32_t n = split_ == 0 ? count : std::min(count, split_ - in_file);
            if (!write_all(fds_.back(), sectors, std::size_t{n} * kSector, static_cast<off_t>(in_file) * kSector)) return false;
            sectors += std::size_t{n} * kSector;
            count -= n;
            size_ += n;
        }
        return true;
    }

    // Takes a sector number of the whole space, not of one file. A short read counts as failure.
    bool read(uint32_t sector, uint8_t* dst) override {
        const auto [fd, at] = place(sector);
        return fd >= 0 && ::pread(fd, dst, kSector, at) == static_cast<ssize_t>(kSector);
    }

    // Overwrites a sector that append has already placed; it cannot extend the space, since place
    // rejects numbers from size_ up.
    bool write(uint32_t sector, const uint8_t* src) override {
        const auto [fd, at] = place(sector);
        return fd >= 0 && write_all(fd, src, kSector, at);
    }

    uint32_t size() const override { return size_; }

    // Removes every file written so far (before a space is written again).
    void discard() {
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            ::close(fds_[i]);
            ::unlink((i == 0 ? first_ : pattern_ + std::to_string(i + 1) + ".VOB").c_str());
        }
        // With no descriptors and a size of 0, the next append starts again at the first file
        // name, so one sink can serve several attempts.
        fds_.clear();
        size_ = 0;
    }

private:
    // Turns a sector of the space into a descriptor and a byte offset. With split 524287, sector
    // 524286 is the last of file 0 and sector 524287 is the start of file 1. The range check comes
    // first because it also keeps fds_ from being indexed while it is empty.
    std::pair<int, off_t> place(uint32_t sector) const {
        if (sector >= size_) return {-1, 0};
        const std::size_t file = split_ == 0 ? 0 : sector / split_;
        const uint32_t in_file = split_ == 0 ? sector : sector % split_;
        return {fds_[file], static_cast<off_t>(in_file) * kSector};
    }

    std::string first_, pattern_;
    uint32_t split_;
    std::vector<int> fds_;
    uint32_t size_ = 0;
};

// libdvdread's messages are kept for the error, not printed.
void log_to_string(void* priv, dvd_logger_level_t level, const char* fmt, va_list args) {
    if (level != DVD_LOGGER_LEVEL_ERROR) return;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    auto* last = static_cast<std::string*>(priv);
    *last = text;
}

struct DvdCloser {
    void operator()(dvd_reader_t* d) const { DVDClose(d); }
};
struct FileCloser {
    void operator()(dvd_file_t* f) const { DVDCloseFile(f); }
};
struct IfoCloser {
    void operator()(ifo_handle_t* i) const { ifoClose(i); }
};
using Dvd = std::unique_ptr<dvd_reader_t, DvdCloser>;
using DvdFile = std::unique_ptr<dvd_file_t, FileCloser>;
using IfoHandle = std::unique_ptr<ifo_handle_t, IfoCloser>;

// Writes one new disc folder. run opens the disc, then handles title sets 1 to N, the video
// manager and the leftover files, in that order: the manager's title table needs the sectors each
// title set lost, and the leftover copy needs known_ filled with the names already dealt with. For
// a VOB space, space fills a sink and a map from old to new sectors, and the IFO is then patched
// through that map. The first failure stops the run, with its reason in error_.
class DiscWriter {
public:
    DiscWriter(const std::string& in, const std::string& out, const DiscSettings& settings, DiscReport& report,
               std::string& error)
        : in_(in), out_(out), settings_(settings), report_(report), error_(error) {}

    bool run() {
        dvd_logger_cb logger{log_to_string};
        dvd_.reset(DVDOpen2(&last_log_, &logger, in_.c_str()));
        if (!dvd_) return refuse("libdvdread cannot open the folder" + log_suffix());
        IfoHandle vmg(ifoOpen(dvd_.get(), 0));
        if (!vmg || vmg->vmgi_mat == nullptr) return refuse("libdvdread rejects VIDEO_TS.IFO" + log_suffix());
        const int sets = vmg->vmgi_mat->vmg_nr_of_title_sets;
        // Indexed by title set number, so entry 0 stays unused and the vector has one entry more
        // than there are sets.
        std::vector<uint32_t> shrink(static_cast<std::size_t>(sets) + 1, 0);
        for (int n = 1; n <= sets; ++n) {
            if (!title_set(n, shrink[static_cast<std::size_t>(n)])) return false;
        }
        if (!manager(shrink)) return false;
        return copy_other_files();
    }

private:
    // Returns false so that callers can write return refuse(...). A stop signal makes the sector
    // reader fail, which would surface as a read error, so a set stop flag replaces whatever
    // reason was passed.
    bool refuse(const std::string& why) {
        error_ = settings_.stop != nullptr && *settings_.stop != 0 ? std::string("interrupted") : why;
        return false;
    }
    std::string log_suffix() const { return last_log_.empty() ? std::string() : ": " + last_log_; }

    // Returns the raw IFO bytes, or an empty vector when the file cannot be opened or read.
    std::vector<uint8_t> read_info(int n, dvd_read_domain_t domain, const std::string& name) {
        std::vector<uint8_t> bytes;
        DvdFile f(DVDOpenFile(dvd_.get(), n, domain));
        if (!f) return bytes;
        bytes.resize(file_size(in_ + "/" + name));
        // When the file's size cannot be had by this exact name, the size libdvdread reports, in
        // sectors, is used instead.
        if (bytes.empty()) bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, DVDFileSize(f.get()))) * kSector);
        const ssize_t got = DVDReadBytes(f.get(), bytes.data(), bytes.size());
        // Trimmed to the bytes really read, because the range checks in the IFO patching go by the
        // vector's size.
        if (got < 0) bytes.clear();
        else bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }

    // Rewrites (or copies) one space into a FileSink; returns false on refusal.
    bool space(int n, dvd_read_domain_t domain, bool rewrite, const std::string& name, FileSink& sink, SpaceMap& map,
               SpaceReport& rep) {
        rep.name = name;
        DvdFile f(DVDOpenFile(dvd_.get(), n, domain));
        uint32_t size = 0;
        if (f) {
            const ssize_t blocks = DVDFileSize(f.get());
            if (blocks < 0) return refuse(name + ": cannot read its size");
            size = static_cast<uint32_t>(blocks);
        }
        // An absent or empty space is not an error. It leaves an empty map and sectors_in at 0,
        // which finish_report takes as the sign to leave it out of the summary.
        if (!f || size == 0) {
            map = SpaceMap{};
            return true;
        }
        dvd_file_t* file = f.get();
        const volatile std::sig_atomic_t* stop = settings_.stop;
        // Captures the raw file pointer, so it must not outlive f. The stop flag is looked at
        // before every read, which lets a signal end a long space early; fewer blocks than asked
        // count as failure.
        const SectorReader reader = [file, stop](uint32_t first, uint32_t count, uint8_t* dst) {
            if (stop != nullptr && *stop != 0) return false;
            return DVDReadBlocks(file, static_cast<int>(first), count, dst) == static_cast<ssize_t>(count);
        };
        rep.sectors_in = size;
        // Starting from copy_space sends a space that is not to be rewritten straight into the
        // copy branch below, with an empty reason.
        SpaceFailure result = SpaceFailure::copy_space;
        std::string why;
        if (rewrite) {
            result = rewrite_space(reader, size, sink, map, rep.stats, why, settings_.threads, settings_.ratio);
            if (result == SpaceFailure::refuse_disc) return refuse(name + ": " + why);
        }
        if (result == SpaceFailure::copy_space) {
            // A rewrite that gave up may have appended sectors already, so the sink is emptied
            // before the copy starts at sector 0.
            sink.discard();
            rep.copied = true;
            // Kept before copy_space is called, since that call gets the same string for its own
            // failure reason.
            rep.why_copied = why;
            rep.stats = SpaceStats{};
            if (copy_space(reader, size, sink, map, why) != SpaceFailure::none) return refuse(name + ": " + why);
        }
        rep.sectors_out = sink.size();
        return true;
    }

    // Produces the VOBs, IFO and BUP of title set n and sets shrink to the sectors its two spaces
    // lost together. The loop writes both spaces, tries to patch the IFO, and on a mismatch starts
    // over with the failing space copied.
    bool title_set(int n, uint32_t& shrink) {
        const std::string vts = "VTS_" + two_digits(n) + "_";
        IfoHandle ifo(ifoOpen(dvd_.get(), n));
        if (!ifo || ifo->vtsi_mat == nullptr) return refuse("libdvdread rejects " + vts + "0.IFO" + log_suffix());
        // The parsed IFO serves only as a validity check; the patching works on the raw bytes read
        // next.
        ifo.reset();
        std::vector<uint8_t> info = read_info(n, DVD_READ_INFO_FILE, vts + "0.IFO");
        if (info.empty()) return refuse("cannot read " + vts + "0.IFO");
        uint32_t split = kVobFileSectors;
        // A source with a second title file may use a fuller first file than the default allows.
        // Taking the larger of the two keeps the new files at least as long as that first one, so
        // a shrunken space is not spread over more files.
        if (is_file(in_ + "/" + vts + "2.VOB")) split = std::max<uint32_t>(split, static_cast<uint32_t>(file_size(in_ + "/" + vts + "1.VOB") / kSector));
        FileSink menu_sink(out_ + "/" + vts + "0.VOB", "", 0);
        FileSink title_sink(out_ + "/" + vts + "1.VOB", out_ + "/" + vts, split);
        SpaceMap menu_map, title_map;
        SpaceReport menu_rep, title_rep;
        bool rewrite_menu = !settings_.keep_menus, rewrite_title = true;
        std::string menu_why, title_why;
        for (;;) {
            menu_sink.discard();
            title_sink.discard();
            menu_rep = SpaceReport{};
            title_rep = SpaceReport{};
            if (!space(n, DVD_READ_MENU_VOBS, rewrite_menu, vts + "0.VOB (menus)", menu_sink, menu_map, menu_rep) ||
                !space(n, DVD_READ_TITLE_VOBS, rewrite_title, vts + "1.VOB.. (titles)", title_sink, title_map, title_rep)) {
                return false;
            }
            // The report was reset for this round and space was told to copy without a reason, so
            // the reason found in the earlier round is put back.
            if (!menu_why.empty()) menu_rep.why_copied = menu_why;
            if (!title_why.empty()) title_rep.why_copied = title_why;
            // Patching changes bytes in place and can fail halfway. Each round therefore works on
            // a fresh copy, and info keeps the old sector numbers until a patch succeeds.
            std::vector<uint8_t> patched = info;
            Space failed = Space::none;
            std::string why;
            if (patch_vts_ifo(patched, menu_map, title_map, failed, why)) {
                info = std::move(patched);
                break;
            }
            // The IFO does not fit the new layout of a space: copy that space.
            if (failed == Space::title && !title_map.identity) {
                rewrite_title = false;
                title_why = why;
            } else if (failed == Space::menu && !menu_map.identity) {
                rewrite_menu = false;
                menu_why = why;
            } else {
                // Reached when the failure names no space, or names one whose map is already the
                // identity. Copying that space again would give the same layout, so the disc is
                // refused instead of looping.
                return refuse(vts + "0.IFO: " + why);
            }
        }
        // The BUP is the backup of the IFO and gets the same bytes.
        if (!write_file(out_ + "/" + vts + "0.IFO", info) || !write_file(out_ + "/" + vts + "0.BUP", info)) {
            return refuse("cannot write " + out_ + "/" + vts + "0.IFO");
        }
        known_.insert(vts + "0.IFO");
        known_.insert(vts + "0.BUP");
        known_.insert(vts + "0.VOB");
        // All nine possible title files are marked, whether written or not. If a source had
        // VTS_01_3.VOB and the smaller titles fit in two files, the old third file must not be
        // copied in beside them.
        for (int k = 1; k <= 9; ++k) known_.insert(vts + std::to_string(k) + ".VOB");
        shrink = static_cast<uint32_t>((menu_rep.sectors_in - menu_rep.sectors_out) + (title_rep.sectors_in - title_rep.sectors_out));
        finish_report(menu_rep, !rewrite_menu);
        finish_report(title_rep, !rewrite_title);
        return true;
    }

    void finish_report(SpaceReport& rep, bool copied) {
        if (rep.sectors_in == 0) return;
        rep.copied = rep.copied || copied;
        report_.spaces.push_back(rep);
    }

    // Same retry scheme as title_set, with the menus as the only space. Must run after the title
    // sets, because shrink moves the title set starts in VIDEO_TS.IFO.
    bool manager(const std::vector<uint32_t>& shrink) {
        std::vector<uint8_t> info = read_info(0, DVD_READ_INFO_FILE, "VIDEO_TS.IFO");
        if (info.empty()) return refuse("cannot read VIDEO_TS.IFO");
        FileSink sink(out_ + "/VIDEO_TS.VOB", "", 0);
        SpaceMap map;
        SpaceReport rep;
        bool rewrite = !settings_.keep_menus;
        std::string menu_why;
        for (;;) {
            sink.discard();
            rep = SpaceReport{};
            if (!space(0, DVD_READ_MENU_VOBS, rewrite, "VIDEO_TS.VOB (menus)", sink, map, rep)) return false;
            if (!menu_why.empty()) rep.why_copied = menu_why;
            std::vector<uint8_t> patched = info;
            Space failed = Space::none;
            std::string why;
            if (patch_vmg_ifo(patched, map, shrink, failed, why)) {
                info = std::move(patched);
                break;
            }
            // Only a menu space that was really rewritten can be helped by copying it; other
            // failures, such as a bad title table, end the run.
            if (failed != Space::menu || map.identity) return refuse("VIDEO_TS.IFO: " + why);
            rewrite = false;
            menu_why = why;
        }
        if (!write_file(out_ + "/VIDEO_TS.IFO", info) || !write_file(out_ + "/VIDEO_TS.BUP", info)) {
            return refuse("cannot write " + out_ + "/VIDEO_TS.IFO");
        }
        known_.insert("VIDEO_TS.IFO");
        known_.insert("VIDEO_TS.BUP");
        known_.insert("VIDEO_TS.VOB");
        finish_report(rep, !rewrite);
        return true;
    }

    // Files that no IFO names (extra VOBs, notes) are copied as they are.
    bool copy_other_files() {
        DIR* d = ::opendir(in_.c_str());
        if (d == nullptr) return refuse("cannot list " + in_);
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
        for (const std::string& name : names) {
            const std::string from = in_ + "/" + name;
            // Skipping the known names keeps an original IFO or VOB from overwriting the one just
            // written.
            if (known_.count(name) != 0 || !is_file(from)) continue;
            if (!copy_file(from, out_ + "/" + name)) return refuse("cannot copy " + from);
            report_.other_files.push_back(name);
        }
        // Runs after the copying so that both totals see the finished folder. A source file with
        // no counterpart in the output, such as a last VOB no longer needed, adds to bytes_in
        // alone.
        for (const std::string& name : names) {
            if (is_file(in_ + "/" + name)) report_.bytes_in += file_size(in_ + "/" + name);
            if (is_file(out_ + "/" + name)) report_.bytes_out += file_size(out_ + "/" + name);
        }
        return true;
    }

    std::string in_, out_;
    const DiscSettings& settings_;
    DiscReport& report_;
    std::string& error_;
    std::string last_log_;
    // Declared after last_log_ so that it is destroyed first: libdvdread holds a pointer to that
    // string for its messages, and DVDClose runs while it still exists.
    Dvd dvd_;
    std::set<std::string> known_;
};

}  // namespace

// Adds up file sizes first, then opens the spaces that shrink_disc would rewrite under the same
// settings and counts their video packs.
bool measure_disc(const std::string& video_ts, const DiscSettings& settings, uint64_t& folder_bytes,
                  uint64_t& video_pack_bytes, std::string& error) {
    folder_bytes = video_pack_bytes = 0;
    if (DIR* d = ::opendir(video_ts.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string path = video_ts + "/" + e->d_name;
            if (is_file(path)) folder_bytes += file_size(path);
        }
        ::closedir(d);
    }
    std::string last_log;
    dvd_logger_cb logger{log_to_string};
    Dvd dvd(DVDOpen2(&last_log, &logger, video_ts.c_str()));
    // vmg is declared after dvd and so is closed before it; the same order holds for the files
    // opened in the loop.
    IfoHandle vmg(dvd ? ifoOpen(dvd.get(), 0) : nullptr);
    if (!vmg || vmg->vmgi_mat == nullptr) {
        error = "libdvdread rejects the disc" + (last_log.empty() ? std::string() : ": " + last_log);
        return false;
    }
    uint64_t packs = 0;
    for (int n = 0; n <= vmg->vmgi_mat->vmg_nr_of_title_sets; ++n) {
        for (const dvd_read_domain_t domain : {DVD_READ_MENU_VOBS, DVD_READ_TITLE_VOBS}) {
            // Kept menus are copied, so their video cannot help reach a target size. Number 0 is
            // the video manager, which has menus but no title space.
            if ((domain == DVD_READ_MENU_VOBS && settings.keep_menus) || (n == 0 && domain == DVD_READ_TITLE_VOBS)) continue;
            DvdFile f(DVDOpenFile(dvd.get(), n, domain));
            if (!f) continue;
            dvd_file_t* file = f.get();
            const SectorReader reader = [file](uint32_t first, uint32_t count, uint8_t* dst) {
                return DVDReadBlocks(file, static_cast<int>(first), count, dst) == static_cast<ssize_t>(count);
            };
            const ssize_t blocks = DVDFileSize(file);
            if (blocks < 0 || !count_video_packs(reader, static_cast<uint32_t>(blocks), packs)) {
                error = "read error while measuring the disc";
                return false;
            }
        }
    }
    video_pack_bytes = packs * kSector;
    return true;
}

// Trailing slashes go first, so "Movie//" is looked up as "Movie"; a lone "/" is kept.
std::string find_video_ts(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (is_file(d + "/VIDEO_TS.IFO")) return d;
    if (is_file(d + "/VIDEO_TS/VIDEO_TS.IFO")) return d + "/VIDEO_TS";
    return {};
}

// The report is cleared first, so one reused from an earlier call does not add up. The writer is a
// temporary, and its handles are closed before this returns.
bool shrink_disc(const std::string& video_ts, const std::string& out_dir, const DiscSettings& settings,
                 DiscReport& report, std::string& error) {
    report = DiscReport{};
    return DiscWriter(video_ts, out_dir, settings, report, error).run();
}

}  // namespace quorvex::dvd
