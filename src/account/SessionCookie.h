#pragma once

#include <mutex>
#include <string>

namespace mirevan::account {

// The cookie text of the logged-in shop session. Login, session check and catalogue threads
// share it, so it lives behind its own lock and readers get a copy.
class SessionCookie
{
public:
    std::string get() const
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void set(std::string text)
    {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

} // namespace mirevan::account
