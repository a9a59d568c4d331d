#include "cli/Cli.h"
#include "cli/InterruptWatch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

namespace {

// Mirevan keeps its files beside its executable, whichever front end runs.
std::string executableDirectory()
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : executable.parent_path().string();
}

int terminalColumns()
{
    winsize size = {};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace mirevan;
    std::stop_source stop;
    const cli::InterruptWatch interrupts(stop);
    return cli::runCli(std::vector<std::string>(argv + 1, argv + argc),
        {
            .shop = support::shopProfile,
            .runDirectory = executableDirectory(),
            .in = std::cin,
            .out = std::cout,
            .err = std::cerr,
            .inputIsTerminal = ::isatty(STDIN_FILENO) == 1,
            .outputIsTerminal = ::isatty(STDOUT_FILENO) == 1,
            .terminalColumns = terminalColumns(),
            .language = cli::localeLanguage(),
            .stop = stop.get_token(),
        });
}
