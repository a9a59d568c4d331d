#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace mirevan::convert {

// The conversion a batch is running, if any: its transcoder process and the temporary file that
// process writes. Stopping the batch ends both, so that no conversion outlives it and no
// half-written file stays behind. Any thread may call it.
class RunningTranscoder
{
public:
    // Registers the running transcoder: a child of this process and the leader of its own process
    // group. 0 registers none; the runner clears the registration before it reaps the child, so a
    // reused process id is never signalled.
    void setProcess(pid_t pid) { process_.store(pid); }
    // Ends the registered transcoder and everything in its process group (see endProcessGroup).
    // Returns false when none is registered. Only ever touches the process the batch started.
    bool terminate(std::chrono::milliseconds grace = std::chrono::seconds(3)) const;

    // Registers the temporary file the running transcoder writes.
    void setOutput(const std::string& path);
    // The conversion takes its temporary file back to keep or remove it; false when a stop has
    // removed it meanwhile.
    bool claimOutput(const std::string& path);
    // The batch ends in the middle of a conversion: its temporary file goes.
    void removeOutput();

private:
    std::atomic<pid_t> process_ {0};
    std::mutex outputMutex_;
    std::string output_; // guarded by outputMutex_
};

} // namespace mirevan::convert
