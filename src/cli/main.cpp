/*
 * Gathers the process's arguments, streams, terminal state and locale for runCli, whose result
 * becomes the exit status.
 */
#include "cli/Cli.h"
#include "cli/InterruptWatch.h"
#include "support/FilePlaces.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace {

int terminalColumns()
{
    winsize size = {};
    // 0 means the width is unknown: the ioctl fails when standard output is a pipe or a regular
    // file.
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace mirevan;
    std::stop_source stop;
    // Declared after stop, so it is destroyed first, while the stop source it was given still
    // exists.
    const cli::InterruptWatch interrupts(stop);
    const support::FilePlaces places = support::placesOfThisProcess();
    return cli::runCli(std::vector<std::string>(argv + 1, argv + argc),
        {
            .shop = support::shopProfile,
            .places = places,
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
