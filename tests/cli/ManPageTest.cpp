#include "cli/Cli.h"
#include "support/AtomicFile.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

// mirevan-cli(1) against the help the program prints: the same commands, and for each command
// the same options, so that neither can change without the other.

namespace {

using namespace mirevan;
using Names = std::set<std::string>; // an option's names: "-o", "--output"

std::string help(const std::vector<std::string>& command)
{
    std::vector<std::string> arguments = command;
    arguments.push_back("--help");
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const cli::CliContext context {.shop = {},
        .places = {},
        .in = in,
        .out = out,
        .err = err,
        .inputIsTerminal = false,
        .outputIsTerminal = false,
        .terminalColumns = 0,
        .language = cli::Language::english,
        .stop = {},
        .loginTiming = {}};
    EXPECT_EQ(cli::runCli(arguments, context), 0);
    return out.str();
}

std::vector<std::string> matches(const std::string& text, const std::regex& pattern, int group = 1)
{
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[group]);
    return found;
}

// The options a help text lists, each with all of its names ("  -o,--output FILE").
std::set<Names> helpOptions(const std::string& text)
{
    std::set<Names> options;
    for (const std::string& names : matches(text, std::regex(R"(\n  ((-[a-zA-Z],)?--[a-z-]+))"))) {
        const auto split = names.find(',');
        options.insert(
            split == std::string::npos ? Names {names} : Names {names.substr(0, split), names.substr(split + 1)});
    }
    return options;
}

// The lines of a section of the man page's source ("# OPTIONS" up to the next heading).
std::vector<std::string> sectionLines(const std::string& page, const std::string& heading)
{
    std::vector<std::string> lines;
    std::istringstream in(page.substr(page.find("\n# " + heading + "\n") + heading.size() + 3));
    for (std::string line; std::getline(in, line) && !line.starts_with("# ");)
        lines.push_back(line);
    return lines;
}

Names boldOptions(const std::string& line)
{
    const auto found = matches(line, std::regex(R"(\*(--?[a-zA-Z][a-z-]*)\*)"));
    return {found.begin(), found.end()};
}

TEST(ManPageTest, CommandsAndOptionsAreThoseOfTheHelp)
{
    const std::string page = support::readWholeFile(MIREVAN_MAN_SOURCES "/mirevan-cli.1.scd").value_or("");
    ASSERT_FALSE(page.empty());

    // Every option the OPTIONS section describes, each with its names ("*-o*, *--output* _FILE_").
    std::set<Names> described;
    std::map<std::string, Names> optionOf; // a name to all the option's names
    for (const std::string& line : sectionLines(page, "OPTIONS")) {
        if (!line.starts_with('*'))
            continue;
        const Names names = boldOptions(line);
        described.insert(names);
        for (const std::string& name : names)
            optionOf[name] = names;
    }

    const std::string top = help({});
    const std::set<Names> global = helpOptions(top);
    std::set<Names> listed = global;
    const std::string commandsPart = top.substr(top.find("Subcommands:"));
    const std::vector<std::string> commands = matches(commandsPart, std::regex(R"(\n  ([a-z]+) )"));
    ASSERT_EQ(commands.size(), 5u) << top;

    // Each command's entry ("*catalogue* *--grade* _N_ [*-o* _FILE_]") names the options its help lists.
    std::set<std::string> entries;
    for (const std::string& line : sectionLines(page, "COMMANDS")) {
        std::smatch entry;
        if (!std::regex_search(line, entry, std::regex(R"(^\*([a-z]+)\*)")))
            continue;
        const std::string command = entry[1];
        entries.insert(command);
        SCOPED_TRACE(command);
        std::set<Names> named = global;
        for (const std::string& name : boldOptions(line)) {
            ASSERT_TRUE(optionOf.contains(name)) << name << " is not described under OPTIONS";
            named.insert(optionOf[name]);
        }
        // A command's help lists --json too; --version is mirevan-cli's own alone.
        std::set<Names> options = helpOptions(help({command}));
        EXPECT_TRUE(options.contains(Names {"--json"}));
        options.insert(global.begin(), global.end());
        EXPECT_EQ(named, options);
        listed.insert(options.begin(), options.end());
    }
    EXPECT_EQ(entries, std::set<std::string>(commands.begin(), commands.end()));
    EXPECT_EQ(described, listed);
}

} // namespace
