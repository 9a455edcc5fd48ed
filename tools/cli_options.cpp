// Command line of the quorvex command.
#include "cli_options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#ifndef QUORVEX_VERSION
#error "QUORVEX_VERSION must be defined by the build"
#endif

namespace quorvex::cli {

namespace {

// Values of the long options without a short form.
enum LongOnly : int { kJson = 256, kOutputDir, kRatio, kKeepMenus, kSize, kStats };

// The leading ':' makes getopt_long return ':' for a missing argument and '?' for its other
// errors, the distinction option_error's wording depends on. A letter followed by ':' takes an
// argument.
constexpr char kShortOptions[] = ":cfhlo:qT:vV";

// Every flag pointer is null, so getopt_long returns the last field: a short option's letter, or a
// LongOnly value. Those start at 256, above the short letters, so one switch in parse_command_line
// serves both forms. The all-null entry ends getopt_long's search and the loops below, so it must
// stay last.
constexpr option kLongOptions[] = {
    {"stdout", no_argument, nullptr, 'c'},      {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},        {"info", no_argument, nullptr, 'l'},
    {"output", required_argument, nullptr, 'o'}, {"output-dir", required_argument, nullptr, kOutputDir},
    {"quiet", no_argument, nullptr, 'q'},       {"threads", required_argument, nullptr, 'T'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},     {"json", no_argument, nullptr, kJson},
    {"ratio", required_argument, nullptr, kRatio},
    {"keep-menus", no_argument, nullptr, kKeepMenus}, {"size", required_argument, nullptr, kSize},
    {"stats", required_argument, nullptr, kStats},
    {nullptr, 0, nullptr, 0},
};

// Reverse lookup from a returned value to its table entry. Null means that no long option has this
// value, as for a mistyped short letter such as 'x'.
const option* long_option_with(int value) {
    for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == value) return o;
    }
    return nullptr;
}

// getopt_long's message for the error it just returned (opterr is off, so
// that parsing prints nothing): `code` is '?' or ':', `culprit` the argument
// it stopped at.
std::string option_error(int code, std::string_view culprit) {
    const bool long_form = culprit.starts_with("--");
    // The name as typed, without dashes or value: "--ratio=5" has '=' at 7, so 5 characters from
    // offset 2 give "ratio". Without '=' the count is huge and substr stops at the end of the
    // text.
    const std::string_view name = long_form ? culprit.substr(2, culprit.find('=') - 2) : std::string_view();
    const option* known = optopt != 0 ? long_option_with(optopt) : nullptr;
    // optopt alone can't tell "-o" from "--output", as both leave 'o' there. So the error counts
    // as a long one when optopt is 0 (no single long option matched), when the value is a LongOnly
    // one, or when the argument was typed with "--" and its name begins the known option's name.
    const bool long_error =
        optopt == 0 || optopt >= kJson || (long_form && known != nullptr && std::string_view(known->name).starts_with(name));
    if (!long_error) {
        const char c = static_cast<char>(optopt);
        return code == ':' ? std::string("option requires an argument -- '") + c + "'"
                           : std::string("invalid option -- '") + c + "'";
    }
    // getopt_long leaves 0 here both for an unknown name and for an ambiguous prefix, so the table
    // is searched again to tell them apart.
    if (optopt == 0) {
        std::string possibilities;
        for (const option* o = kLongOptions; o->name != nullptr; ++o) {
            if (std::string_view(o->name).starts_with(name)) possibilities += std::string(" '--") + o->name + "'";
        }
        // Each possibility starts with a space, so a space after position 0 means at least two
        // matches. "--ver" collects " '--verbose' '--version'" and is ambiguous; "--xyz" collects
        // nothing and is unrecognized.
        if (possibilities.find(' ', 1) == std::string::npos) return "unrecognized option '--" + std::string(name) + "'";
        return "option '--" + std::string(name) + "' is ambiguous; possibilities:" + possibilities;
    }
    // known is not null here: a LongOnly value is in the table, and the other way to reach this
    // line tested the pointer.
    return "option '--" + std::string(known->name) +
           (code == ':' ? "' requires an argument" : "' doesn't allow an argument");
}

