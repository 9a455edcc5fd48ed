// The documents against what they describe: the man page against the
// command's --help, doc/ARCHITECTURE.md against the tree and its include rules.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/stream_runner.h"

namespace {

namespace fs = std::filesystem;
using quorvex::test::run_command;

// Cuts documents into lines, reduces the lines to names, and compares those names with another
// document or with the source tree. For the man page, one section is cut from the page and one
// from the --help text, and the option names or exit statuses found in both must form equal sets.
// For the architecture page, regular expressions pick out backquoted paths and table rows; the
// paths are looked up under kSource, while the rows become include rules, tested first for their
// order and then against the #include lines in src/. The tests pass no results to each other, so
// their order does not matter.
const fs::path kSource = QUORVEX_SOURCE_DIR;

// A file that cannot be opened gives an empty string, not an error, so callers have to check that
// they found something in the text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Line ends are dropped and blank lines inside the text stay as empty strings. A newline at the
// very end adds no extra line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Used for failure messages; the set's sorted order makes the two lists easy to compare by eye.
std::string joined(const std::set<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

// The lines of the --help section whose heading is `heading` (up to the next
// line that starts in column 0).
std::vector<std::string> help_section(const std::string& help, const std::string& heading) {
    std::vector<std::string> section;
    bool inside = false;
    for (const std::string& line : lines_of(help)) {
        // Blank and indented lines belong to the section that is open. A line in column 0 closes
        // it or, when it equals the heading with its colon, opens the wanted one; it is not kept
        // itself.
        if (!line.empty() && line[0] != ' ') {
            inside = line == heading;
            continue;
        }
        if (inside) section.push_back(line);
    }
    return section;
}

// The lines of a man page section (.SH NAME up to the next .SH).
std::vector<std::string> man_section(const std::string& page, const std::string& name) {
    std::vector<std::string> section;
    bool inside = false;
    for (const std::string& line : lines_of(page)) {
        if (line.starts_with(".SH ")) {
            const std::string title = line.substr(4);
            // A title with a space, such as EXIT STATUS, may be quoted in the page source, so both
            // spellings are accepted.
            inside = title == name || title == '"' + name + '"';
            continue;
        }
        if (inside) section.push_back(line);
    }
    return section;
}

// The tag lines of a man page section: the line after each .TP, with its
// font macros, quotes and escapes removed.
std::vector<std::string> man_tags(const std::vector<std::string>& section) {
    std::vector<std::string> tags;
    // Written as i + 1 < size so that a .TP on the last line, which has no tag after it, is passed
    // over and an empty section does not wrap below zero.
    for (std::size_t i = 0; i + 1 < section.size(); ++i) {
        if (section[i] != ".TP") continue;
        // The steps turn `.BR \-f ", " \-\-force` first into `\-f ", " \-\-force`, then `-f ", "
        // --force`, and at last `-f ,  --force`, from which option_names reads -f and --force.
        std::string tag = std::regex_replace(section[i + 1], std::regex(R"(^\.(BR|BI|IR|B|I|RB)\s+)"), "");
        tag = std::regex_replace(tag, std::regex(R"(\\f[BIRP])"), "");
        tag = std::regex_replace(tag, std::regex(R"(\\-)"), "-");
        tag = std::regex_replace(tag, std::regex("\""), "");
        tags.push_back(tag);
    }
    return tags;
}

// Option names (-f, --force, --) at the start of a text.
std::set<std::string> option_names(const std::string& text) {
    std::set<std::string> names;
    // The character after a name is only looked at, not consumed, because it may be the separator
    // that the next match has to start with: in "-f,--force" the comma serves both. The character
    // before must be a separator or the start, so a hyphen inside a word does not count.
    // "--level=9" gives --level.
    static const std::regex option(R"((^|[ ,])(--?[A-Za-z][A-Za-z0-9-]*|--)(?=$|[ ,=]))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[2]);
    }
    return names;
}

std::string help_text() {
    int status = -1;
    const std::string help = run_command("'" QUORVEX_CLI "' --help", &status);
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_EQ(status, 0) << "quorvex --help failed";
    return help;
}

TEST(ManPage, ListsTheSameOptionsAsHelp) {
    std::set<std::string> in_help;
    for (const std::string& line : help_section(help_text(), "Options:")) {
        // "  -f, --force      overwrite ...": the names end at the first wide gap.
        const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (!trimmed.starts_with("-")) continue;
        // In "-f, --force      overwrite" the gap is at 11, which leaves "-f, --force". Options
        // mentioned in the description are thus not counted. Without a gap the whole line is
        // taken.
        const std::set<std::string> names = option_names(trimmed.substr(0, trimmed.find("  ")));
        in_help.insert(names.begin(), names.end());
    }
    std::set<std::string> in_man;
    for (const std::string& tag : man_tags(man_section(read_text(kSource / "doc/quorvex.1"), "OPTIONS"))) {
        const std::set<std::string> names = option_names(tag);
        in_man.insert(names.begin(), names.end());
    }
    // Two empty sets would be equal, so this makes sure that the parsing found the option list at
    // all.
    EXPECT_TRUE(in_help.contains("--help")) << "no option list found in --help: " << joined(in_help);
    EXPECT_EQ(in_man, in_help) << "man page: " << joined(in_man) << "\n--help:   " << joined(in_help);
}

TEST(ManPage, ListsTheSameExitStatusesAsHelp) {
    std::set<std::string> in_help;
    for (const std::string& line : help_section(help_text(), "Exit status:")) {
        std::smatch m;
        // The number must be indented and followed by white space, so wrapped lines of a
        // description that start with a word are skipped.
        if (std::regex_search(line, m, std::regex(R"(^\s+(\d+)\s)"))) in_help.insert(m[1]);
    }
    std::set<std::string> in_man;
    for (const std::string& tag : man_tags(man_section(read_text(kSource / "doc/quorvex.1"), "EXIT STATUS"))) {
        // The whole tag is the status here, so a tag in this section must hold the number and
        // nothing else.
        in_man.insert(tag);
    }
    EXPECT_TRUE(in_help.contains("0")) << "no exit statuses found in --help";
    EXPECT_EQ(in_man, in_help) << "man page: " << joined(in_man) << "\n--help:   " << joined(in_help);
}

TEST(ManPage, FormatsWithoutWarnings) {
    if (!quorvex::test::have_program("man")) GTEST_SKIP() << "man is not installed";
    const fs::path page = kSource / "doc/quorvex.1";
    int status = -1;
    // The order of the redirections matters: stderr is first sent to where stdout goes, then
    // stdout is dropped, which leaves only the warnings. The other way round both would be lost.
    const std::string warnings =
        run_command("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l '" + page.string() + "' 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
    const std::string text = run_command("LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l '" + page.string() + "' 2>/dev/null");
    // The newlines on both sides match a heading only when it fills a line from column 0, not the
    // same word inside the text.
    for (const std::string heading : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nOPTIONS\n", "\nEXIT STATUS\n",
                                      "\nFILES\n", "\nEXAMPLES\n", "\nBUGS AND LIMITS\n"}) {
        EXPECT_NE(text.find(heading), std::string::npos) << heading;
    }
}

// Backquoted names in the architecture page that are paths in the tree:
// they start with a top-level folder of the project.
std::vector<std::string> named_paths(const std::string& page) {
    static const std::set<std::string> kRoots = {"include", "src", "tools", "tests", "fuzz", "bench",
                                                 "cmake", "doc", "samples", ".ci"};
    std::vector<std::string> paths;
    static const std::regex quoted("`([^`\\s]+)`");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), quoted); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const std::size_t slash = name.find('/');
        // `src/stream/` is kept because "src" is a root; `slice/picture_params.h` is skipped
        // because "slice" is not, and so is a name without a slash.
        if (slash != std::string::npos && kRoots.contains(name.substr(0, slash))) paths.push_back(name);
    }
    return paths;
}

