#pragma once

#include <sys/types.h>

#include <chrono>

namespace mirevan::convert {

// The transcoder process this program is running, if any. The runner registers it while it runs;
// closing the window terminates it, so no conversion outlives the program.

// Registers the running transcoder: a child of this process and the leader of its own process
// group. 0 registers none; the runner clears the registration before it reaps the child, so a
// reused process id is never signalled.
void setRunningTranscoder(pid_t pid);

// Ends the registered transcoder and everything in its process group: SIGTERM first, which lets
// ffmpeg finish a playable file, then SIGKILL when it has not ended after `grace`. Returns false
// when none is registered. Only ever touches the process this program started.
bool terminateRunningTranscoder(std::chrono::milliseconds grace = std::chrono::seconds(3));

} // namespace mirevan::convert
