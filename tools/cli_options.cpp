// Command line of the quorvex command.
#include "cli_options.h"

#include <array>
#include <string_view>

#ifndef QUORVEX_VERSION
#error "QUORVEX_VERSION must be defined by the build"
#endif

namespace quorvex::cli {

namespace {

enum class Flag { force, quiet, json, help, version };

struct LongOption {
    std::string_view name;
    Flag flag;
};

constexpr std::array<LongOption, 5> kLongOptions{{
    {"force", Flag::force},
    {"quiet", Flag::quiet},
    {"json", Flag::json},
    {"help", Flag::help},
    {"version", Flag::version},
}};

struct Flags {
    bool help = false;
    bool version = false;
};

void set_flag(Flag flag, CliOptions& options, Flags& flags) {
    switch (flag) {
        case Flag::force: options.force = true; break;
        case Flag::quiet: options.quiet = true; break;
        case Flag::json: options.json = true; break;
        case Flag::help: flags.help = true; break;
        case Flag::version: flags.version = true; break;
    }
}

bool short_flag(char c, Flag& flag) {
    switch (c) {
        case 'f': flag = Flag::force; return true;
        case 'q': flag = Flag::quiet; return true;
        case 'h': flag = Flag::help; return true;
        case 'V': flag = Flag::version; return true;
        default: return false;
    }
}

// Finds a long option by its full name or an unambiguous prefix, as GNU
// getopt_long does. Returns an error message, or empty when found.
std::string find_long_option(std::string_view name, Flag& flag) {
    const LongOption* match = nullptr;
    int prefix_matches = 0;
    for (const LongOption& option : kLongOptions) {
        if (option.name == name) {
            flag = option.flag;
            return {};
        }
        if (option.name.starts_with(name)) {
            match = &option;
            ++prefix_matches;
        }
    }
    if (prefix_matches == 1) {
        flag = match->flag;
        return {};
    }
    if (prefix_matches > 1) return "option '--" + std::string(name) + "' is ambiguous";
    return "unrecognized option '--" + std::string(name) + "'";
}

CommandLine usage_error(std::string message) {
    CommandLine result;
    result.action = Action::usage_error;
    result.error = std::move(message);
    return result;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    CliOptions& options = result.options;
    Flags flags;
    std::vector<std::string> operands;
    bool options_ended = false;

    for (const std::string& arg : args) {
        if (options_ended || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg[1] == '-') {
            std::string_view name = std::string_view(arg).substr(2);
            const std::size_t equals = name.find('=');
            const bool has_value = equals != std::string_view::npos;
            if (has_value) name = name.substr(0, equals);
            Flag flag{};
            std::string error = find_long_option(name, flag);
            if (!error.empty()) return usage_error(std::move(error));
            if (has_value) {
                for (const LongOption& option : kLongOptions) {
                    if (option.flag == flag) {
                        return usage_error("option '--" + std::string(option.name) + "' doesn't allow an argument");
                    }
                }
            }
            set_flag(flag, options, flags);
        } else {
            for (std::size_t i = 1; i < arg.size(); ++i) {
                Flag flag{};
                if (!short_flag(arg[i], flag)) return usage_error(std::string("invalid option -- '") + arg[i] + "'");
                set_flag(flag, options, flags);
            }
        }
    }

    if (flags.help) {
        result.action = Action::help;
        return result;
    }
    if (flags.version) {
        result.action = Action::version;
        return result;
    }
    if (operands.empty()) return usage_error("missing INPUT operand");
    if (operands.size() > 2) return usage_error("extra operand '" + operands[2] + "'");
    if (operands[0].empty()) return usage_error("INPUT is an empty name");
    options.input = operands[0];
    options.output_given = operands.size() == 2;
    options.output = options.output_given ? operands[1] : default_output_path(options.input);
    if (options.output.empty()) return usage_error("OUTPUT is an empty name");
    if (options.json && options.output == "-") {
        return usage_error("--json prints on standard output, so it cannot be combined with OUTPUT '-'");
    }
    return result;
}

std::string default_output_path(const std::string& input) {
    if (input == "-") return "-";
    const std::size_t slash = input.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = input.rfind('.');
    if (dot == std::string::npos || dot <= base) return input + ".small";
    return input.substr(0, dot) + ".small" + input.substr(dot);
}

std::string help_text() {
    return R"(Usage: quorvex [OPTION]... INPUT [OUTPUT]

Make an MPEG-2 or MPEG-1 video elementary stream smaller without decoding it.
Headers and motion are kept; the DCT coefficients of every block are thinned.
The result is a valid stream that plays in every decoder.

INPUT '-' reads standard input. OUTPUT defaults to INPUT's name with '.small'
before its extension (movie.m2v -> movie.small.m2v), or to standard output when
INPUT is '-'; OUTPUT '-' writes standard output. The output file is written
under a temporary name in its folder and appears only when the run succeeds.
The input is never overwritten, not even through another name or a link.

While it works, quorvex shows a progress line when standard error is a
terminal, and at the end a summary on standard error: sizes, reduction,
pictures, pictures dropped (with the reason), time and speed. Field-coded
streams print "Notice!" once per frame; when the stream or the JSON summary
goes to standard output, these lines go to standard error instead.

Options:
  -f, --force      overwrite an existing OUTPUT (never the input), and allow
                   writing the stream to a terminal
  -q, --quiet      show no progress line and no summary (errors are still shown)
      --json       print the summary as one JSON object on standard output
                   (not with OUTPUT '-')
  -h, --help       show this help and exit
  -V, --version    show the version and exit
      --           end the options (for file names that start with '-')

Exit status:
  0  success
  1  failure: INPUT cannot be read, OUTPUT cannot be written, INPUT is not an
     MPEG video elementary stream (a program or transport stream included), or
     the stream is not 4:2:0 and the library rejects it
  2  usage error: bad options or operands, OUTPUT is the input, OUTPUT exists
     (without --force), --json with OUTPUT '-', or the stream would go to a
     terminal (without --force)

Examples:
  quorvex movie.m2v
      writes movie.small.m2v
  quorvex -f movie.m2v small.m2v
      writes small.m2v, replacing it if it exists
  quorvex -q movie.m2v - | ffplay -
      plays the smaller stream without writing a file
  quorvex --json movie.m2v
      prints the figures for scripts
  ffmpeg -i movie.vob -map 0:v:0 -c copy -f mpeg2video movie.m2v
      extracts the video elementary stream of a DVD .vob or a .ts file first
)";
}

std::string version_text() { return "quorvex " QUORVEX_VERSION "\n"; }

}  // namespace quorvex::cli
