#include "convert/TranscoderProcess.h"

#include "convert/CommandRunner.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace mirevan::convert {

namespace {

std::atomic<pid_t> runningTranscoder {0};

std::mutex outputMutex;
std::string temporaryOutput; // guarded by outputMutex

} // namespace

void setRunningTranscoder(pid_t pid)
{
    runningTranscoder.store(pid);
}

bool terminateRunningTranscoder(std::chrono::milliseconds grace)
{
    const pid_t pid = runningTranscoder.load();
    if (pid <= 0)
        return false;
    endProcessGroup(pid, grace);
    return true;
}

void setTemporaryOutput(const std::string& path)
{
    std::lock_guard lock(outputMutex);
    temporaryOutput = path;
}

bool claimTemporaryOutput(const std::string& path)
{
    std::lock_guard lock(outputMutex);
    if (temporaryOutput != path)
        return false;
    temporaryOutput.clear();
    return true;
}

void removeTemporaryOutput()
{
    std::lock_guard lock(outputMutex);
    if (!temporaryOutput.empty())
        ::unlink(temporaryOutput.c_str());
    temporaryOutput.clear();
}

} // namespace mirevan::convert
