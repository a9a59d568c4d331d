/*
 * Runs the command line from end to end, mostly by calling runCli inside the test process with its
 * streams, folders and stop token passed in. CliTest::run puts the command on a thread of its own,
 * so a test can watch the output meanwhile and scan the printed QR code, ask for a stop or raise a
 * signal. Tests that need a separate process start the real executable with startConvertingApart.
 * The checks are on exit status, both output streams, the requests a server saw and the files left
 * behind.
 */
#include "cli/Cli.h"

#include "TemporaryDirectory.h"
#include "account/QrDecode.h"
#include "account/StoredCookie.h"
#include "cli/InterruptWatch.h"
#include "convert/CommandRunner.h"
#include "convert/LinkList.h"
#include "convert/TranscoderInstaller.h"
#include "demo/DemoPlatform.h"
#include "desktop/TestBus.h"
#include "support/AtomicFile.h"
#include "support/FileDescriptor.h"
#include "support/FilePlaces.h"
#include "support/TextEncoding.h"
#include "support/TextRules.h"
#include "web/HostilePlatform.h"
#include "web/WebFetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

// mirevan-cli against the demo shop on 127.0.0.1, with real ffmpeg: the command line as a user
// types it, its standard streams captured.
namespace {

using namespace mirevan;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// An output stream the command writes on its thread while the test reads it.
class SharedOutput : public std::stringbuf
{
public:
    // Copies the text under the lock that xsputn takes, so a poll from the test does not read the
    // buffer while a run of bytes is being added.
    std::string text() const
    {
        std::lock_guard lock(mutex_);
        return str();
    }

protected:
    // Holds the lock for the whole run of bytes, so a reader sees all of it or nothing.
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        std::lock_guard lock(mutex_);
        return std::stringbuf::xsputn(bytes, count);
    }
    int_type overflow(int_type character) override
    {
        std::lock_guard lock(mutex_);
        return std::stringbuf::overflow(character);
    }

private:
    mutable std::recursive_mutex mutex_; // xsputn may call overflow
};

// What one run left behind. It is complete only when the command's thread has been joined, since
// that thread writes the status.
struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

// The QR symbol in the block characters of the printed lines: each character is two modules of
// a column, its upper and lower half.
account::MonoBitmap qrFromBlocks(const std::string& output)
{
    // Rows are kept as code points, so that one element is one printed column; in UTF-8 a block
    // character takes three bytes.
    std::vector<std::u32string> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::u32string row;
        for (size_t at = 0; at < line.size();) {
            const auto [codePoint, length] = support::decodeUtf8(line, at);
            row += codePoint;
            // At least one byte is passed even if the decoder reports a length of 0; otherwise the
            // loop would not end.
            at += std::max<size_t>(length, 1);
        }
        // Lines without a block character, such as the text around the symbol, are no part of it.
        if (row.find_first_of(U"█▀▄") != std::u32string::npos)
            rows.push_back(row);
    }
    constexpr int scale = 4;
    const int width = rows.empty() ? 0 : static_cast<int>(rows.front().size());
    // Each module becomes a square of 4 x 4 pixels, and each row of characters holds two rows of
    // modules: 29 columns by 15 lines give 116 x 120 pixels.
    account::MonoBitmap bitmap(width * scale, static_cast<int>(rows.size()) * 2 * scale);
    for (size_t y = 0; y < rows.size(); ++y) {
        // A row may be shorter than the first, which sets the width; the second condition keeps
        // rows[y][x] within it.
        for (int x = 0; x < width && x < static_cast<int>(rows[y].size()); ++x) {
            const char32_t block = rows[y][x];
            for (int half = 0; half < 2; ++half) {
                // A full block darkens both halves, the other two only the upper or the lower one.
                // For the character at x 3, y 2 the lower half covers pixel columns 12 to 15 and
                // rows (2 x 2 + 1) x 4 = 20 to 23.
                const bool dark = block == U'█' || (half == 0 ? block == U'▀' : block == U'▄');
                for (int dy = 0; dy < scale; ++dy) {
                    for (int dx = 0; dx < scale; ++dx)
                        bitmap.setDark(x * scale + dx, (static_cast<int>(y) * 2 + half) * scale + dy, dark);
                }
            }
        }
    }
    return bitmap;
}

// parse throws on a line that is not JSON, so a stray line of plain text in the output fails the
// test.
std::vector<Json> jsonLines(const std::string& output)
{
    std::vector<Json> events;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        events.push_back(Json::parse(line));
    return events;
}

// The summary's line of what was fetched, taken out of `output`: its figures differ from run to run.
std::string takeFetchedLine(std::string& output)
{
    // The match begins with the newline before, which ties it to the start of a line. The average
    // speed is optional.
    static const std::regex line(R"(\nFetched \d+(\.\d)? [KMG]?B(, \d+(\.\d)? [KMG]?B/s on average)?\n)");
    std::smatch found;
    if (!std::regex_search(output, found, line))
        return {};
    // Copied before the erase, because `found` points into `output`. The newline in front stays
    // and the line's own goes: "a\nFetched 3 MB\nb" becomes "a\nb".
    std::string taken = found.str().substr(1);
    output.erase(static_cast<size_t>(found.position() + 1), taken.size());
    return taken;
}

// Keeps the order of the events. at() throws for an object without "event", so each event passed
// in has to name its kind.
std::vector<Json> eventsOf(const std::vector<Json>& events, const std::string& kind)
{
    std::vector<Json> found;
    for (const Json& event : events) {
        if (event.at("event") == kind)
            found.push_back(event);
    }
    return found;
}

// The process's children that are still there, each with its command line.
std::vector<std::pair<int, std::vector<std::string>>> childProcesses()
{
    std::vector<std::pair<int, std::vector<std::string>>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries of /proc that are no process, and processes that ended during the walk, give no
        // line and are passed over.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        // The command name stands in parentheses and may itself hold spaces or a ")", so the
        // fields are counted from the last one: "12 (a) b) S 7" leaves "S 7", the state and the
        // parent.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        char state = 0;
        int parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid())
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::vector<std::string> arguments;
        // The kernel separates the arguments in cmdline by NUL characters.
        for (std::string argument; std::getline(cmdline, argument, '\0');)
            arguments.push_back(argument);
        // A child that has ended but was not waited for is still listed, with an empty command
        // line. An empty result therefore shows that the children were reaped as well as ended.
        children.emplace_back(std::stoi(entry.path().filename().string()), std::move(arguments));
    }
    return children;
}

// GoogleTest builds a new fixture for each test, so shop, folders and login do not carry over
// between tests. Several run calls within one test do share them, which is how a stored login or a
// finished lesson meets a later command.
class CliTest : public testing::Test
{
protected:
    explicit CliTest(demo::DemoShopSettings settings = {})
        : platform(std::move(settings))
    { }

