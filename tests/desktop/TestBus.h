#pragma once

#include "TemporaryDirectory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

// A D-Bus daemon of the test's own on a private socket (the machine's dbus-daemon, session
// rules), and on it a small service that plays systemd-logind's Inhibit: each call gets one end of
// a new pipe, and the service watches the other, which hangs up when the caller lets the lock go
// or dies; the notification server, which records each Notify; and the desktop portal's Inhibit,
// which records each request and its Close. The test's process finds it as its system and its
// session bus (DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS).
class TestBus
{
public:
    struct Inhibition
    {
        std::vector<std::string> arguments; // what, who, why, mode
        int watched; // the service's end of the lock
    };
    struct PortalRequest
    {
        std::string window;
        std::uint32_t flags;
        std::string reason;
        std::string path; // the request's object
        std::string sender; // the caller's unique name
        bool closed = false; // closed, or its caller left the bus: the portal closes it then
    };

    TestBus()
    {
        address_ = "unix:path=" + directory_.file("bus");
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const std::string addressOption = "--address=" + address_;
        const char* arguments[] = {
            "dbus-daemon", "--session", "--nofork", "--nopidfile", addressOption.c_str(), "--print-address", nullptr};
        const bool spawned
            = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(arguments), environ)
            == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        // It prints its address once it listens.
        char line[512];
        const bool listening = spawned && ::read(output[0], line, sizeof line) > 0;
        ::close(output[0]);
        if (!listening)
            return;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ready_ = true;
    }
    ~TestBus()
    {
        stopService();
        for (const Inhibition& inhibition : inhibitions_)
            ::close(inhibition.watched);
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

    // Serves Inhibit as org.freedesktop.login1, Notify as org.freedesktop.Notifications, the
    // portal's Inhibit as org.freedesktop.portal.Desktop and a tray's StatusNotifierWatcher (with
    // a host registered) when asked to, until the bus goes; false when it cannot.
    bool serve(bool logind, bool notifications = false, bool portal = false, bool trayWatcher = false)
    {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0)
            return false;
        bus_ = bus;
        if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
            return false;
        if (logind
            && (sd_bus_add_object_vtable(
                    bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", logindTable, this)
                    < 0
                || sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0))
            return false;
        if (notifications
            && (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                    "org.freedesktop.Notifications", notificationTable, this)
                    < 0
                || sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0))
            return false;
        if (portal
            && (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop",
                    "org.freedesktop.portal.Inhibit", portalTable, this)
                    < 0
                || sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/portal/desktop/request",
                       "org.freedesktop.portal.Request", requestTable, nullptr, this)
                    < 0
                || sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "NameOwnerChanged", callerGone, this)
                    < 0
                || sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0))
            return false;
        if (trayWatcher
            && (sd_bus_add_object_vtable(
                    bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", watcherTable, this)
                    < 0
                || sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) < 0))
            return false;
        service_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                emitActions();
                while (sd_bus_process(bus_, nullptr) > 0) { }
                sd_bus_wait(bus_, 50'000); // woken by a call; its end looked at as often
            }
        });
        return true;
    }
    bool serveLogind() { return serve(true); }

    // The notices shown so far, when `count` have been: summary, body, icon and the actions
    // offered, one text each; fewer when the wait ends first (a guard against a hang, which is
    // the failure).
    std::vector<std::vector<std::string>> notifications(size_t count = 0)
    {
        std::unique_lock lock(mutex_);
        asked_.wait_for(lock, std::chrono::minutes(1), [&] { return notifications_.size() >= count; });
        return notifications_;
    }
    // The items registered with the tray's watcher, when `count` have been; fewer when the wait
    // ends first (a guard against a hang, which is the failure).
    std::vector<std::string> trayItems(size_t count)
    {
        std::unique_lock lock(mutex_);
        asked_.wait_for(lock, std::chrono::minutes(1), [&] { return trayItems_.size() >= count; });
        return trayItems_;
    }
    // Their urgency hints: 1 normal, 2 critical.
    std::vector<int> urgencies()
    {
        std::lock_guard lock(mutex_);
        return urgencies_;
    }

    // Has the notification server say that the user activated notice `id` ("default": the
    // notice itself), as it does when the user clicks it.
    void invokeAction(std::uint32_t id, const std::string& action)
    {
        std::lock_guard lock(mutex_);
        actions_.emplace_back(id, action);
    }

    // The portal's requests so far, when `closed` of them have been closed; fewer closed when the
    // wait ends first (a guard against a hang, which is the failure).
    std::vector<PortalRequest> portalRequests(size_t closed = 0)
    {
        std::unique_lock lock(mutex_);
        asked_.wait_for(lock, std::chrono::minutes(1), [&] {
            return static_cast<size_t>(std::ranges::count(portalRequests_, true, &PortalRequest::closed)) >= closed;
        });
        return portalRequests_;
    }

    // Waits until the portal has been asked `count` times in all; the requests so far, fewer when
    // the wait ends first (a guard against a hang, which is the failure).
    std::vector<PortalRequest> waitForPortalRequests(size_t count)
    {
        std::unique_lock lock(mutex_);
        asked_.wait_for(lock, std::chrono::minutes(1), [&] { return portalRequests_.size() >= count; });
        return portalRequests_;
    }

    // Waits until the service has been asked `count` times in all; the calls so far, fewer when
    // the wait ends first (a guard against a hang, which is the failure).
    std::vector<Inhibition> waitForInhibitions(size_t count)
    {
        std::unique_lock lock(mutex_);
        asked_.wait_for(lock, std::chrono::minutes(1), [&] { return inhibitions_.size() >= count; });
        return inhibitions_;
    }
    size_t inhibitionCount()
    {
        std::lock_guard lock(mutex_);
        return inhibitions_.size();
    }

    // Whether the caller still holds the lock of `inhibition`, without waiting.
    static bool held(const Inhibition& inhibition)
    {
        pollfd watch {inhibition.watched, POLLIN, 0};
        return ::poll(&watch, 1, 0) == 0;
    }
    // Waits until the caller lets the lock of `inhibition` go; false when the wait ends first (a
    // guard against a hang, which is the failure).
    static bool waitForRelease(const Inhibition& inhibition)
    {
        pollfd watch {inhibition.watched, POLLIN, 0};
        return ::poll(&watch, 1, 60'000) == 1 && (watch.revents & POLLHUP) != 0;
    }

private:
    static int inhibit(sd_bus_message* call, void* self, sd_bus_error*)
    {
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        if (const int error = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode); error < 0)
            return error;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return -errno;
        const int replied = sd_bus_reply_method_return(call, "h", ends[1]);
        ::close(ends[1]);
        auto& bus = *static_cast<TestBus*>(self);
        {
            std::lock_guard lock(bus.mutex_);
            bus.inhibitions_.push_back({{what, who, why, mode}, ends[0]});
        }
        bus.asked_.notify_all();
        return replied;
    }
    static constexpr sd_bus_vtable logindTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static int notify(sd_bus_message* call, void* self, sd_bus_error*)
    {
        const char* application = nullptr;
        std::uint32_t replaces = 0;
        const char* icon = nullptr;
        const char* summary = nullptr;
        const char* body = nullptr;
        if (const int error = sd_bus_message_read(call, "susss", &application, &replaces, &icon, &summary, &body);
            error < 0)
            return error;
        std::string actions;
        if (const int error = sd_bus_message_enter_container(call, 'a', "s"); error < 0)
            return error;
        for (const char* action = nullptr; sd_bus_message_read(call, "s", &action) > 0;)
            actions += std::string(actions.empty() ? "" : " ") + action;
        if (const int error = sd_bus_message_exit_container(call); error < 0)
            return error;
        // The hints: only the urgency is kept, 1 (normal) when none is given.
        std::uint8_t urgency = 1;
        if (const int error = sd_bus_message_enter_container(call, 'a', "{sv}"); error < 0)
            return error;
        while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
            const char* hint = nullptr;
            if (const int error = sd_bus_message_read(call, "s", &hint); error < 0)
                return error;
            const int read = std::string_view(hint) == "urgency" ? sd_bus_message_read(call, "v", "y", &urgency)
                                                                 : sd_bus_message_skip(call, "v");
            if (read < 0)
                return read;
            if (const int error = sd_bus_message_exit_container(call); error < 0)
                return error;
        }
        auto& bus = *static_cast<TestBus*>(self);
        std::uint32_t id = 0;
        {
            std::lock_guard lock(bus.mutex_);
            bus.notifications_.push_back({summary, body, icon, actions});
            bus.urgencies_.push_back(urgency);
            id = static_cast<std::uint32_t>(bus.notifications_.size());
        }
        bus.asked_.notify_all();
        return sd_bus_reply_method_return(call, "u", id);
    }
    static int portalInhibit(sd_bus_message* call, void* self, sd_bus_error*)
    {
        const char* window = nullptr;
        std::uint32_t flags = 0;
        if (const int error = sd_bus_message_read(call, "su", &window, &flags); error < 0)
            return error;
        std::string reason;
        if (const int error = sd_bus_message_enter_container(call, 'a', "{sv}"); error < 0)
            return error;
        while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
            const char* key = nullptr;
            const char* value = nullptr;
            if (sd_bus_message_read(call, "s", &key) < 0)
                return -EINVAL;
            if (std::string_view(key) == "reason" && sd_bus_message_read(call, "v", "s", &value) >= 0)
                reason = value;
            else
                sd_bus_message_skip(call, "v");
            sd_bus_message_exit_container(call);
        }
        auto& bus = *static_cast<TestBus*>(self);
        std::string path;
        {
            std::lock_guard lock(bus.mutex_);
            path = "/org/freedesktop/portal/desktop/request/1_1/t" + std::to_string(bus.portalRequests_.size());
            const char* sender = sd_bus_message_get_sender(call);
            bus.portalRequests_.push_back({window, flags, reason, path, sender == nullptr ? "" : sender});
        }
        bus.asked_.notify_all();
        return sd_bus_reply_method_return(call, "o", path.c_str());
    }
    static int closeRequest(sd_bus_message* call, void* self, sd_bus_error*)
    {
        auto& bus = *static_cast<TestBus*>(self);
        {
            std::lock_guard lock(bus.mutex_);
            for (PortalRequest& request : bus.portalRequests_)
                request.closed = request.closed || request.path == sd_bus_message_get_path(call);
        }
        bus.asked_.notify_all();
        return sd_bus_reply_method_return(call, "");
    }
    static int callerGone(sd_bus_message* signal, void* self, sd_bus_error*)
    {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0 || *newOwner != '\0')
            return 0;
        auto& bus = *static_cast<TestBus*>(self);
        {
            std::lock_guard lock(bus.mutex_);
            for (PortalRequest& request : bus.portalRequests_)
                request.closed = request.closed || request.sender == name;
        }
        bus.asked_.notify_all();
        return 0;
    }
    static constexpr sd_bus_vtable portalTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "sua{sv}", "o", portalInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable requestTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Close", "", "", closeRequest, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static int registerTrayItem(sd_bus_message* call, void* self, sd_bus_error*)
    {
        const char* item = nullptr;
        if (const int error = sd_bus_message_read(call, "s", &item); error < 0)
            return error;
        auto& bus = *static_cast<TestBus*>(self);
        {
            std::lock_guard lock(bus.mutex_);
            bus.trayItems_.emplace_back(item);
        }
        bus.asked_.notify_all();
        return sd_bus_reply_method_return(call, "");
    }
    static int trayHostRegistered(
        sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append(reply, "b", 1);
    }
    static int trayProtocol(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
    {
        return sd_bus_message_append(reply, "i", 0);
    }
    static int registeredTrayItems(
        sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*)
    {
        auto& bus = *static_cast<TestBus*>(self);
        std::lock_guard lock(bus.mutex_);
        if (const int error = sd_bus_message_open_container(reply, 'a', "s"); error < 0)
            return error;
        for (const std::string& item : bus.trayItems_)
            sd_bus_message_append(reply, "s", item.c_str());
        return sd_bus_message_close_container(reply);
    }
    static constexpr sd_bus_vtable watcherTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerTrayItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", trayHostRegistered, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", trayProtocol, 0, 0),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", registeredTrayItems, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable notificationTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    // On the service's thread, which alone uses its connection.
    void emitActions()
    {
        std::vector<std::pair<std::uint32_t, std::string>> actions;
        {
            std::lock_guard lock(mutex_);
            actions.swap(actions_);
        }
        for (const auto& [id, action] : actions)
            sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                "us", id, action.c_str());
    }

    void stopService()
    {
        service_ = {};
        if (bus_ != nullptr)
            sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    TemporaryDirectory directory_;
    std::string address_;
    pid_t daemon_ = 0;
    bool ready_ = false;
    sd_bus* bus_ = nullptr;
    std::jthread service_;
    std::mutex mutex_;
    std::condition_variable asked_;
    std::vector<Inhibition> inhibitions_;
    std::vector<std::vector<std::string>> notifications_;
    std::vector<int> urgencies_; // of the notifications, in their order
    std::vector<std::string> trayItems_; // registered with the tray's watcher
    std::vector<PortalRequest> portalRequests_;
    std::vector<std::pair<std::uint32_t, std::string>> actions_; // to be emitted
};