bool exists_in_tree(const std::string& name) {
    if (name.find('*') == std::string::npos) return fs::exists(kSource / name);
    // A pattern in its last component: some entry of its folder matches.
    const fs::path pattern = kSource / name;
    // directory_iterator throws on a missing folder; returning false lets the caller report the
    // path by name instead.
    if (!fs::is_directory(pattern.parent_path())) return false;
    for (const auto& entry : fs::directory_iterator(pattern.parent_path())) {
        if (fnmatch(pattern.filename().c_str(), entry.path().filename().c_str(), 0) == 0) return true;
    }
    return false;
}

TEST(Architecture, EveryPathItNamesExists) {
    const std::string page = read_text(kSource / "doc/ARCHITECTURE.md");
    const std::vector<std::string> paths = named_paths(page);
    // A missing or unreadable page would otherwise pass, as the loops below would have nothing to
    // check.
    ASSERT_FALSE(paths.empty()) << "no paths found in doc/ARCHITECTURE.md";
    for (const std::string& path : paths) EXPECT_TRUE(exists_in_tree(path)) << path << " is named but does not exist";
    // The folder table also names files inside the folder of its row.
    for (const std::string& line : lines_of(page)) {
        std::smatch row;
        // Group 1 is the folder in the first cell, group 2 the text of the second cell. Lines that
        // are not such table rows are skipped.
        if (!std::regex_search(line, row, std::regex(R"(^\| `((?:include|src|tools|fuzz|bench|cmake|doc)/[^`]*)` \|([^|]*)\|)"))) continue;
        const fs::path folder = kSource / std::string(row[1]);
        const std::string holds = row[2];
        // Only names with one of these extensions, or a lower-case subfolder such as `name/`, are
        // looked up; other backquoted words in the cell are ignored.
        static const std::regex file_name(R"(`([A-Za-z0-9_]+\.(?:cpp|h|map|sh|cmake|1|dict)|[a-z]+/)`)");
        for (auto it = std::sregex_iterator(holds.begin(), holds.end(), file_name); it != std::sregex_iterator(); ++it) {
            EXPECT_TRUE(fs::exists(folder / std::string((*it)[1]))) << row[1] << (*it)[1] << " is named but does not exist";
        }
    }
}