    // Runs mirevan-cli with `arguments`; `onOutput` hears standard output as it grows.
    Outcome run(const std::vector<std::string>& arguments, const std::string& input = {}, bool terminal = false,
        cli::Language language = cli::Language::english, const std::function<void(const std::string&)>& onOutput = {})
    {
        // onOutput is called about every 20 ms with the whole text so far, not just what is new,
        // so a caller that acts once has to remember that it did.
        SharedOutput out;
        std::ostream outStream(&out);
        std::ostringstream err;
        std::istringstream in(input);
        Outcome result;
        std::atomic<bool> done = false;
        // The lambda works on the locals of this function by reference. A jthread joins when it is
        // destroyed, so they outlive the command even if onOutput throws.
        std::jthread command([&] {
            // The shop and the stop token are read as the command starts: a test that wants
            // another platform or a new stop source has to set them before it calls run.
            result.status = cli::runCli(arguments,
                {
                    .shop = shop != nullptr ? *shop : platform.profile,
                    .places = places,
                    .in = in,
                    .out = outStream,
                    .err = err,
                    .inputIsTerminal = terminal,
                    .outputIsTerminal = terminal,
                    .language = language,
                    .stop = stop.get_token(),
                    .loginTiming = {.pollPause = 100ms, .attemptLimit = 20s},
                });
            done = true;
        });
        if (onOutput) {
            // The loop ends with the command, so onOutput may miss the last lines; the returned
            // Outcome has them.
            while (!done) {
                onOutput(out.text());
                std::this_thread::sleep_for(20ms);
            }
        }
        // The join has to come before the reads below: `err` has no lock, and the status is
        // written by the other thread.
        command.join();
        result.out = out.text();
        result.err = err.str();
        return result;
    }

    // Logs in by opening the address that the printed QR code holds, as a phone would.
    Outcome logIn()
    {
        bool scanned = false;
        return run({"login"}, {}, false, cli::Language::english, [&](const std::string& output) {
            // The line with the address is the sign that the code above it is complete. The flag
            // is needed because the same text comes again at the next poll.
            if (scanned || output.find("Or open") == std::string::npos)
                return;
            scanned = true;
            // The address comes from the symbol alone, not from the text beside it, so a login
            // works only if the printed code can be decoded.
            scannedAddress = decodeQr(qrFromBlocks(output));
            web::WebFetchRequest scan;
            scan.url = scannedAddress;
            // Fetching the address plays the phone, on the test's thread, while the command goes
            // on polling for the result.
            web::webFetch(scan);
        });
    }

    // The transcoder in place, as an earlier run would have installed it.
    void installTranscoder(const std::string& dataDirectory) const
    {
        // copy_file throws if the target exists, so a test that installs the transcoder more than
        // once removes its directory in between.
        std::filesystem::create_directories(convert::transcoderDirectory(dataDirectory));
        std::filesystem::copy_file(MIREVAN_TRANSCODER_SOURCE, convert::transcoderPath(dataDirectory));
    }
    void installTranscoder() const { installTranscoder(places.data); }

