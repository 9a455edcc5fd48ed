// Command line of the quorvex command: options, operands, output names and
// the --help and --version texts.
#ifndef QUORVEX_TOOLS_CLI_OPTIONS_H
#define QUORVEX_TOOLS_CLI_OPTIONS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::cli {

// Exit statuses of the command; with several inputs the highest one counts.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // input, output, stream or library failure
inline constexpr int kExitUsage = 2;    // bad command line or refused overwrite

// The most threads -T takes: the library's bound for its thread count.
inline constexpr int64_t kMaxThreads = 256;

struct CliOptions {
    std::vector<std::string> inputs;  // every operand; "-" is standard input
    bool inputs_given = false;        // false: no operand, standard input implied
    std::string output;               // -o: the one input's output ("-" standard output)
    std::string output_dir;           // --output-dir: where the outputs go
    bool to_stdout = false;           // -c: every output to standard output
    bool force = false;
    bool json = false;
    bool info = false;                // --info: describe the inputs, write nothing
    int verbosity = 1;                // each -q lowers it, each -v raises it
    double ratio = 0;                 // --ratio: output size / input size to aim at; 0: the fixed rules
    uint64_t size = 0;                // --size: bytes all outputs (or a DVD folder's output) aim at; 0: none
    std::string stats;                // --stats: the file of per-picture lines; empty: none
    int64_t threads = 0;              // -T: threads that rewrite slices; 0 one per core
    bool keep_menus = false;          // --keep-menus: a DVD folder's menu VOBs copied unchanged

    bool quiet() const { return verbosity <= 0; }
    bool verbose() const { return verbosity >= 2; }
};

enum class Action { run, help, version, usage_error };

// --size's value: bytes, with an optional K, M or G (powers of 1024, also
// k, m, g and KiB, MiB, GiB) after a whole or decimal number, rounded down;
// 0 when it is none or no byte.
uint64_t parse_size(std::string_view text);

struct CommandLine {
    Action action = Action::run;
    CliOptions options;
    std::string error;  // for usage_error: what is wrong, without the program name
    bool json = false;  // --json was seen, also when the line has an error
};

// Parses the arguments after the program name with getopt_long: options may
// come before or after the operands until "--", short options may be
// combined ("-fq") and long ones shortened to a unique prefix.
CommandLine parse_command_line(const std::vector<std::string>& args);

// movie.m2v -> movie.small.m2v, movie -> movie.small, a.b.m2v -> a.b.small.m2v.
// Only the last component's last dot counts, and not a leading one
// (.hidden -> .hidden.small). Standard input maps to standard output.
std::string default_output_path(const std::string& input);

// Where the output of `input` goes under `options`; "-" is standard output.
std::string output_path(const CliOptions& options, const std::string& input);

std::string help_text();
std::string version_text();

}  // namespace quorvex::cli

#endif  // QUORVEX_TOOLS_CLI_OPTIONS_H
