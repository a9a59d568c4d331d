#include "account/SessionCookie.h"
#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "support/FilePlaces.h"
#include "support/TaskPool.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace {

using namespace mirevan;

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP close the window without asking, so a logout or a Ctrl+C also stops
// a running transcoder instead of leaving it behind. The handlers are installed
// first thing; a signal that comes early waits in the pipe until the window can take it.
void catchTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

void closeOnTerminationSignals(app::MainWindow& window)
{
    if (signalPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(signalPipe[0], &byte, 1);
        window.quit();
    });
}

int startUp(int argc, char** argv)
{
    catchTerminationSignals();
    QApplication application(argc, argv);
    // The interface is Chinese whatever the system's language: Qt's own buttons and dialogs too.
    QTranslator qtTranslations;
    if (qtTranslations.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTranslations);
    app::Dialogs dialogs;
    account::SessionCookie sessionCookie;
    support::TaskPool pool;
    const support::FilePlaces places = support::placesOfThisProcess();
    // Login, catalogue and conversion threads are never waited for.
    app::MainWindow window(places, support::shopProfile, sessionCookie, dialogs, pool, [&pool] { pool.shutdown(); });
    closeOnTerminationSignals(window);
    window.show();
    window.onMainWindowCreated();
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    return startUp(argc, argv);
}