// --ratio's value: a share of the input's size, as a number (0.7) or a
// percentage (70%); above 0 and at most 1. Negative when it is none.
double parse_ratio(std::string_view text) {
    const bool percent = text.ends_with('%');
    if (percent) text.remove_suffix(1);
    // Only digits and one dot get through, so signs, exponents, "inf" and "nan" are refused before
    // std::stod, which would accept them. An empty text (from "%" alone) or a lone "." would make
    // it throw.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
        std::count(text.begin(), text.end(), '.') > 1 || text == ".") {
        return -1;
    }
    const double value = std::stod(std::string(text)) / (percent ? 100.0 : 1.0);
    // The range is checked after the division: "70%" becomes 0.7 and passes, while "150%" becomes
    // 1.5 and "0" stays 0, and both give -1.
    return value > 0 && value <= 1 ? value : -1;
}

}  // namespace

// Strips at most one suffix, checks that the rest is a plain decimal number, then multiplies. 0
// can serve as the error value because no accepted size is below 1.
uint64_t parse_size(std::string_view text) {
    uint64_t unit = 1;
    // No suffix in this list is the ending of another, so the order doesn't affect the result.
    // Without a match the unit stays 1 and the number is plain bytes.
    for (const auto& [suffix, factor] :
         {std::pair<std::string_view, uint64_t>{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30},
          {"K", 1ull << 10}, {"M", 1ull << 20}, {"G", 1ull << 30}, {"k", 1ull << 10}, {"m", 1ull << 20},
          {"g", 1ull << 30}}) {
        if (text.ends_with(suffix)) {
            text.remove_suffix(suffix.size());
            unit = factor;
            break;
        }
    }
    // The 24-character limit keeps the number far inside a double's range, so std::stod can't
    // throw for overflow. The other tests leave it at least one digit to read.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
        std::count(text.begin(), text.end(), '.') > 1 || text == "." || text.size() > 24) {
        return 0;
    }
    const double bytes = std::stod(std::string(text)) * static_cast<double>(unit);
    // The upper bound lies below 2^63, so the conversion to uint64_t is always defined. The cast
    // drops the fraction: "4.37G" is 4692251770.88 and gives 4692251770, and "0.5K" gives 512, but
    // "0.5" is less than a byte and gives 0.
    if (!(bytes >= 1) || bytes > 9.0e18) return 0;
    return static_cast<uint64_t>(bytes);
}

namespace {

// Taken by reference, so that a message built from the options is complete
// before anything is moved out of them.
CommandLine usage_error(CommandLine& result, std::string message) {
    // Options parsed so far and the json flag stay in the result. It is moved from on return, so a
    // caller has to return this value at once.
    result.action = Action::usage_error;
    result.error = std::move(message);
    return std::move(result);
}

// Whether any output goes to standard output.
bool stream_to_stdout(const CliOptions& o) {
    // Mirrors output_path: a "-" input goes to standard output unless -o names a file, even with
    // --output-dir. It relies on the implied "-" having been added to the inputs already.
    if (o.to_stdout || o.output == "-") return true;
    return o.output.empty() && std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end();
}

}  // namespace