    // The real executable, portable in the run directory beside its own transcoder, converting
    // `list` into the downloads in a process of its own, its output thrown away; its pid.
    pid_t startConvertingApart(const std::string& list, const char* option = nullptr) const
    {
        // The run directory itself serves as the data directory here, unlike in run, whose
        // transcoder lies under places.data. A test that uses both has to install both.
        installTranscoder(runDirectory.path());
        const std::string executable = runDirectory.file("mirevan-cli");
        std::filesystem::copy_file(MIREVAN_CLI_EXECUTABLE, executable);
        const pid_t child = ::fork();
        // Without an option the null in its place already ends the argument list, and the one
        // after it goes unread. If the executable cannot be started, _exit leaves at once;
        // returning would let a second copy of the test process go on.
        if (child == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            ::execl(executable.c_str(), executable.c_str(), "convert", list.c_str(), "-d", downloads.path().c_str(),
                option, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The caller has to check for -1, which fork gives on failure, and to wait for the child
        // itself.
        return child;
    }

    // Grades count from 1 and the profile's ids from 0: grade 1, lesson 4 uses gradeGoodsIds[0]
    // and ends in "/4/index.m3u8". The grade is not checked here.
    std::string lessonLink(int grade, int lesson) const
    {
        return platform.url + "/hls/" + std::string(platform.profile.gradeGoodsIds[grade - 1]) + "/"
            + std::to_string(lesson) + "/index.m3u8";
    }

    // A link list of lessons 4, 5 (broken on purpose) and 6 of grade 1.
    std::string threeLessonList() const
    {
        const std::string path = runDirectory.file("lessons.txt");
        // The lines end in "\r\n", so the reader of the list has to cope with both line ends. The
        // unnamed stream closes at the end of the statement, before the path is handed out.
        std::ofstream(path) << lessonLink(1, 4) << "----第四课\r\n"
                            << lessonLink(1, 5) << "----第五课\r\n"
                            << lessonLink(1, 6) << "----第六课\r\n";
        return path;
    }

    DemoPlatform platform;
    const support::ShopProfile* shop = nullptr; // another platform than the demo shop
    // Has to stay above `places`, which takes its paths from it: members are initialised in the
    // order they are declared.
    TemporaryDirectory runDirectory;
    // Each kind of file in a place of its own, as an installed run keeps them.
    const support::FilePlaces places = {.layout = support::FileLayout::installed,
        .config = runDirectory.file("config"),
        .data = runDirectory.file("data"),
        .logs = runDirectory.file("state/logs"),
        .downloads = runDirectory.file("videos")};
    TemporaryDirectory downloads;
    // A stop once requested cannot be taken back, so a test that runs again after one assigns a
    // new source first.
    std::stop_source stop;
    std::string scannedAddress;
};

TEST_F(CliTest, VersionNeedsNoSubcommandAndNamesTheLibraries)
{
    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        const Outcome version = run({flag});
        EXPECT_EQ(version.status, cli::exitSuccess);
        // The version is compiled into the test from the same macro and joined with the text
        // around it. Of the libraries only libcurl has a fixed place, directly below it.
        EXPECT_TRUE(version.out.starts_with("mirevan-cli " MIREVAN_VERSION "\nlibcurl ")) << version.out;
        for (const char* library : {"libsodium ", "PCRE2 ", "libqrencode ", "nlohmann/json ", "CLI11 "})
            EXPECT_NE(version.out.find(library), std::string::npos) << library;
        EXPECT_TRUE(version.err.empty()) << version.err;
    }
}

TEST_F(CliTest, LogsInWithTheQrCodeItPrintsAndKeepsTheSessionForStatus)
{
    const Outcome before = run({"status"});
    // Being logged out is told on standard output but with the failure status, so a script can
    // test for it without reading the text.
    EXPECT_EQ(before.status, cli::exitFailure);
    EXPECT_EQ(before.out, "Nobody is logged in\n");

    const Outcome login = logIn();
    EXPECT_EQ(login.status, cli::exitSuccess) << login.err;
    EXPECT_TRUE(scannedAddress.starts_with(platform.url + "/qr/scan?code=")) << scannedAddress;
    EXPECT_NE(login.out.find("Or open on the phone: " + scannedAddress + "\n"), std::string::npos);
    EXPECT_NE(login.out.find("Logged in as user " + demo::DemoUser {}.userId), std::string::npos);

    // A run of its own: what it knows of the session can only come from what the login stored.
    const Outcome after = run({"status"});
    EXPECT_EQ(after.status, cli::exitSuccess);
    EXPECT_EQ(after.out, "Logged in as user " + demo::DemoUser {}.userId + "\n");
    // --json stands after the subcommand here and before it in other tests; both are accepted. The
    // event is compared as a whole, so a further key would fail the test.
    const Outcome json = run({"status", "--json"});
    const Json expected
        = {{"event", "session"}, {"schema", 1}, {"loggedIn", true}, {"userId", demo::DemoUser {}.userId}};
    EXPECT_EQ(jsonLines(json.out), std::vector<Json> {expected});
}

TEST_F(CliTest, AnExpiredLoginOrAnUnreachablePlatformIsSaidAsSuch)
{
    ASSERT_EQ(logIn().status, cli::exitSuccess);
    // Only the shop forgets the sessions. The stored cookie is still there, so each command has to
    // learn of the expiry from the platform's answer.
    platform.shop.expireSessions();
    for (const std::vector<std::string>& command :
        {std::vector<std::string> {"status"}, {"catalogue", "--grade", "1"}, {"download", "--grade", "1"}}) {
        const Outcome expired = run(command);
        EXPECT_EQ(expired.status, cli::exitFailure) << command.front();
        EXPECT_TRUE(expired.err.starts_with("The login has expired: run mirevan-cli login\n")) << expired.err;
    }
    // Comes last, since the shop answers nothing from here on; the message must now speak of the
    // connection and no longer of the login.
    platform.shop.stop();
    const Outcome unreachable = run({"catalogue", "--grade", "1"});
    EXPECT_EQ(unreachable.status, cli::exitFailure);
    EXPECT_TRUE(unreachable.err.starts_with("Cannot reach the platform: ")) << unreachable.err;
}

TEST_F(CliTest, ALoginThatCannotBeStoredSaysSoAndFails)
{
    // A directory where the sealing key would go.
    TemporaryDirectory config;
    // Taken as a copy, because setenv may invalidate what getenv returned.
    const std::string configHome = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // Called after the variable is set, so the path lies inside `config`. With a directory of that
    // name in the way no key file can be written.
    std::filesystem::create_directories(account::cookieKeyPath());
    // Keeps what goes to the process's own standard error out of the test's report; login.err is a
    // separate stream and is checked below.
    testing::internal::CaptureStderr();
    const Outcome login = logIn();
    testing::internal::GetCapturedStderr();
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    EXPECT_EQ(login.status, cli::exitFailure);
    EXPECT_EQ(login.err,
        "登录成功，但无法保存登录状态，下次启动需要重新登录\nCheck the key file " + config.path() + "/mirevan/key and "
            + places.config + "/config.ini\n");
    // The login itself succeeded, but nothing of it was kept, so the next run finds no session.
    EXPECT_EQ(run({"status"}).status, cli::exitFailure);
}

TEST_F(CliTest, MessagesSpeakTheLocalesLanguage)
{
    ASSERT_EQ(logIn().status, cli::exitSuccess);
    const std::string notAList = runDirectory.file("notes.txt");
    std::ofstream(notAList) << "no lesson here\n";
    struct Case
    {
        cli::Language language;
        std::string listed;
        std::string notImported;
    };
    for (const Case& each : {
             Case {cli::Language::english, "Listed 47 lessons\n",
                 "Cannot import: no line of the form <M3U8 link>----<file name>\n"},
             Case {cli::Language::chinese, "共获取47节课程\n", "导入失败！格式：M3U8外链----文件名称\n"},
         }) {
        EXPECT_EQ(run({"catalogue", "--grade", "1", "-o", downloads.file("grade1.txt")}, {}, false, each.language).err,
            each.listed);
        // No transcoder is installed here, yet the complaint is about the list: the list is read
        // before the transcoder is looked for.
        const Outcome refused = run({"convert", notAList, "-d", downloads.path()}, {}, false, each.language);
        EXPECT_EQ(refused.status, cli::exitFailure);
        EXPECT_EQ(refused.err, each.notImported);
    }
}

TEST_F(CliTest, ListsAGradeAsLinkLinesTheWindowImports)
{
    ASSERT_EQ(logIn().status, cli::exitSuccess);
    const std::string file = downloads.file("grade1.txt");
    const Outcome written = run({"catalogue", "--grade", "1", "-o", file});
    EXPECT_EQ(written.status, cli::exitSuccess);
    EXPECT_EQ(written.out, "");
    // The count goes to standard error, so it cannot mix with a list that is printed or piped.
    EXPECT_EQ(written.err, "Listed 47 lessons\n");
    const Outcome printed = run({"catalogue", "--grade", "1"});
    std::ifstream stored(file, std::ios::binary);
    // File and standard output must hold the same bytes, hence the binary read.
    EXPECT_EQ(printed.out, std::string(std::istreambuf_iterator<char>(stored), {}));

    const std::vector<Json> lessons = eventsOf(jsonLines(run({"--json", "catalogue", "--grade", "1"}).out), "lesson");
    const convert::LinkListResult imported = convert::readLinkList(file);
    ASSERT_FALSE(imported.error);
    ASSERT_EQ(imported.rows.size(), 47u);
    ASSERT_EQ(lessons.size(), 47u);
    // Holds three views of a lesson against each other: the list read back as the window does it,
    // the JSON event and the link built from the demo shop's address.
    for (size_t i = 0; i < imported.rows.size(); ++i) {
        const Json& lesson = lessons[i];
        EXPECT_EQ(imported.rows[i].serial, static_cast<int>(i) + 1);
        EXPECT_EQ(imported.rows[i].link, lessonLink(1, static_cast<int>(i) + 1));
        EXPECT_EQ(imported.rows[i].link, lesson.at("link"));
        // The event carries the title as it is, the list a form of it that can be a file name, so
        // the title is put through the same rule before comparing.
        EXPECT_EQ(imported.rows[i].name, support::sanitizeFileName(lesson.at("name").get<std::string>()));
    }
}

TEST_F(CliTest, NothingIsListedOrDownloadedWithoutALogin)
{
    for (const std::vector<std::string>& arguments :
        {std::vector<std::string> {"catalogue", "--grade", "2"}, {"download", "--grade", "2", "--yes"}}) {
        const Outcome refused = run(arguments);
        EXPECT_EQ(refused.status, cli::exitFailure);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "Not logged in: run mirevan-cli login first\n");
    }
    // --yes would install the transcoder without asking, so its absence shows that the login is
    // checked first.
    EXPECT_FALSE(std::filesystem::exists(convert::transcoderPath(places.data)));
}

// A logged-in session with a platform that is not the demo shop.
class HostileCliTest : public CliTest
{
protected:
    // `goods` answers the goods API; the rest of the platform behaves.
    explicit HostileCliTest(std::function<void(HostileServer::Connection&)> goods = {})
        : hostile([goods](const HostileServer::Request& request, HostileServer::Connection& connection) {
            // `goods` is captured by value, as the server goes on answering after the
            // constructor's argument is gone. Returning false leaves a request to the hostile
            // platform's own answers, which is the case for each one if `goods` is empty.
            if (!goods || request.path() != "/api/xe.goods.relation.get/1.0.0")
                return false;
            goods(connection);
            return true;
        })
    {
        shop = &hostile.profile;
        // The cookie is stored directly, so these tests start logged in without scanning a code.
        EXPECT_TRUE(account::writeStoredCookie(places.config, "pc_user_key=k1"));
    }

    HostilePlatform hostile;
};

