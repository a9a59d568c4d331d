#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>

class QWidget;

namespace mirevan::app {

// Notices on the user's desktop for a window the user is not looking at; activating one brings
// the window back.
class DesktopNotices : public QObject
{
    Q_OBJECT

public:
    explicit DesktopNotices(QWidget& window);
    ~DesktopNotices() override;

    // Shows a notice with the application's icon, `critical` when something went wrong; false
    // when the desktop has no notification server.
    bool show(const std::string& summary, const std::string& body, bool critical = false);

private slots:
    void onActionInvoked(uint id, const QString& action);

private:
    QWidget& window_;
    QString connectionName_; // its own connection to the session bus, once it listens
    bool listening_ = false;
    std::uint32_t last_ = 0; // the id of the last notice shown
};

} // namespace mirevan::app