// Works in three stages: a scan for --json, the getopt_long loop, which checks each value by
// itself, and then the checks between options, which need the complete set. The first error found
// ends the parse. getopt_long keeps its state in globals (optind, optarg, optopt), so two calls
// must not run at the same time.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    CliOptions& options = result.options;
    bool help = false;
    bool version = false;

    // getopt_long permutes its argument vector, so it gets copies.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.emplace_back("quorvex");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of storage, so storage must not change from here on; a
    // reallocation would leave argv dangling.
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    // Done before the real parse so that an error in an earlier option still leaves result.json
    // set, for example in "-T x --json". Arguments after "--" are operands and don't count.
    for (const std::string& arg : args) {
        if (arg == "--") break;
        result.json = result.json || arg == "--json";
    }

    optind = 0;  // a full reinitialisation in glibc, so that parsing can run again
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'c': options.to_stdout = true; break;
            case 'f': options.force = true; break;
            case 'h': help = true; break;
            case 'l': options.info = true; break;
            case 'o':
                // An empty output is how later checks recognise that -o was not given, so
                // accepting "--output=" would silently drop the option. The folder and the stats
                // file are guarded for the same reason.
                if (*optarg == '\0') return usage_error(result, "-o names an empty output");
                options.output = optarg;
                break;
            case kOutputDir:
                if (*optarg == '\0') return usage_error(result, "--output-dir names an empty folder");
                options.output_dir = optarg;
                break;
            // Steps add up in any order: from the initial 1, "-qv" ends at 1 again, and "-qqv"
            // ends at 0, which is still quiet.
            case 'q': --options.verbosity; break;
            case 'T': {
                const std::string_view text(optarg);
                int64_t n = -1;
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
                // from_chars stops at the first character that doesn't fit, so the end pointer
                // must reach the end of the text: "4x" parses as 4 but is refused. Overflow is
                // reported through ec, and "-1" parses but fails the range test.
                if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxThreads) {
                    return usage_error(result, "-T takes a number of threads from 0 (one per core) to " +
                                                   std::to_string(kMaxThreads) + ", not '" + std::string(text) + "'");
                }
                options.threads = n;
                break;
            }
            case 'v': ++options.verbosity; break;
            case 'V': version = true; break;
            case kJson: options.json = true; break;
            case kRatio:
                options.ratio = parse_ratio(optarg);
                // A valid ratio is above 0, so the default 0 keeps meaning "not given" in the
                // checks after the loop.
                if (options.ratio < 0) {
                    return usage_error(result, std::string("--ratio takes a share of the input's size above 0 and at "
                                                           "most 1, e.g. 0.7 or 70%, not '") + optarg + "'");
                }
                break;
            case kKeepMenus: options.keep_menus = true; break;
            case kStats:
                if (*optarg == '\0') return usage_error(result, "--stats names an empty file");
                options.stats = optarg;
                break;
            case kSize:
                options.size = parse_size(optarg);
                if (options.size == 0) {
                    return usage_error(result, std::string("--size takes a number of bytes above 0, optionally with K, "
                                                           "M or G (1024, 1024^2, 1024^3), e.g. 700M or 4.37G, not '") +
                                                   optarg + "'");
                }
                break;
            // Reached for '?' and ':'. getopt_long reorders this same argv, so the argument is
            // looked up here and not in args, whose order may differ by now.
            default: return usage_error(result, option_error(c, argv[static_cast<std::size_t>(optind) - 1]));
        }
    }
    // By now getopt_long has moved the operands behind the options: "a.m2v -f b.m2v" became "-f
    // a.m2v b.m2v" with optind at 2. The end stops one short to leave out the terminating null.
    options.inputs.assign(argv.begin() + optind, argv.end() - 1);

    // Help wins over version, and both come before the operand and conflict checks, so "-h" works
    // beside options that exclude each other. A bad option met in the loop has already returned an
    // error.
    if (help) {
        result.action = Action::help;
        return result;
    }
    if (version) {
        result.action = Action::version;
        return result;
    }
    // Recorded before the "-" is added, as afterwards an implied standard input looks the same as
    // one typed by the user.
    options.inputs_given = !options.inputs.empty();
    if (!options.inputs_given) options.inputs.emplace_back("-");
    if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
        return usage_error(result, "standard input ('-') can be read only once");
    }
    // default_output_path would turn an empty name into ".small", so it is refused here.
    if (std::find(options.inputs.begin(), options.inputs.end(), "") != options.inputs.end()) {
        return usage_error(result, "a FILE operand is an empty name");
    }
    if (!options.output.empty() && options.inputs.size() > 1) {
        return usage_error(result, "-o names the output of one input, but " +
                                                  std::to_string(options.inputs.size()) +
                                                  " are given (use --output-dir DIR for several)");
    }
    if (options.ratio > 0 && options.size > 0) return usage_error(result, "--ratio and --size exclude each other");
    if (options.info && (options.ratio > 0 || options.size > 0)) {
        return usage_error(result, "--info writes nothing, so it takes no --ratio or --size");
    }
    if (options.info && !options.stats.empty()) return usage_error(result, "--info writes nothing, so it takes no --stats");
    if (options.stats == "-" && options.json) return usage_error(result, "--stats - and --json both print on standard output");
    // With no operand the implied "-" also counts, so "--stats -" by itself is refused: the stream
    // would go to standard output too.
    if (options.stats == "-" && stream_to_stdout(options)) {
        return usage_error(result, "--stats - prints on standard output, so the stream cannot go there (name an output with -o)");
    }
    // Each term is a bool that adds 0 or 1: "-o x -c" gives 2 and is refused, while 0 leaves the
    // default output names in force.
    const int destinations = !options.output.empty() + !options.output_dir.empty() + options.to_stdout;
    if (destinations > 1) return usage_error(result, "-o, --output-dir and -c exclude each other");
    if (options.info && destinations > 0) {
        return usage_error(result, "--info writes nothing, so it takes no -o, --output-dir or -c");
    }
    // With --info no stream is written, so standard output is free for the JSON, even when the
    // input is "-".
    if (options.json && !options.info && stream_to_stdout(options)) {
        return usage_error(result,
                           "--json prints on standard output, so the stream cannot go there (name an output with -o)");
    }
    return result;
}