TEST_F(HostileCliTest, AFailedCatalogueExitsWithItsReasonAndWritesNothing)
{
    const struct
    {
        std::function<void(HostileServer::Connection&)> goods;
        std::string reason;
    } cases[] = {
        {[](HostileServer::Connection& c) { c.send(HostileServer::head(502, "text/html", 0)); },
            "the platform answered with an error, HTTP 502"},
        {[](HostileServer::Connection& c) { HostilePlatform::sendJson(c, R"({"code":2001,"msg":"未登录"})"); },
            "the login has expired: run mirevan-cli login"},
    };
    const std::string list = downloads.file("g3.txt");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.reason);
        HostilePlatform failing([&](const HostileServer::Request& request, HostileServer::Connection& connection) {
            if (request.path() != "/api/xe.goods.relation.get/1.0.0")
                return false;
            test.goods(connection);
            return true;
        });
        shop = &failing.profile;
        // Written anew in each round, so that the check below shows a failed listing leaving an
        // existing list as it was.
        std::ofstream(list) << "a----1\nb----2\nc----3\n";
        const Outcome listed = run({"catalogue", "--grade", "3", "-o", list});
        EXPECT_EQ(listed.status, cli::exitFailure);
        EXPECT_EQ(listed.err, "Could not list the grade: " + test.reason + "\n");
        EXPECT_EQ(support::readWholeFile(list), "a----1\nb----2\nc----3\n");

        // With the transcoder in place its absence cannot be what ends the download. It is removed
        // at the end of the round because installTranscoder does not replace a file.
        installTranscoder();
        const Outcome downloaded = run({"download", "--grade", "3", "-d", downloads.path()});
        EXPECT_EQ(downloaded.status, cli::exitFailure);
        EXPECT_EQ(downloaded.out, "");
        EXPECT_EQ(downloaded.err, "Could not list the grade: " + test.reason + "\n");
        std::filesystem::remove_all(convert::transcoderDirectory(places.data));
    }
}

TEST_F(HostileCliTest, ListsGoInPlaceToWhatIsNotARegularFile)
{
    // "-": standard output.
    const Outcome dashed = run({"catalogue", "--grade", "1", "-o", "-"});
    EXPECT_EQ(dashed.status, cli::exitSuccess);
    EXPECT_EQ(dashed.out, "http://127.0.0.1:1/1.m3u8----第1课\nhttp://127.0.0.1:1/2.m3u8----第2课\n");

    // A named pipe: its reader gets the list, and the pipe stays one.
    const std::string pipe = downloads.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string piped;
    // Opening a pipe for writing waits until someone opens it for reading, and the other way
    // round, so the reader needs a thread of its own.
    std::thread reader([&] {
        std::ifstream in(pipe);
        piped.assign(std::istreambuf_iterator<char>(in), {});
    });
    EXPECT_EQ(run({"catalogue", "--grade", "1", "-o", pipe}).status, cli::exitSuccess);
    reader.join();
    EXPECT_EQ(piped, dashed.out);
    // Writing a temporary file and renaming it over the path, as for a regular list, would have
    // put a plain file in the pipe's place.
    EXPECT_TRUE(std::filesystem::is_fifo(pipe));

    // A link to a list: the list is replaced, the link stays.
    const std::string target = downloads.file("target.txt");
    const std::string link = downloads.file("link.txt");
    std::ofstream(target) << "old\n";
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(run({"catalogue", "--grade", "1", "-o", link}).status, cli::exitSuccess);
    // The link must survive while the file behind it gets the new list: the path is followed
    // before anything is replaced.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(support::readWholeFile(target), dashed.out);
}

TEST_F(HostileCliTest, WhatThePlatformSendsIsShownNotObeyed)
{
    // Titles that would set the terminal's title and clear it, forge a result line, hide behind a
    // NUL, or name no file; a link with an escape in it.
    HostilePlatform platform([](const HostileServer::Request& request, HostileServer::Connection& connection) {
        if (request.path() != "/api/xe.goods.relation.get/1.0.0")
            return false;
        std::string list;
        for (const char* title : {R"(\u001b]0;X\u0007\u001b[2J)", R"(a\n[9/9] forged  completed)", R"(nul\u0000end)",
                 "", ".", "..", R"(csi\u009b2J)"})
            list += std::string(list.empty() ? "" : ",") + R"({"title":")" + title
                + R"(","video_m3u8_url":"http://127.0.0.1:1/\u001b[2J.m3u8"})";
        HostilePlatform::sendJson(connection, R"({"code":0,"data":{"last_id":"","goods_list":[)" + list + "]}}");
        return true;
    });
    shop = &platform.profile;
    // Looks for the raw escape and bell characters and for C2 9B, the UTF-8 form of U+009B, which
    // terminals may take for an escape followed by "[".
    const auto obeyable = [](const std::string& text) {
        return text.find_first_of("\x1b\x07") != std::string::npos || text.find("\xC2\x9B") != std::string::npos;
    };

    // The list, to a file or printed, is what convert reads back.
    const std::string file = downloads.file("list.txt");
    ASSERT_EQ(run({"catalogue", "--grade", "1", "-o", file}).status, cli::exitSuccess);
    const Outcome printed = run({"catalogue", "--grade", "1"});
    EXPECT_FALSE(obeyable(printed.out)) << printed.out;
    EXPECT_EQ(support::readWholeFile(file), printed.out);
    const convert::LinkListResult imported = convert::readLinkList(file);
    ASSERT_FALSE(imported.error);
    std::vector<std::string> names;
    for (const convert::LinkListRow& row : imported.rows) {
        names.push_back(row.name);
        // The escape character in the link comes out percent-encoded, as %1B.
        EXPECT_EQ(row.link, "http://127.0.0.1:1/%1B[2J.m3u8");
    }
    // In a name each control character and each "/" becomes "-", so "a\n[9/9]" turns into
    // "a-[9-9]". The titles "", "." and ".." cannot name a file and give way to the lessons'
    // numbers 4, 5 and 6.
    EXPECT_EQ(names,
        (std::vector<std::string> {"-]0;X--[2J", "a-[9-9] forged  completed", "nul-end", "4", "5", "6", "csi-2J"}));

    // A batch of them: every line is one of ours, the names shown with their escapes visible.
    installTranscoder();
    const Outcome downloaded = run({"download", "--grade", "1", "-d", downloads.path()});
    EXPECT_FALSE(obeyable(downloaded.out)) << downloaded.out;
    EXPECT_NE(downloaded.out.find("[1/7] \\x1b]0;X\\x07\\x1b[2J  "), std::string::npos) << downloaded.out;
    EXPECT_NE(downloaded.out.find("[2/7] a\\x0a[9/9] forged  completed  "), std::string::npos) << downloaded.out;
    EXPECT_NE(downloaded.out.find("[7/7] csi\\u009b2J  "), std::string::npos) << downloaded.out;
    std::istringstream lines(downloaded.out);
    // The second title holds a newline followed by "[9/9]". Had the newline been printed as such,
    // a line would begin with the forged result.
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.starts_with("[9/9]")) << line;
    // JSON escapes them itself; the names stay as the platform gave them.
    const Outcome json = run({"--json", "download", "--grade", "1", "-d", downloads.path()});
    // JSON demands escapes only below U+0020, so U+009B may stand in the output unescaped. The
    // check therefore stops before the title that has it.
    EXPECT_FALSE(obeyable(json.out.substr(0, json.out.find("csi")))) << json.out;
    // Each lesson starts twice: a refused connection may pass, so each is tried once more.
    const std::vector<Json> started = eventsOf(jsonLines(json.out), "lesson-started");
    // 7 lessons x 2 attempts. Index 2 is the third lesson, so the second attempts follow the whole
    // first pass and do not come directly after each failure.
    ASSERT_EQ(started.size(), 14u);
    EXPECT_EQ(started[0].at("name"), "\x1b]0;X\x07\x1b[2J");
    // The length is given because a string built from the literal alone would end at its NUL: 3 +
    // 1 + 3 = 7 characters.
    EXPECT_EQ(started[2].at("name"), std::string("nul\0end", 7));
}

