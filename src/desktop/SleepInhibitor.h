#pragma once

#include "support/FileDescriptor.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace mirevan::desktop {

// A lock that keeps the system from sleeping while it lives, taken from systemd-logind on the
// system bus (its Manager's Inhibit, "sleep" in "block" mode). The lock is a file descriptor:
// it goes when this object does, and with the process however it ends.
class SleepInhibitor
{
public:
    // Asks logind for the lock, in the name of `who` for the reason `why`, until the bus's
    // deadline or `stop`. Where no system bus or no logind answers (a container, a system without
    // systemd), the result holds no lock and says why.
    static SleepInhibitor take(std::string_view who, std::string_view why, std::stop_token stop = {});

    bool held() const { return lock_.get() >= 0; }
    // Why no lock is held, in the system's words; empty when one is.
    const std::string& problem() const { return problem_; }

private:
    support::FileDescriptor lock_;
    std::string problem_;
};

} // namespace mirevan::desktop
