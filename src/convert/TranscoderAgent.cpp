/*
 * Finds the name the transcoder gives itself on the web by running it with -version, and keeps the
 * answer in a file beside it. A lookup compares the transcoder's present size and modification
 * time with the stored ones. On a match the stored name is returned; otherwise the transcoder is
 * run and the file rewritten.
 */
#include "convert/TranscoderAgent.h"

#include "convert/CommandRunner.h"
#include "support/AtomicFile.h"

#include <sys/stat.h>

#include <cctype>
#include <sstream>

namespace mirevan::convert {

namespace {

std::string askTranscoder(const std::string& transcoder)
{
    std::string output;
    runCaptured({transcoder, "-version"}, [&](std::string_view chunk) { output += chunk; });
    const size_t at = output.find("libavformat");
    if (at == std::string::npos)
        return "Lavf";
    std::string version;
    // Starts after the 11 letters of "libavformat" and stops at the slash, so the first of the two
    // versions is taken; blanks are dropped: "    59. 27.100 / 59. 27.100" gives 59.27.100.
    for (size_t i = at + 11; i < output.size() && output[i] != '/' && output[i] != '\n'; ++i) {
        if (std::isdigit(static_cast<unsigned char>(output[i])) || output[i] == '.')
            version += output[i];
    }
    return version.empty() ? "Lavf" : "Lavf/" + version;
}

// "<size> <seconds>.<nanoseconds>": what tells this transcoder file from another at its path.
std::string identityOf(const struct stat& info)
{
    return std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "."
        + std::to_string(info.st_mtim.tv_nsec);
}

} // namespace

std::string transcoderUserAgent(const std::string& transcoder)
{
    const size_t slash = transcoder.rfind('/');
    struct stat info = {};
    if (slash == std::string::npos || ::stat(transcoder.c_str(), &info) != 0)
        return askTranscoder(transcoder); // found through PATH, or not at all: nothing to remember
    const std::string remembered = transcoder.substr(0, slash + 1) + "." + transcoder.substr(slash + 1) + ".agent";
    const std::string identity = identityOf(info);
    // "<identity>\n<agent>\n"
    std::istringstream lines(support::readWholeFile(remembered, nullptr, 4096).value_or(""));
    std::string knownIdentity;
    std::string knownAgent;
    // A missing, short or outdated file fails one of these tests and leads to a new run.
    if (std::getline(lines, knownIdentity) && std::getline(lines, knownAgent) && knownIdentity == identity
        && knownAgent.starts_with("Lavf"))
        return knownAgent;
    const std::string agent = askTranscoder(transcoder);
    support::replaceFileAtomically(remembered, identity + "\n" + agent + "\n", 0644);
    return agent;
}

} // namespace mirevan::convert