TEST_F(HostileCliTest, AnUnwritableFolderIsToldOnceBeforeTheBatch)
{
    installTranscoder();
    // /sys takes no new files, not even from root.
    const Outcome refused = run({"convert", threeLessonList(), "-d", "/sys"});
    EXPECT_EQ(refused.status, cli::exitFailure);
    // Empty output shows that no lesson was begun: the folder is tried before the batch and not
    // once for each lesson.
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("Cannot write to the output directory /sys: ")) << refused.err;
}

TEST_F(HostileCliTest, AStopEndsEveryWaitOnTheNetwork)
{
    // Each phase waits on an answer that drips in for ever, fast enough for every stall rule.
    const std::string playlists = "/lesson/";
    // `dripping` is the path that never finishes answering, and `file` the playlist that leads the
    // converter to it. The case of the transcoder download needs it missing, and --yes so that no
    // question is asked.
    const struct
    {
        const char* phase;
        std::vector<std::string> command; // {list} stands for a list of the one lesson /lesson/<file>
        std::string file;
        std::string dripping;
        bool transcoder;
    } cases[] = {
        {"login poll", {"login"}, "", "/auth/authorize_status", false},
        {"catalogue page", {"catalogue", "--grade", "1"}, "", "/api/xe.goods.relation.get/1.0.0", false},
        {"transcoder download", {"convert", "{list}", "--yes"}, "index.m3u8", "/tools/M3U8", false},
        {"playlist", {"convert", "{list}"}, "dripping.m3u8", "/lesson/dripping.m3u8", true},
        {"variant", {"convert", "{list}"}, "master.m3u8", "/lesson/variant.m3u8", true},
        {"key", {"convert", "{list}"}, "aes.m3u8", "/lesson/key.bin", true},
        {"segment", {"convert", "{list}"}, "index.m3u8", "/lesson/seg0.ts", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.phase);
        HostilePlatform platform([&](const HostileServer::Request& request, HostileServer::Connection& connection) {
            const std::string path = request.path();
            // Tested before the regular answers, so a case can make any of these paths the one
            // that hangs.
            if (path == test.dripping) {
                dripForever(connection);
            } else if (path == "/lesson/master.m3u8") {
                // A master playlist with a single variant: reading it makes the converter ask for
                // variant.m3u8, the path that drips in that case.
                HostilePlatform::sendJson(connection, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nvariant.m3u8\n");
            } else if (path == "/lesson/index.m3u8" || path == "/lesson/aes.m3u8") {
                // The playlists differ only in the key line, which makes the converter fetch
                // key.bin. The segments themselves are left to the hostile platform, except where
                // one is the dripping path.
                HostilePlatform::sendJson(connection,
                    std::string("#EXTM3U\n#EXT-X-TARGETDURATION:1\n")
                        + (path == "/lesson/aes.m3u8" ? "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n" : "")
                        + "#EXTINF:1,\nseg0.ts\n#EXTINF:1,\nseg1.ts\n#EXT-X-ENDLIST\n");
            } else {
                return false;
            }
            return true;
        });
        shop = &platform.profile;
        // The round before may have installed the transcoder; each case starts without one and
        // gets it only if it asks for it.
        std::filesystem::remove_all(convert::transcoderDirectory(places.data));
        if (test.transcoder)
            installTranscoder();
        std::vector<std::string> command = test.command;
        for (std::string& argument : command) {
            // Only the arguments that are the placeholder change; the list is written with the
            // address of this round's server.
            if (argument == "{list}") {
                argument = runDirectory.file("list.txt");
                std::ofstream(argument) << platform.url << playlists << test.file << "----lesson\n";
            }
        }
        // The last round's stop is still set on the old source; a command started with its token
        // would be stopped from the beginning.
        stop = std::stop_source();
        const Outcome result = run(command, {}, false, cli::Language::english, [&](const std::string&) {
            // The stop waits until the server has seen the request for the dripping path, so the
            // command is in the very phase under test. Asking again at later polls has no further
            // effect.
            if (platform.server.requests(test.dripping) > 0)
                stop.request_stop();
        });
        EXPECT_EQ(result.status, cli::exitInterrupted) << result.err;
        // The command must not leave a transcoder running behind it, nor one that has ended but
        // was not waited for.
        EXPECT_TRUE(childProcesses().empty());
    }
}

TEST_F(CliTest, ConvertsALinkListLessonByLessonAndSumsUp)
{
    installTranscoder();
    Outcome converted = run({"convert", threeLessonList(), "-d", downloads.path()});
    EXPECT_EQ(converted.status, cli::exitFailure);
    // Taken out first, because its figures vary and the rest of the output is compared to the
    // letter.
    EXPECT_TRUE(takeFetchedLine(converted.out).starts_with("Fetched ")) << converted.out;
    // The reason under the lesson: the demo shop has no playlist for its fifth lesson.
    const std::string logLine = "Log: " + places.logs + "/";
    ASSERT_NE(converted.out.find(logLine), std::string::npos) << converted.out;
    EXPECT_EQ(converted.out.substr(0, converted.out.find(logLine)),
        "[1/3] 第四课  00:00:03.00  completed\n"
        "[2/3] 第五课  invalid data\n"
        "[3/3] 第六课  00:00:03.00  completed\n"
        "The batch has ended.\n"
        "2 converted, 0 already complete, 0 with segments missing, 1 failed\n"
        "Not completed:\n"
        "  [2] 第五课  invalid data\n"
        "      [http] HTTP error 404 Not Found\n"
        "      "
            + lessonLink(1, 5) + ": Server returned 404 Not Found\n");
    // 5 is the length of "Log: ", so what remains is the path and the newline that the check of
    // the file cuts off.
    const std::string log = converted.out.substr(converted.out.find(logLine) + 5);
    EXPECT_TRUE(log.ends_with(".log\n")) << log;
    EXPECT_TRUE(std::filesystem::is_regular_file(log.substr(0, log.size() - 1)));
    EXPECT_TRUE(std::filesystem::is_regular_file(downloads.file("第四课.MP4")));
    EXPECT_TRUE(std::filesystem::is_regular_file(downloads.file("第六课.MP4")));
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(downloads.path()))
        files.insert(entry.path().filename().string());
    // The whole folder is compared: the failed lesson leaves no partial file, and the one extra
    // entry is the hidden record of completed lessons.
    EXPECT_EQ(files, (std::set<std::string> {".mirevan-completed", "第四课.MP4", "第六课.MP4"}));
}

