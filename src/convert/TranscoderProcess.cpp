/*
 * Lets a stopping batch end the registered transcoder and delete its temporary file, unless the
 * conversion claims that file first.
 */
#include "convert/TranscoderProcess.h"

#include "convert/CommandRunner.h"

#include <unistd.h>

namespace mirevan::convert {

bool RunningTranscoder::terminate(std::chrono::milliseconds grace) const
{
    // Read once, so the id checked is the id passed on.
    const pid_t pid = process_.load();
    if (pid <= 0)
        return false;
    endProcessGroup(pid, grace);
    return true;
}

void RunningTranscoder::setOutput(const std::string& path)
{
    std::lock_guard lock(outputMutex_);
    output_ = path;
}

bool RunningTranscoder::claimOutput(const std::string& path)
{
    std::lock_guard lock(outputMutex_);
    // Claiming and removing both empty output_ under the lock.
    if (output_ != path)
        return false;
    output_.clear();
    return true;
}

void RunningTranscoder::removeOutput()
{
    std::lock_guard lock(outputMutex_);
    if (!output_.empty())
        ::unlink(output_.c_str());
    output_.clear();
}

} // namespace mirevan::convert
