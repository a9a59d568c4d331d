// The conversion path against its references, in one run:
// 1. runCaptured's own processor time while a child sleeps 5 s silently (target: below 1 % of a
//    core), and its throughput on 200 MB of output against the same bytes piped into cat;
// 2. ten HLS lessons converted by the batch of the real window (offscreen) against the same ten
//    ffmpeg runs in a shell loop (target: at most 1.05 x the bare loop).

#include "BenchSupport.h"
#include "account/SessionCookie.h"
#include "app/BatchPresenter.h"
#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "app/WindowToolkit.h"
#include "convert/CommandRunner.h"
#include "support/AtomicFile.h"
#include "support/ShopProfile.h"
#include "support/TaskPool.h"

#include <QApplication>

#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace mirevan;
using app::Control;
using app::LessonColumn;
using convert::runCaptured;

// User and system time of all threads of this process. RUSAGE_SELF leaves children out, so what a
// spawned command burns is not charged to runCaptured.
double processorSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Answers every message box with OK: nobody sits at the benchmark.
struct AnsweringDialogs : app::Dialogs
{
    int messageBox(QWidget*, const QString&, int, const QString&) override { return 0; }
};

} // namespace

// The runner is measured first, before the server, the window and the pool exist, so their threads
// cannot add to its processor time. Targets are only printed: missing one does not change the exit
// status.
int main(int argc, char** argv)
{
    // 1. The runner.
    const double cpuBefore = processorSeconds();
    // The callback does nothing, so what is left is the cost of waiting. For example, 0.01
    // processor seconds over 5 s of wall time is 0.2 % of a core.
    const double silentWall = wallSeconds([] { runCaptured({"sleep", "5"}, [](std::string_view) {}); });
    const double silentCpu = processorSeconds() - cpuBefore;
    std::printf("runCaptured on a silent child: %.4f processor seconds in %.2f s = %.3f %% of a core (target < 1 %%)\n",
        silentCpu, silentWall, silentCpu / silentWall * 100);

    const std::string produce = "dd if=/dev/zero bs=1M count=200 status=none";
    size_t received = 0;
    const double runnerWall = wallSeconds([&] {
        // Counts calls of the callback, not bytes: the printed figure shows in how many pieces the
        // output arrived.
        runCaptured({"sh", "-c", produce}, [&](std::string_view) { ++received; });
    });
    // The same dd, but cat drains the pipe and runCaptured sees no output. The ratio is cat's time
    // over the runner's: 0.10 s against 0.125 s gives 0.80, so above 1 the runner is the faster.
    const double catWall = wallSeconds([&] {
        runCaptured({"sh", "-c", produce + " | cat > /dev/null"}, [](std::string_view) {});
    });
    std::printf("200 MB of output: runCaptured %.0f MB/s, dd | cat %.0f MB/s: runCaptured = %.2f x cat (%zu chunks)\n",
        200 / runnerWall, 200 / catWall, catWall / runnerWall, received);

    // 2. The batch against the bare loop.
    if (std::string(MIREVAN_TRANSCODER_SOURCE).empty()) {
        std::printf("no transcoder file in the shop profile: batch benchmark skipped\n");
        return 0;
    }
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "mirevan-conversion-bench";
    // Leftovers of an interrupted run have to go first, as copy_file() throws when its target
    // exists.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / "stream");
    std::filesystem::create_directories(work / "run" / "mzbh");
    std::filesystem::create_directories(work / "batch");
    std::filesystem::create_directories(work / "bare");
    std::filesystem::copy_file(MIREVAN_TRANSCODER_SOURCE, work / "run" / "mzbh" / "M3U8");
    // Sets the mode outright to read, write and execute for the owner, so the copy can be started
    // whatever mode the source file had.
    std::filesystem::permissions(work / "run" / "mzbh" / "M3U8", std::filesystem::perms::owner_all);
    // A key frame every 25 frames at 25 frames per second lets ffmpeg cut exactly every 2 s, so 20
    // s give about ten segments. A list size of 0 keeps all of them in the playlist; by default
    // only the last few would stay.
    runCaptured(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f",
            "lavfi", "-i", "sine=frequency=440", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
            "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_segment_filename",
            (work / "stream" / "seg%03d.ts").string(), (work / "stream" / "index.m3u8").string()},
        [](std::string_view) {});

    httplib::Server server;
    const std::string streamDirectory = (work / "stream").string();
    // Like a real server: many connections at once (the prefetcher opens several), no Nagle wait.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_tcp_nodelay(true);
    // The captured group is the file's name under the stream folder, so /index.m3u8 and the
    // segments share this one handler.
    server.Get(R"(/(.+))", [&](const httplib::Request& request, httplib::Response& response) {
        response.set_content(
            support::readWholeFile(streamDirectory + "/" + std::string(request.matches[1])).value_or(""), "video/mp2t");
    });
    // Any free port will do. The socket already listens once this returns, which
    // widenListenBacklog() needs in order to find it.
    const int port = server.bind_to_any_port("127.0.0.1");
    widenListenBacklog(port);
    // listen_after_bind() blocks until stop(), hence a thread of its own.
    std::thread serving([&] { server.listen_after_bind(); });
    // Waiting here keeps the server's start-up out of both timings.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.m3u8";
    constexpr int lessons = 10;

    std::string loop = "for i in $(seq 1 " + std::to_string(lessons) + "); do ffmpeg -threads 0 -i '" + url
        + "' -c copy -y -bsf:a aac_adtstoasc '" + (work / "bare").string() + "/lesson$i.MP4' 2>/dev/null; done";
    // The runs follow one another within a single shell, so this is the sum of ten ffmpeg runs
    // plus the shell's small overhead.
    const double bare = wallSeconds([&] { runCaptured({"sh", "-c", loop}, [](std::string_view) {}); });

    // Qt chooses its platform when QApplication is constructed, so this must come before it. A
    // platform already set in the environment is kept.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    // The dialogs, the cookie and the pool are declared before the window that is given them, so
    // they are destroyed after it.
    AnsweringDialogs dialogs;
    account::SessionCookie cookie;
    support::TaskPool pool;
    app::MainWindow window(
        support::portablePlaces((work / "run").string()), support::shopProfile, cookie, dialogs, pool, [] {});
    window.onMainWindowCreated();
    app::WindowToolkit& toolkit = window.toolkit();
    toolkit.setText(Control::编辑框_下载路径, (work / "batch").string());
    // Every row has the same link, as in the bare loop; the names differ so that the lessons do
    // not claim one file.
    for (int i = 1; i <= lessons; ++i) {
        const int row = toolkit.appendRow();
        toolkit.setCell(row, LessonColumn::link, url);
        toolkit.setCell(row, LessonColumn::fileName, "第" + std::to_string(i) + "课");
    }
    // Both this time and the count below rely on the click handler returning only once the batch
    // has ended.
    const double batch = wallSeconds([&] { window.batch().onDownloadClicked(); });
    int completed = 0;
    // Adds one for each row whose status is exactly this text. It reads rows 0 to 9, so the table
    // must have been empty before the rows were appended. A count below ten shows that the batch's
    // time is not comparable.
    for (int row = 0; row < lessons; ++row)
        completed += toolkit.cell(row, LessonColumn::status) == "转码完成";

    // stop() makes listen_after_bind() return, and only then can join() finish; destroying a
    // thread that is still joinable would end the program.
    server.stop();
    serving.join();
    std::filesystem::remove_all(work);
    // For example, 10.4 s for the batch against 10.0 s for the loop prints 1.040, within the
    // target.
    std::printf("%d HLS lessons of 20 s: batch %.2f s (%d completed), bare ffmpeg loop %.2f s: batch = %.3f x bare "
                "(target <= 1.05)\n",
        lessons, batch, completed, bare, batch / bare);
    return 0;
}