TEST_F(CliTest, ASecondRunSkipsWhatIsCompleteAndOverwriteConvertsAgain)
{
    installTranscoder();
    const std::string list = runDirectory.file("two.txt");
    std::ofstream(list) << lessonLink(1, 4) << "----第四课\n" << lessonLink(1, 6) << "----第六课\n";
    const auto lessonRequests = [&] {
        // Counts only requests below /hls/, the lessons' own playlists and segments, so other
        // traffic with the shop cannot blur the comparison.
        return std::ranges::count_if(platform.shop.requests(),
            [](const demo::DemoRequest& request) { return request.target.starts_with("/hls/"); });
    };
    ASSERT_EQ(run({"convert", list, "-d", downloads.path()}).status, cli::exitSuccess);
    const auto requests = lessonRequests();

    const Outcome again = run({"convert", list, "-d", downloads.path()});
    EXPECT_EQ(again.status, cli::exitSuccess);
    EXPECT_EQ(again.out.substr(0, again.out.find("Log: ")),
        "[1/2] 第四课  already complete\n"
        "[2/2] 第六课  already complete\n"
        "Every lesson is converted.\n"
        "0 converted, 2 already complete, 0 with segments missing, 0 failed\n");
    // Not one request more: that a lesson is complete is decided from the output folder, without
    // asking the platform.
    EXPECT_EQ(lessonRequests(), requests);

    const Outcome overwritten = run({"convert", list, "-d", downloads.path(), "--overwrite"});
    EXPECT_EQ(overwritten.status, cli::exitSuccess);
    EXPECT_NE(overwritten.out.find("2 converted, 0 already complete"), std::string::npos) << overwritten.out;
    EXPECT_GT(lessonRequests(), requests);
}

TEST_F(CliTest, AGradesLessonsAreItsOwnWhateverTheirTitles)
{
    ASSERT_EQ(logIn().status, cli::exitSuccess);
    installTranscoder();
    // Grade 6, then grade 5 into the same folder: grade 5's first five lessons have the titles of
    // grade 6's (lesson 5 of each is broken on purpose). Neither is taken for the other.
    const auto mp4Files = [](const std::string& folder) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".MP4")
                names.insert(entry.path().filename().string());
        }
        return names;
    };
    // The failure status is expected, since the broken fifth lesson fails the batch; of five
    // lessons four files remain.
    EXPECT_EQ(run({"download", "--grade", "6", "--flat", "-d", downloads.path()}).status, cli::exitFailure);
    const std::set<std::string> sixth = mp4Files(downloads.path());
    ASSERT_EQ(sixth.size(), 4u);
    const Outcome fifth = run({"--json", "download", "--grade", "5", "--flat", "-d", downloads.path()});
    const std::vector<Json> finished = eventsOf(jsonLines(fifth.out), "lesson-finished");
    // Eight events for eight lessons: the broken one is finished once and not tried again.
    ASSERT_EQ(finished.size(), 8u);
    for (size_t i = 0; i < finished.size(); ++i) {
        SCOPED_TRACE(i + 1);
        if (i == 4)
            continue;
        EXPECT_EQ(finished[i].at("status"), "completed");
        // The first four titles are taken by grade 6's files. The fifth is broken in both grades
        // and skipped above; the sixth to eighth are new, so nothing is said of their names.
        EXPECT_EQ(finished[i].contains("nameTaken"), i < 4);
        if (i < 4) {
            EXPECT_EQ(finished[i].at("nameTaken"), "another-lesson");
            EXPECT_TRUE(finished[i].at("file").get<std::string>().ends_with(" (2).MP4")) << finished[i];
        }
    }
    EXPECT_EQ(eventsOf(jsonLines(fifth.out), "summary").front().at("renamed").size(), 4u);
    // 4 files of grade 6 stay beside 7 of grade 5: its 8 lessons without the broken one.
    EXPECT_EQ(mp4Files(downloads.path()).size(), 4u + 7u);

    // By default each grade has a folder of its own.
    EXPECT_EQ(run({"download", "--grade", "6", "-d", downloads.path()}).status, cli::exitFailure);
    // In a folder of its own the same grade gets the same names as before, with no number added.
    EXPECT_EQ(mp4Files(downloads.file("六年级")), sixth);
}

TEST_F(CliTest, NotifyTellsTheDesktopHowTheBatchEndedAndAllowSleepTakesNoLock)
{
    TestBus bus; // plays logind and the notification server
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.serve(true, true));
    installTranscoder();
    const std::string list = runDirectory.file("one.txt");
    std::ofstream(list) << lessonLink(1, 4) << "----第四课\n";
    EXPECT_EQ(run({"convert", list, "-d", downloads.path(), "--notify"}).status, cli::exitSuccess);
    // Exactly one notice for the whole batch: its title is the closing line and its text the line
    // of counts that the terminal shows.
    EXPECT_EQ(bus.notifications(),
        (std::vector<std::vector<std::string>> {{"Every lesson is converted.",
            "1 converted, 0 already complete, 0 with segments missing, 0 failed", "mirevan", ""}}));
    EXPECT_EQ(bus.inhibitionCount(), 1u);

    // Without --notify no notice; with --allow-sleep no lock.
    EXPECT_EQ(run({"convert", list, "-d", downloads.path(), "--allow-sleep"}).status, cli::exitSuccess);
    EXPECT_EQ(bus.notifications().size(), 1u);
    // The bus counts from its start, so an unchanged 1 means that this run asked for no lock.
    EXPECT_EQ(bus.inhibitionCount(), 1u);
}

TEST_F(CliTest, AKilledRunLetsTheSleepLockGo)
{
    TestBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.serveLogind());
    // A server that takes the connection and never answers: the batch waits on its playlist.
    const support::FileDescriptor silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening without ever accepting is enough: the kernel completes the connection from the
    // backlog, and the client then waits for an answer that does not come.
    ASSERT_EQ(::listen(silent.get(), 8), 0);
    // Port 0 let the kernel choose a free port; this reads back which one, for the link below.
    ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string list = runDirectory.file("silent.txt");
    std::ofstream(list) << "http://127.0.0.1:" << ntohs(address.sin_port) << "/index.m3u8----课\n";
    const pid_t child = startConvertingApart(list);
    ASSERT_GT(child, 0);
    // Waits until the lock is asked for, so the kill hits a run that has it. SIGKILL cannot be
    // caught, so no code of the run can give the lock back; the kernel does so by closing its
    // descriptors.
    const auto inhibitions = bus.waitForInhibitions(1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child is killed and reaped, so a failure here leaves no process
    // behind.
    ASSERT_GE(inhibitions.size(), 1u);
    EXPECT_TRUE(TestBus::waitForRelease(inhibitions[0]));
}

