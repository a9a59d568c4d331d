#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace mirevan::convert {

// The conversion this program is running, if any: its transcoder process and the temporary file
// that process writes. Closing the window ends both, so no conversion outlives the program and
// no half-written file stays behind.

// Registers the running transcoder: a child of this process and the leader of its own process
// group. 0 registers none; the runner clears the registration before it reaps the child, so a
// reused process id is never signalled.
void setRunningTranscoder(pid_t pid);

// Ends the registered transcoder and everything in its process group (see endProcessGroup).
// Returns false when none is registered. Only ever touches the process this program started.
bool terminateRunningTranscoder(std::chrono::milliseconds grace = std::chrono::seconds(3));

// Registers the temporary file the running transcoder writes.
void setTemporaryOutput(const std::string& path);
// The conversion takes its temporary file back to keep or remove it; false when the program's
// end has removed it meanwhile.
bool claimTemporaryOutput(const std::string& path);
// The program ends in the middle of a conversion: its temporary file goes.
void removeTemporaryOutput();

} // namespace mirevan::convert
