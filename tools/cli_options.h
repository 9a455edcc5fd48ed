// Command line of the quorvex command: options, operands, default output
// name and the --help and --version texts.
#ifndef QUORVEX_TOOLS_CLI_OPTIONS_H
#define QUORVEX_TOOLS_CLI_OPTIONS_H

#include <string>
#include <vector>

namespace quorvex::cli {

// Exit statuses of the command.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // input, output, stream or library failure
inline constexpr int kExitUsage = 2;    // bad command line or refused overwrite

struct CliOptions {
    std::string input;   // "-" is standard input
    std::string output;  // "-" is standard output; filled in when not given
    bool output_given = false;
    bool force = false;
    bool quiet = false;
    bool json = false;
};

enum class Action { run, help, version, usage_error };

struct CommandLine {
    Action action = Action::run;
    CliOptions options;
    std::string error;  // for usage_error: what is wrong, without the program name
};

// Parses the arguments after the program name. Options may come before or
// after the operands until "--"; short options may be combined ("-fq").
CommandLine parse_command_line(const std::vector<std::string>& args);

// movie.m2v -> movie.small.m2v, movie -> movie.small, a.b.m2v -> a.b.small.m2v.
// Only the last component's last dot counts, and not a leading one
// (.hidden -> .hidden.small). Standard input maps to standard output.
std::string default_output_path(const std::string& input);

std::string help_text();
std::string version_text();

}  // namespace quorvex::cli

#endif  // QUORVEX_TOOLS_CLI_OPTIONS_H