TEST_F(CliTest, AKilledRunLeavesWhatTheNextRunCompletes)
{
    // The real executable, beside its own transcoder in the run directory, killed outright as soon as
    // its first lesson's file is in place: before or after its completion was recorded.
    installTranscoder();
    const std::string list = runDirectory.file("two.txt");
    std::ofstream(list) << lessonLink(1, 4) << "----第四课\n" << lessonLink(1, 6) << "----第六课\n";
    const pid_t child = startConvertingApart(list);
    ASSERT_GT(child, 0);
    // Woken by the folder's changes and by the run's end, whichever comes first.
    const std::string first = downloads.file("第四课.MP4");
    const support::FileDescriptor changes(::inotify_init1(IN_CLOEXEC));
    // The watch is set before the loop looks for the file: one that came earlier is found by
    // exists, and one that comes between the look and the poll leaves an event waiting.
    // IN_MOVED_TO covers a file renamed into place.
    ASSERT_GE(::inotify_add_watch(changes.get(), downloads.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // A descriptor that becomes readable when the process ends, so one poll can wait for the
    // folder and the child together.
    const support::FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_GE(ended.get(), 0);
    while (!std::filesystem::exists(first)) {
        pollfd waits[2] = {{changes.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        ASSERT_GT(::poll(waits, 2, -1), 0);
        // The run has ended and nothing more will come; the assertion after the loop decides
        // whether the file is there.
        if (waits[1].revents != 0)
            break;
        char events[4096];
        // The events have to be read, or poll would return at once in every round. What they say
        // does not matter, as the loop looks for the file itself.
        [[maybe_unused]] const ssize_t read = ::read(changes.get(), events, sizeof events);
    }
    int status = 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(first)) << "the run ended before its first lesson was complete";

    const Outcome next = run({"convert", list, "-d", downloads.path()});
    EXPECT_EQ(next.status, cli::exitSuccess) << next.out;
    // Either line is right. Killed before its completion was recorded, the lesson is converted
    // again; killed after, it is skipped.
    EXPECT_TRUE(next.out.starts_with("[1/2] 第四课  00:00:03.00  completed\n")
        || next.out.starts_with("[1/2] 第四课  already complete\n"))
        << next.out;
    for (const char* name : {"第四课.MP4", "第六课.MP4"}) {
        std::string duration;
        convert::runCaptured(
            {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", downloads.file(name)},
            [&](std::string_view chunk) { duration += chunk; });
        // A file cut short by the kill would miss the 3 seconds. If ffprobe prints nothing, atof
        // gives 0 and the check fails as well.
        EXPECT_NEAR(std::atof(duration.c_str()), 3.0, 0.2) << name;
    }
}

TEST_F(CliTest, JsonEventsTellTheWholeBatch)
{
    installTranscoder();
    const Outcome converted = run({"convert", threeLessonList(), "-d", downloads.path(), "-f", "MKV", "--json"});
    EXPECT_EQ(converted.status, cli::exitFailure);
    const std::vector<Json> events = jsonLines(converted.out);
    std::vector<std::string> started;
    for (const Json& event : eventsOf(events, "lesson-started"))
        started.push_back(event.at("name"));
    EXPECT_EQ(started, (std::vector<std::string> {"第四课", "第五课", "第六课"}));
    std::vector<std::string> finished;
    for (const Json& event : eventsOf(events, "lesson-finished"))
        finished.push_back(event.at("status"));
    EXPECT_EQ(finished, (std::vector<std::string> {"completed", "invalid-data", "completed"}));
    // Each lesson's own bytes, not the batch's running total.
    std::vector<std::uint64_t> bytes;
    for (const Json& event : eventsOf(events, "lesson-finished"))
        bytes.push_back(event.at("bytes"));
    // The summary is the last event and holds the total. Were a lesson's figure a running total,
    // the third would equal it and not stay below.
    const std::uint64_t batchBytes = events.back().at("bytes");
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_GT(bytes[0], 0u);
    EXPECT_EQ(bytes[1], 0u); // its playlist refused: nothing of it was fetched
    EXPECT_GT(bytes[2], 0u);
    EXPECT_LT(bytes[2], batchBytes);
    EXPECT_LE(bytes[0] + bytes[2], batchBytes);
    EXPECT_EQ(eventsOf(events, "duration").front().at("duration"), "00:00:03.00");
    EXPECT_FALSE(eventsOf(events, "progress").empty());
    // Log path, bytes and seconds differ from run to run, so they are copied from the event
    // itself. The comparison still fixes the set of keys and each of the other values.
    EXPECT_EQ(events.back(),
        (Json {{"event", "summary"}, {"schema", 1}, {"completed", 2}, {"alreadyComplete", 0}, {"segmentsMissing", 0},
            {"failed", 1}, {"stopped", 0}, {"notStarted", 0}, {"interrupted", false}, {"unfinished", {"第五课"}},
            {"log", events.back().at("log")}, {"bytes", events.back().at("bytes")},
            {"seconds", events.back().at("seconds")}, {"renamed", Json::array()}}));
    // Each finished lesson names its file.
    for (const Json& event : eventsOf(events, "lesson-finished")) {
        // All three events are checked, so the lesson that failed names its file too.
        EXPECT_TRUE(event.at("file").get<std::string>().starts_with(downloads.path())) << event;
        EXPECT_FALSE(event.contains("nameTaken")) << event;
    }
    // What was fetched, growing as it goes.
    EXPECT_GT(events.back().at("bytes"), 100'000);
    std::uint64_t fetched = 0;
    // The figure may stand still between two events but never fall, and it ends at or below the
    // summary's.
    for (const Json& event : eventsOf(events, "progress")) {
        EXPECT_GE(event.at("bytes"), fetched);
        fetched = event.at("bytes");
    }
    EXPECT_LE(fetched, events.back().at("bytes"));
    EXPECT_GT(fetched, 0u);
    EXPECT_NE(eventsOf(events, "lesson-finished")[1].at("reason").dump().find("404 Not Found"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(downloads.file("第四课.MKV")));
}

TEST_F(CliTest, LimitRateReadsARateAsCurlDoes)
{
    installTranscoder();
    const std::string list = runDirectory.file("one.txt");
    std::ofstream(list) << lessonLink(1, 4) << "----第四课\n";
    // The suffixes count in 1024s, in either case: 1.5M is 1.5 x 1024 = 1536 KiB/s, and a bare
    // number is bytes, 1048576 / 1024 = 1024 KiB/s. 0 means no limit, so the log has no word of
    // one.
    for (const auto& [rate, logged] : std::vector<std::pair<std::string, std::string>> {{"500K", "500 KiB/s"},
             {"2m", "2048 KiB/s"}, {"1.5M", "1536 KiB/s"}, {"1048576", "1024 KiB/s"}, {"0", ""}}) {
        SCOPED_TRACE(rate);
        // --overwrite, because the first round completes the lesson and the later ones would
        // otherwise skip it.
        const Outcome converted = run({"convert", list, "-d", downloads.path(), "--overwrite", "--limit-rate", rate});
        EXPECT_EQ(converted.status, cli::exitSuccess) << converted.out;
        const std::string logLine = "Log: ";
        ASSERT_NE(converted.out.find(logLine), std::string::npos) << converted.out;
        std::string log = converted.out.substr(converted.out.find(logLine) + logLine.size());
        log = support::readWholeFile(log.substr(0, log.find('\n'))).value_or("");
        if (logged.empty())
            EXPECT_EQ(log.find("rate limit"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(", rate limit: " + logged + "\n"), std::string::npos) << log;
    }
}

TEST_F(CliTest, AMissingTranscoderIsOfferedOnlyWhereSomeoneCanAnswer)
{
    const struct
    {
        const char* what;
        bool terminal;
        std::string input;
        bool yes;
        bool installed;
    } cases[] = {
        {"no terminal", false, "y\n", false, false},
        {"no terminal, --yes", false, "", true, true},
        {"terminal, answered y", true, "y\n", false, true},
        {"terminal, answered with Enter", true, "\n", false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Two of the cases install the transcoder, so each round starts by removing it.
        std::filesystem::remove_all(convert::transcoderDirectory(places.data));
        std::vector<std::string> arguments {"convert", threeLessonList(), "-d", downloads.path()};
        if (test.yes)
            arguments.push_back("--yes");
        const Outcome result = run(arguments, test.input, test.terminal);
        EXPECT_EQ(std::filesystem::is_regular_file(convert::transcoderPath(places.data)), test.installed);
        // The question is written in all four cases, even where nobody can answer it.
        EXPECT_NE(result.err.find("The transcoder is not installed. Install it now?"), std::string::npos);
        if (test.installed) {
            EXPECT_NE(result.err.find("Installed."), std::string::npos);
        } else {
            // The status is checked only here. With the transcoder installed the batch runs, and
            // the broken fifth lesson makes that a failure too.
            EXPECT_EQ(result.status, cli::exitFailure);
            EXPECT_NE(result.err.find("No transcoder is installed"), std::string::npos);
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST_F(CliTest, UsageErrorsAndHelp)
{
    // Covers a missing or unknown subcommand, a missing or impossible value, and an unknown
    // option. Of the rates, a sign, a two-letter unit and the suffix T are refused.
    const std::vector<std::string> wrong[] = {
        {},
        {"frobnicate"},
        {"catalogue"},
        {"catalogue", "--grade", "7"},
        {"download", "--grade", "one"},
        {"convert"},
        {"convert", "list.txt", "-f", "avi"},
        {"convert", "list.txt", "--limit-rate", "fast"},
        {"convert", "list.txt", "--limit-rate", "-1M"},
        {"convert", "list.txt", "--limit-rate", "2MB"},
        {"download", "--grade", "1", "--limit-rate", "5T"},
        {"status", "--colour"},
    };
    for (const auto& arguments : wrong) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const Outcome result = run(arguments);
        EXPECT_EQ(result.status, cli::exitUsage);
        // Usage errors speak on standard error only, so a reader of the output is not handed help
        // text. Help that was asked for goes to standard output and succeeds.
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
    }
    const Outcome english = run({"download", "--help"});
    EXPECT_EQ(english.status, cli::exitSuccess);
    EXPECT_NE(english.out.find("Usage: mirevan-cli download"), std::string::npos);
    EXPECT_NE(english.out.find("Install a missing transcoder without asking"), std::string::npos);
    const Outcome chinese = run({"download", "--help"}, {}, false, cli::Language::chinese);
    EXPECT_NE(chinese.out.find("用法: mirevan-cli download"), std::string::npos);
    EXPECT_NE(chinese.out.find("转码器未安装时直接安装，不询问"), std::string::npos);
}

TEST(CliLanguageTest, TheLocaleDecides)
{
    // The first of LC_ALL, LC_MESSAGES and LANG that is not empty decides, and an empty one counts
    // as unset. So "C.UTF-8" in LC_ALL gives English although LANG is Chinese, and zh_TW selects
    // Chinese as zh_CN does.
    const struct
    {
        const char* all;
        const char* messages;
        const char* lang;
        cli::Language expected;
    } cases[] = {
        {"", "", "zh_CN.UTF-8", cli::Language::chinese},
        {"", "", "C", cli::Language::english},
        {"", "", "", cli::Language::english},
        {"zh_TW.UTF-8", "", "en_US.UTF-8", cli::Language::chinese},
        {"", "en_GB.UTF-8", "zh_CN.UTF-8", cli::Language::english},
        {"C.UTF-8", "", "zh_CN.UTF-8", cli::Language::english},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.all) + "|" + test.messages + "|" + test.lang);
        ::setenv("LC_ALL", test.all, 1);
        ::setenv("LC_MESSAGES", test.messages, 1);
        ::setenv("LANG", test.lang, 1);
        EXPECT_EQ(cli::localeLanguage(), test.expected);
    }
}

// The demo shop sends slowly enough for a Ctrl+C to come while a lesson converts.
class CliInterruptTest : public CliTest
{
protected:
    CliInterruptTest()
        : CliTest(slowShop())
    { }
    // Static because it is called for the base class's argument, before any part of the object
    // exists.
    static demo::DemoShopSettings slowShop()
    {
        demo::DemoShopSettings settings;
        settings.rateBytesPerSecond = 20000;
        return settings;
    }
};

TEST_F(CliInterruptTest, CtrlCTermOrHangUpEndsTheTranscoderAndSaysWhatIsLeft)
{
    installTranscoder();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        // Each signal gets a new source, set before the watch that is tied to it and before run
        // takes its token.
        stop = std::stop_source();
        // Has to be in place before the signal is raised: the default action of all three would
        // end the test process itself. It lasts for one round.
        const cli::InterruptWatch interrupts(stop);
        bool interrupted = false;
        Outcome result = run({"convert", threeLessonList(), "-d", downloads.path()}, {}, false, cli::Language::english,
            [&](const std::string&) {
                // The transcoder converting the lesson, not its version probe before the batch.
                const auto converting = std::ranges::any_of(childProcesses(), [&](const auto& child) {
                    const std::vector<std::string>& arguments = child.second;
                    // The version probe runs the same program but without "-i", so only a
                    // conversion matches. A child that has ended shows no arguments, hence the
                    // test for empty.
                    return !arguments.empty() && arguments.front() == convert::transcoderPath(places.data)
                        && std::ranges::find(arguments, "-i") != arguments.end();
                });
                // The poll comes again while the command winds down; the flag keeps it to one
                // signal a round.
                if (interrupted || !converting)
                    return;
                interrupted = true;
                ::kill(::getpid(), signal);
            });
        EXPECT_TRUE(interrupted);
        EXPECT_EQ(result.status, cli::exitInterrupted);
        // The lesson at work stopped (its duration may have come in before), the others never started.
        takeFetchedLine(result.out);
        ASSERT_TRUE(result.out.starts_with("[1/3] 第四课  ")) << result.out;
        // Skips the two spaces before "stopped" and so leaves out the start of the line, which may
        // or may not hold a duration.
        const std::string summary = result.out.substr(result.out.find("  stopped\n") + 2);
        EXPECT_EQ(summary.substr(0, summary.find("Log: ")),
            "stopped\n"
            "The batch has ended.\n"
            "0 converted, 0 already complete, 0 with segments missing, 0 failed, stopped 1, not started 2\n"
            "Interrupted. Not completed:\n"
            "  [1] 第四课  stopped\n"
            "      stopped by the user\n"
            "  [2] 第五课  not started\n"
            "  [3] 第六课  not started\n");
        // The transcoder was a child of this process, so it would show here if it were still
        // running or had not been waited for.
        EXPECT_TRUE(childProcesses().empty());
        // Neither a partial file nor a record of completed lessons is left, so the next signal
        // starts from the same empty folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads.path()), {}), 0);
    }
}

// The real executable with a system and a session bus that accept and never answer: Ctrl+C while
// the sleep lock is asked for ends the run at once, and --notify does not hold up its end.
TEST_F(CliInterruptTest, ABusThatNeverAnswersHoldsUpNeitherTheRunNorCtrlC)
{
    SilentBus bus;
    ASSERT_TRUE(bus.ready());
    const pid_t child = startConvertingApart(threeLessonList(), "--notify");
    ASSERT_GT(child, 0);
    // Lets the wait for the child's end have a time limit, which waitpid does not offer.
    const support::FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_GE(ended.get(), 0);
    // Makes sure that the run is inside its call to the bus when the signal comes.
    EXPECT_TRUE(bus.callerWaiting());
    ::kill(child, SIGINT);
    // A guard against the hang that is the failure: sd-bus's own limit for a bus that never
    // authenticates is 90 s.
    pollfd exit {ended.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&exit, 1, 30'000), 1) << "Ctrl+C was not obeyed";
    int status = 0;
    // No event means that the time ran out: the child is killed so that the waitpid below returns
    // and the test can report its failure.
    if (exit.revents == 0)
        ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // A normal exit with this code shows that the run handled the signal and ended by itself; a
    // process killed by a signal fails WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == cli::exitInterrupted) << status;
}

} // namespace
