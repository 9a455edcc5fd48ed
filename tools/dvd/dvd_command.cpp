// The disc form of the command: its options, the output folder written under
// a temporary name and renamed when complete (nothing is left on a refusal),
// and the summary.
#include "dvd_command.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dvd_disc.h"

namespace quorvex::dvd {
namespace {

// Runs the disc form of the command from checking the folders to printing the result. It locates
// the input's VIDEO_TS, works out where the output goes, and turns a wanted size into a ratio for
// the video. Each pass then writes a complete folder under a temporary name next to the target,
// and the best one so far is kept while others are deleted. Only after the last pass is an
// existing target removed and the kept folder renamed into its place. The signal number is the one
// piece of shared state: the handler sets it, and the shrinking pass receives its address.
constexpr int kExitSuccess = 0, kExitFailure = 1, kExitUsage = 2;

// --size: the video's least ratio, the passes at most, how far below the
// target a result may land, and where a further pass aims (within the band).
constexpr double kLeastVideoRatio = 0.01;
constexpr int kMaxPasses = 3;
constexpr double kSizeTolerance = 0.03;
// For a target of 4000 MB a result from 3880 to 4000 MB is accepted, and a further pass aims at
// 3960 MB. The aim has to stay between 1 - kSizeTolerance and 1, or a pass that hits it would
// still be judged a miss.
constexpr double kRepassAim = 0.99;

// A signal stops the run at its next read; the partial folder is removed
// and the signal raised again.
volatile std::sig_atomic_t g_signal = 0;
// Only stores the number, which is about all a signal handler may do; the clean-up happens in
// run_disc.
void on_signal(int signal_number) { g_signal = signal_number; }

bool is_dir(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined counts as no folder, and a symbolic link to a folder counts
    // as one.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Hands the status back so that callers can print and return in one statement.
int error(const std::string& message, int status) {
    std::fprintf(stderr, "quorvex: %s\n", message.c_str());
    return status;
}

// A lone "/" survives, while "/a/b//" becomes "/a/b". last_component relies on this, as a trailing
// slash would leave it an empty name.
std::string strip_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string last_component(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_video_ts_name(const std::string& name) {
    // The length check keeps the indexing below within both strings.
    if (name.size() != 8) return false;
    static constexpr std::string_view kName = "VIDEO_TS";
    for (std::size_t i = 0; i < 8; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != kName[i]) return false;
    }
    return true;
}

// Removes a folder's files and the folder (the folders written here hold no
// subfolders).
void remove_folder(const std::string& dir) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

std::string percent(uint64_t out, uint64_t in) {
    char text[32];
    // An input of zero bytes is shown as 100.0% instead of dividing by zero.
    std::snprintf(text, sizeof text, "%.1f%%", in == 0 ? 100.0 : 100.0 * static_cast<double>(out) / static_cast<double>(in));
    return text;
}

// The summary's note on a --size run that took more than one pass.
std::string format_passes(int passes, double ratio) {
    char text[64];
    std::snprintf(text, sizeof text, ", %.1f%% after %d passes", 100.0 * ratio, passes);
    return text;
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    // These are decimal megabytes: 4700000000 bytes print as "4700.0 MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        // Control characters are dropped, not escaped, so a name that holds one does not come back
        // exactly. The cast keeps the bytes of UTF-8 text, which may be negative as char, from
        // being dropped too.
        if (static_cast<unsigned char>(ch) < 0x20) continue;
        out += ch;
    }
    return out + "\"";
}

std::string copied_reason(const SpaceReport& s) {
    // An empty reason stands for a space copied on request, so the summaries have something to say
    // for every copied space.
    return s.why_copied.empty() ? std::string("as asked (--keep-menus)") : s.why_copied;
}

void print_summary(const std::string& in, const std::string& out, const DiscReport& r, double seconds) {
    // The readable summary goes to stderr, and stdout is left for the JSON form.
    std::fprintf(stderr, "%s -> %s: %s -> %s (%s) in %.1f s\n", in.c_str(), out.c_str(), megabytes(r.bytes_in).c_str(),
                 megabytes(r.bytes_out).c_str(), percent(r.bytes_out, r.bytes_in).c_str(), seconds);
    for (const SpaceReport& s : r.spaces) {
        if (s.copied) {
            std::fprintf(stderr, "  %-24s copied unchanged: %s\n", s.name.c_str(), copied_reason(s).c_str());
            continue;
        }
        std::fprintf(stderr, "  %-24s %s -> %s (%s), %llu pictures, video %s", s.name.c_str(),
                     megabytes(s.sectors_in * kSector).c_str(), megabytes(s.sectors_out * kSector).c_str(),
                     percent(s.sectors_out, s.sectors_in).c_str(), static_cast<unsigned long long>(s.stats.pictures),
                     percent(s.stats.video_out, s.stats.video_in).c_str());
        if (s.stats.pictures_passed > 0) {
            std::fprintf(stderr, ", %llu pictures without their references kept unchanged",
                         static_cast<unsigned long long>(s.stats.pictures_passed));
        }
        if (s.stats.vobus_video_kept > 0) {
            std::fprintf(stderr, ", %llu VOBUs kept unchanged", static_cast<unsigned long long>(s.stats.vobus_video_kept));
        }
        std::fputc('\n', stderr);
    }
    for (const std::string& f : r.other_files) std::fprintf(stderr, "  %-24s not part of the disc structure, copied\n", f.c_str());
}

std::string summary_json(const std::string& in, const std::string& out, const DiscReport& r, double seconds) {
    std::string j = "{\"input\":" + json_string(in) + ",\"output\":" + json_string(out) +
                    ",\"input_bytes\":" + std::to_string(r.bytes_in) + ",\"output_bytes\":" + std::to_string(r.bytes_out) +
                    ",\"seconds\":" + std::to_string(seconds) + ",\"spaces\":[";
    for (std::size_t i = 0; i < r.spaces.size(); ++i) {
        const SpaceReport& s = r.spaces[i];
        // The comma goes before every element but the first, so an empty list needs no special
        // case.
        j += std::string(i ? "," : "") + "{\"name\":" + json_string(s.name) + ",\"input_sectors\":" +
             std::to_string(s.sectors_in) + ",\"output_sectors\":" + std::to_string(s.sectors_out) +
             ",\"copied\":" + (s.copied ? "true" : "false") +
             (s.copied ? ",\"why_copied\":" + json_string(copied_reason(s)) : std::string()) +
             ",\"pictures\":" + std::to_string(s.stats.pictures) +
             ",\"pictures_kept_unchanged\":" + std::to_string(s.stats.pictures_passed) +
             ",\"vobus\":" + std::to_string(s.stats.vobus) +
             ",\"vobus_kept_unchanged\":" + std::to_string(s.stats.vobus_video_kept) +
             ",\"video_input_bytes\":" + std::to_string(s.stats.video_in) +
             ",\"video_output_bytes\":" + std::to_string(s.stats.video_out) + "}";
    }
    j += "],\"other_files\":[";
    for (std::size_t i = 0; i < r.other_files.size(); ++i) j += std::string(i ? "," : "") + json_string(r.other_files[i]);
    // The opening brace must remain the first character and "input" the first key, since run_disc
    // inserts further keys right after that brace.
    return j + "]}\n";
}

}  // namespace

int run_disc(const DiscCommand& c) {
    const auto start = std::chrono::steady_clock::now();
    const std::string video_ts = find_video_ts(c.input);
    if (video_ts.empty()) return error(c.input + ": a folder without a VIDEO_TS folder or VIDEO_TS.IFO", kExitFailure);
    // The disc folder to write and its VIDEO_TS.
    std::string disc = strip_slashes(c.output_dir.empty() ? default_output_dir(c.input) : c.output_dir);
    std::string target = disc + "/VIDEO_TS";
    // The output may itself be named as a VIDEO_TS folder, in any case of letters. Then it is the
    // target and its parent the disc folder: "/out/video_ts" gives "/out", "/VIDEO_TS" gives "/",
    // and a bare "VIDEO_TS" gives ".".
    if (is_video_ts_name(last_component(disc))) {
        target = disc;
        const std::size_t slash = disc.rfind('/');
        disc = slash == std::string::npos ? "." : disc.substr(0, slash == 0 ? 1 : slash);
    }
    char in_real[PATH_MAX], out_real[PATH_MAX];
    // realpath resolves links and relative parts, so two spellings of one folder compare equal. It
    // fails for a target that does not exist yet, which then cannot be the input. This has to come
    // before anything is removed, because --force would otherwise delete the source.
    if (::realpath(video_ts.c_str(), in_real) != nullptr && ::realpath(target.c_str(), out_real) != nullptr &&
        std::string(in_real) == out_real) {
        return error(target + " is the input folder; refusing to overwrite it", kExitUsage);
    }
    // A target size: the share of the video packs that leaves the rest as it is.
    double ratio = c.ratio;
    std::string target_note;
    double fixed = 0;  // bytes outside the video packs, which stay as they are
    if (c.size != 0) {
        DiscSettings measure;
        measure.keep_menus = c.keep_menus;
        uint64_t folder = 0, video = 0;
        std::string why;
        if (!measure_disc(video_ts, measure, folder, video, why)) return error(video_ts + ": " + why + "; nothing written", kExitFailure);
        if (c.size >= folder) {
            return error("--size " + megabytes(c.size) + " is not below the input's " + megabytes(folder), kExitUsage);
        }
        fixed = static_cast<double>(folder - video);
        // With a 7000 MB folder of which 6000 MB is video, 1000 MB is fixed, and a target of 4000
        // MB gives (4000 - 1000) / 6000 = 0.5. A target below the fixed part gives a negative
        // value, which the clamp raises to the least ratio.
        ratio = video == 0 ? 1.0 : (static_cast<double>(c.size) - fixed) / static_cast<double>(video);
        ratio = std::clamp(ratio, kLeastVideoRatio, 1.0);
        // The ratio is scaled to millionths so that percent can print it: 0.5 becomes 500000 of
        // 1000000, or 50.0%.
        target_note = "target " + megabytes(c.size) + ": video aimed at " + percent(static_cast<uint64_t>(ratio * 1e6), 1000000);
    }
    const bool existed = is_dir(target);
    if (existed && !c.force) return error(target + " exists; use -f (--force) to overwrite it", kExitUsage);
    // Remembered so that a failed pass removes the disc folder only if this run made it. mkdir
    // makes one level, so the parent must already exist.
    const bool disc_created = !is_dir(disc);
    if (disc_created && ::mkdir(disc.c_str(), 0777) != 0) return error("cannot create " + disc, kExitFailure);

    DiscSettings settings;
    settings.keep_menus = c.keep_menus;
    settings.threads = c.threads;
    settings.stop = &g_signal;
    // Installed before the first temporary folder is made, so that an interrupted pass comes back
    // here and its folder can be removed.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, on_signal);
    // With --size, a pass that misses (a disc over its target does not fit;
    // one far below it is needlessly worse) is run again with the video's
    // ratio scaled by what the video must give over what it gave: the rate
    // control of one pass lands within a few percent, a short title less
    // closely. The pass kept is the one that fits closest to the target.
    const auto fits = [&](uint64_t bytes) { return bytes <= c.size; };
    const auto better = [&](uint64_t a, uint64_t b) {  // a is a better result than b
        // A result that fits beats one that does not. Of two that fit the larger wins, of two that
        // do not the smaller. For a target of 4000, 3900 beats both 3800 and 4100, and 4050 beats
        // 4100.
        if (fits(a) != fits(b)) return fits(a);
        return fits(a) ? a > b : a < b;
    };
    std::string best_temp;
    DiscReport best;
    double best_ratio = ratio;
    int passes = 0;
    for (;;) {
        // The folder is made inside the disc folder so that the final rename stays next to the
        // target. mkdtemp writes the chosen name into this string, so each pass needs a fresh
        // template. It creates the folder for its owner alone, which the chmod below widens to
        // what the umask allows.
        std::string temp = disc + "/.VIDEO_TS.quorvex-XXXXXX";
        if (::mkdtemp(temp.data()) == nullptr) {
            if (!best_temp.empty()) remove_folder(best_temp);
            return error("cannot write into " + disc, kExitFailure);
        }
        ::chmod(temp.c_str(), 0777 & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());
        settings.ratio = ratio;
        DiscReport report;
        std::string why;
        // The signal is checked again after the call, so one that arrives late still counts as a
        // stop even if the pass succeeded.
        const bool ok = shrink_disc(video_ts, temp, settings, report, why) && g_signal == 0;
        ++passes;
        if (!ok) {
            remove_folder(temp);
            if (!best_temp.empty()) remove_folder(best_temp);
            if (disc_created) ::rmdir(disc.c_str());
            if (g_signal != 0) {
                // With the default action restored and the folders gone, raising the signal again
                // ends the process by that signal, as a calling shell expects.
                std::signal(g_signal, SIG_DFL);
                std::raise(g_signal);
            }
            return error(video_ts + ": " + why + "; nothing written", kExitFailure);
        }
        // The first pass is kept without a comparison. Without --size there is only that pass, so
        // better is not asked about a target of zero.
        if (best_temp.empty() || better(report.bytes_out, best.bytes_out)) {
            if (!best_temp.empty()) remove_folder(best_temp);
            best_temp = temp;
            best = std::move(report);
            // The ratio is kept together with its result, because the next pass scales from the
            // best pass and not from the latest.
            best_ratio = ratio;
        } else {
            remove_folder(temp);
        }
        const double out = static_cast<double>(best.bytes_out);
        const double size = static_cast<double>(c.size);
        // Stops without a target, after the last allowed pass, or once the best result lies within
        // the band.
        if (c.size == 0 || passes == kMaxPasses || (fits(best.bytes_out) && out >= size * (1 - kSizeTolerance))) break;
        const double video_out = out - fixed;
        if (video_out <= 0) break;
        // Say the target is 4000 MB with 1000 MB fixed, and a ratio of 0.5 gave 4300 MB. The video
        // took 3300 MB and should take 3960 - 1000 = 2960 MB, so the next ratio is 0.5 * 2960 /
        // 3300, about 0.448.
        const double next = std::clamp(best_ratio * (size * kRepassAim - fixed) / video_out, kLeastVideoRatio, 1.0);
        if (next == best_ratio) break;  // at a bound: another pass gives the same
        ratio = next;
    }
    const std::string temp = best_temp;
    const DiscReport& report = best;
    ratio = best_ratio;
    if (passes > 1) target_note += format_passes(passes, ratio);
    // The old folder goes only now, with a complete replacement at hand. It has to go first, since
    // rename does not replace a folder that still has files in it.
    if (existed) remove_folder(target);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        remove_folder(temp);
        return error("cannot write " + target, kExitFailure);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // JSON was asked for explicitly, so it is printed even when quiet is set.
    if (c.json) {
        std::string j = summary_json(video_ts, target, report, seconds);
        if (c.size != 0) {
            // Position 1 is just after the opening brace, and the trailing comma joins these keys
            // to "input".
            j.insert(1, "\"target_bytes\":" + std::to_string(c.size) + ",\"video_ratio\":" + std::to_string(ratio) +
                            ",\"passes\":" + std::to_string(passes) + ",");
        }
        std::fwrite(j.data(), 1, j.size(), stdout);
    } else if (!c.quiet) {
        print_summary(video_ts, target, report, seconds);
        if (!target_note.empty()) {
            std::fprintf(stderr, "  %s; reached %s (%s of the target)\n", target_note.c_str(), megabytes(report.bytes_out).c_str(),
                         percent(report.bytes_out, c.size).c_str());
        }
    }
    return kExitSuccess;
}

std::string default_output_dir(const std::string& input) {
    std::string disc = strip_slashes(input);
    // The new folder goes beside the disc folder, not inside it: "/films/Disc/VIDEO_TS/" gives
    // "/films/Disc.small". A bare "VIDEO_TS" has no parent in its path and gives "VIDEO_TS.small".
    if (is_video_ts_name(last_component(disc)) && disc.find('/') != std::string::npos) {
        const std::string parent = disc.substr(0, disc.rfind('/'));
        // An empty, "." or ".." parent is no usable name to extend, so "./VIDEO_TS" becomes
        // "./VIDEO_TS.small".
        if (!parent.empty() && parent != "." && parent != "..") disc = parent;
    }
    return disc + ".small";
}

bool is_disc_folder(const std::string& path) { return is_dir(path) && !find_video_ts(path).empty(); }

}  // namespace quorvex::dvd