std::string default_output_path(const std::string& input) {
    if (input == "-") return "-";
    const std::size_t slash = input.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = input.rfind('.');
    // Comparing with base ignores dots in folder names and a leading dot. For "dir.d/movie" the
    // base is 6 and the dot 3, so ".small" is appended; for ".hidden" both are 0, with the same
    // effect.
    if (dot == std::string::npos || dot <= base) return input + ".small";
    return input.substr(0, dot) + ".small" + input.substr(dot);
}

// The first match decides: -o, then standard output, then the default name, moved into
// --output-dir if that is set. parse_command_line lets at most one of the three options through.
std::string output_path(const CliOptions& options, const std::string& input) {
    if (!options.output.empty()) return options.output;
    if (options.to_stdout || input == "-") return "-";
    const std::string name = default_output_path(input);
    if (options.output_dir.empty()) return name;
    // Only the last component is kept under the output folder: "a/b.m2v" with "/tmp/small" gives
    // "/tmp/small/b.small.m2v". A slash is added only if the folder doesn't already end in one.
    const std::size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return options.output_dir + (options.output_dir.ends_with('/') ? "" : "/") + base;
}

// The raw string is printed exactly as laid out, including its line breaks. Nothing ties it to the
// parser, so a change to kLongOptions, a default or an accepted range has to be repeated here by
// hand.
std::string help_text() {
    return R"(Usage: quorvex [OPTION]... [FILE]...

Make MPEG-2 or MPEG-1 video smaller without decoding it: video elementary
streams, and the video in containers (.vob, .mpg, .ts, .m2ts, .mkv, .mp4, .mov).
Headers and motion are kept; the DCT coefficients of every block are thinned
by fixed rules. The result is a valid stream that plays in every decoder; on
DVD-like streams it is about a third of the input's size, visibly softer.

Every FILE is an input (a second one too: name an output with -o); each is
written to its own output, by default FILE's name with '.small' before its
extension (movie.m2v -> movie.small.m2v). '-' (or no FILE) reads standard
input and writes standard output. An output file
is written under a temporary name in its folder, flushed to disk, given the
input's permission bits and modification time, and renamed into place only
when its run succeeds. No input is ever overwritten, and an input that fails
does not stop the others. A container comes out as the same kind of
container (movie.vob -> movie.small.vob): every MPEG video stream thinned,
every other stream, chapter and program copied with its timestamps. (A build
without FFmpeg's libraries refuses containers and says so.)

While it works, quorvex shows a progress line when standard error is a
terminal; after each input a summary line on standard error (sizes, pictures
in, out and dropped with the reason, time and speed), and a total line after
several inputs.

Options:
  -o, --output=FILE     write the output of the one input to FILE ('-' is
                        standard output)
      --output-dir=DIR  write each output into DIR, under its default name
  -c, --stdout          write every output to standard output
  -f, --force           overwrite existing outputs (never an input), and allow
                        reading or writing a stream on a terminal
  -q, --quiet           show no progress line and no summaries (errors are
                        still shown)
      --ratio=R         make each output about R times its input's size (above 0
                        and at most 1, e.g. 0.7 or 70%): each block's levels are
                        chosen for the least loss at that size, in place of the
                        fixed rules (in a container: R of its video); a file
                        written to a file that misses R by over 3% is made
                        again, up to three passes, and the nearest kept
      --size=SIZE       the same with a size: all outputs together about SIZE
                        bytes (K, M, G: 1024, 1024^2, 1024^3; e.g. 4.37G), at
                        most the inputs' size, each output not above its share;
                        elementary stream files and DVD-Video folders (the
                        whole output folder)
      --stats=FILE      write a line per picture to FILE (CSV when it ends in
                        .csv, else JSON lines; - standard output): input,
                        picture, type, temporal reference, structure, kept,
                        bits in and out, mean quantiser_scale in and out
                        (empty or null where no macroblock has blocks);
                        elementary streams only
  -T, --threads=N       rewrite on N threads (default 0: one per core; 1: all
                        on one thread); the output is the same for every N
  -v, --verbose         show the stream's facts after each summary
  -l, --info            show the facts of each FILE and write nothing: picture
                        size, frame rate, bit rate, GOP structure, interlacing,
                        field pictures, duration
      --keep-menus      for a DVD-Video folder: copy the menu VOBs as they are
      --json            print one JSON object per input on standard output,
                        for scripts: the summary, the facts (with -v or
                        --info), or "error" and "status" for a failed input
  -h, --help            show this help and exit
  -V, --version         show the version and exit
      --                end the options (for file names that start with '-')

Exit status:
  0  success
  1  failure: a FILE cannot be read, an output cannot be written, a FILE is
     neither an MPEG video elementary stream nor a container with MPEG-1 or
     MPEG-2 video, or its video is not 4:2:0
  2  usage error: bad options or operands, an output that is an input, an
     output that exists (without --force), or a stream that would be read
     from or written to a terminal (without --force)
With several inputs the highest status of them counts.

Examples:
  quorvex movie.m2v
      writes movie.small.m2v
  quorvex *.m2v
      writes NAME.small.m2v for every .m2v file
  quorvex -o small.m2v movie.m2v
      writes small.m2v (-f replaces it if it exists)
  quorvex --output-dir /tmp/small a.m2v b.m2v
      writes /tmp/small/a.small.m2v and /tmp/small/b.small.m2v
  quorvex -qc movie.m2v | ffplay -
      plays the smaller stream without writing a file
  quorvex --info --json movie.m2v
      prints the stream's facts for scripts
  quorvex movie.vob recording.ts film.mkv
      writes movie.small.vob, recording.small.ts and film.small.mkv, with
      all their audio and subtitle tracks
  quorvex -qc < recording.ts > small.ts
      thins a transport stream (or a program stream) in a pipe
  quorvex MOVIE
      for a folder holding VIDEO_TS (or VIDEO_TS itself): writes the whole
      DVD-Video folder smaller to MOVIE.small/VIDEO_TS (-o or --output-dir
      names another folder), menus, chapters, audio and subtitles kept
)";
}

// The three literals are joined at compile time, so the build must define QUORVEX_VERSION as a
// quoted string.
std::string version_text() { return "quorvex " QUORVEX_VERSION "\n"; }

}  // namespace quorvex::cli