// A bus that accepts and never answers (a hung dbus-daemon): a socket that takes connections and
// reads what comes, found as the system and the session bus while it lives.
class SilentBus
{
public:
    SilentBus()
    {
        const std::string path = directory_.file("bus");
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::listen(listening_, 16) != 0)
            return;
        const std::string busAddress = "unix:path=" + path;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        ready_ = true;
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    ~SilentBus()
    {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::lock_guard lock(mutex_);
        for (const int client : clients_)
            ::close(client);
        ::close(listening_);
    }

    bool ready() const { return ready_; }

    // Waits until a caller is connected, its call unanswered: true; false when none is within a
    // minute (a guard against a hang, which is the failure). Callers that have gone do not count.
    bool callerWaiting()
    {
        std::lock_guard lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            pollfd incoming {listening_, POLLIN, 0};
            while (::poll(&incoming, 1, 0) == 1) {
                if (const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    client >= 0)
                    clients_.push_back(client);
            }
            // Those that have gone are let go.
            std::erase_if(clients_, [](int client) {
                char ignored[256];
                ssize_t read = 0;
                while ((read = ::read(client, ignored, sizeof ignored)) > 0) { }
                const bool gone = read == 0 || errno != EAGAIN;
                if (gone)
                    ::close(client);
                return gone;
            });
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!clients_.empty() || left.count() <= 0)
                return !clients_.empty();
            ::poll(&incoming, 1, static_cast<int>(left.count())); // until a new caller comes
        }
    }

private:
    TemporaryDirectory directory_;
    int listening_ = -1;
    bool ready_ = false;
    std::mutex mutex_;
    std::vector<int> clients_;
};
