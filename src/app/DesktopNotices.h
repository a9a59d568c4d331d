#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class QWidget;

namespace mirevan::app {

// Notices on the user's desktop for a window the user is not looking at; activating one brings
// the window back. They go out on a thread of their own: a session bus that does not answer
// holds up no window.
class DesktopNotices : public QObject
{
    Q_OBJECT

public:
    explicit DesktopNotices(QWidget& window);
    ~DesktopNotices() override;

    // Sends a notice with the application's icon, `critical` when something went wrong, and
    // returns at once; where the desktop has no notification server nothing shows.
    void show(const std::string& summary, const std::string& body, bool critical = false);

private slots:
    void onActionInvoked(uint id, const QString& action);

private:
    void send(const std::string& summary, const std::string& body, bool critical, std::stop_token stop);

    QWidget& window_;
    QString connectionName_; // its own connection to the session bus, once it listens
    bool listening_ = false; // on the sender's thread
    std::atomic<std::uint32_t> last_ = 0; // the id of the last notice shown
    std::jthread sender_; // the last notice's
};

} // namespace mirevan::app