// The "may include" column of the folder table: for each folder of src/, in
// the table's order, the other folders (`stream/`) or single headers
// (`slice/picture_params.h`) its files may include with quotes.
using IncludeRules = std::vector<std::pair<std::string, std::vector<std::string>>>;

IncludeRules include_rules(const std::string& page) {
    IncludeRules rules;
    static const std::regex row(R"(^\| `src/([a-z]+)/` \|[^|]*\|([^|]*)\|)");
    static const std::regex quoted("`([^`]+)`");
    for (const std::string& line : lines_of(page)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        // A folder may include its own headers without the table saying so. The row "| `src/mid/`
        // | x | `low/a.h` |" gives "mid" with "mid/" and "low/a.h"; a third cell without
        // backquotes leaves just "mid/".
        std::vector<std::string> allowed{std::string(m[1]) + "/"};
        const std::string column = m[2];
        for (auto it = std::sregex_iterator(column.begin(), column.end(), quoted); it != std::sregex_iterator(); ++it) {
            allowed.push_back((*it)[1]);
        }
        rules.emplace_back(m[1], allowed);
    }
    return rules;
}

// The allowances that break the one-way order: a folder may include only
// folders listed below its own row, so that no include cycle can exist.
std::vector<std::string> layering_faults(const IncludeRules& rules) {
    std::map<std::string, std::size_t> row_of;
    for (std::size_t i = 0; i < rules.size(); ++i) row_of[rules[i].first] = i;
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        for (const std::string& target : rules[i].second) {
            // Both forms of rule reduce to their folder: "low/" and "low/a.h" give "low".
            const std::string folder = target.substr(0, target.find('/'));
            if (folder == rules[i].first || !row_of.contains(folder)) continue;  // its own, or outside src/
            // A smaller index is a row further up. In the test's cycle table mid is row 1 and low
            // row 2: mid to low passes as 2 <= 1 is false, low to mid is a fault as 1 <= 2.
            if (row_of[folder] <= i) faults.push_back(rules[i].first + "/ may include " + target);
        }
    }
    return faults;
}

// Runs the checker on small tables with known answers, so that an empty fault list for the real
// page means something. `quorvex/quorvex.h` has no row of its own and must not count as a fault.
TEST(Architecture, LayeringFaultsAreFound) {
    const std::string cycle =
        "| `src/top/` | x | `mid/` |\n"
        "| `src/mid/` | x | `low/a.h` |\n"
        "| `src/low/` | x | `mid/` |\n";
    EXPECT_EQ(layering_faults(include_rules(cycle)), std::vector<std::string>{"low/ may include mid/"});
    const std::string upward = "| `src/top/` | x | `quorvex/quorvex.h` |\n| `src/low/` | x | `top/` |\n";
    EXPECT_EQ(layering_faults(include_rules(upward)), std::vector<std::string>{"low/ may include top/"});
    const std::string one_way = "| `src/top/` | x | `low/`, `quorvex/quorvex.h` |\n| `src/low/` | x | — |\n";
    EXPECT_TRUE(layering_faults(include_rules(one_way)).empty());
}

TEST(Architecture, LayersIncludeOneWay) {
    const auto rules = include_rules(read_text(kSource / "doc/ARCHITECTURE.md"));
    ASSERT_FALSE(rules.empty());
    for (const std::string& fault : layering_faults(rules)) ADD_FAILURE() << fault << ", a folder above it";
}

TEST(Architecture, IncludeRulesHold) {
    const auto rules = include_rules(read_text(kSource / "doc/ARCHITECTURE.md"));
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(kSource / "src")) {
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    }
    std::set<std::string> with_rules;
    for (const auto& [folder, allowed] : rules) with_rules.insert(folder);
    // Compares both ways: a folder without a row would go unchecked, and a row without a folder
    // would make the directory_iterator below throw, hence ASSERT.
    ASSERT_EQ(with_rules, folders) << "every folder of src/ needs a row in the table";

    // The pattern itself contains )" and so needs the re delimiter in its raw string. Includes in
    // angle brackets do not match and are not checked.
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto& [folder, allowed] : rules) {
        for (const auto& entry : fs::directory_iterator(kSource / "src" / folder)) {
            const std::string file = "src/" + folder + "/" + entry.path().filename().string();
            for (const std::string& line : lines_of(read_text(entry.path()))) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                const std::string target = m[1];
                bool ok = false;
                for (const std::string& rule : allowed) {
                    // A rule ending in a slash allows everything under that folder, any other only
                    // that exact header: with "low/a.h" in the table, "low/b.h" fails. The slash
                    // also keeps "low/" from allowing "lower/x.h".
                    ok = ok || (rule.ends_with("/") ? target.starts_with(rule) : target == rule);
                }
                EXPECT_TRUE(ok) << file << " includes \"" << target << "\", which the table does not allow";
            }
        }
    }
}

}  // namespace
