#pragma once

#include "account/QrLogin.h"
#include "cli/Wording.h"
#include "support/FilePlaces.h"
#include "support/ShopProfile.h"

#include <istream>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

namespace mirevan::cli {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1; // a lesson did not complete, nobody is logged in, ...
inline constexpr int exitUsage = 2;
inline constexpr int exitInterrupted = 130; // Ctrl+C, as a shell reports SIGINT

// Where the terminal front end runs.
struct CliContext
{
    support::ShopProfile shop;
    support::FilePlaces places; // config.ini, mzbh/M3U8 and the logs, where the window keeps them
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool inputIsTerminal = false;
    bool outputIsTerminal = false;
    int terminalColumns = 0; // 0: unknown
    Language language = Language::english;
    std::stop_token stop; // requested by Ctrl+C
    account::LoginTiming loginTiming = {};
};

// Runs `mirevan-cli` with `arguments` (the program's name left out) and returns its exit
// status: login, status, catalogue, convert or download, each with --help.
int runCli(const std::vector<std::string>& arguments, const CliContext& context);

} // namespace mirevan::cli
