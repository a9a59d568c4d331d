/*
 * Runs the command line: it declares the options and commands with CLI11, parses the arguments
 * into one options object, and hands that to the single command chosen. Two commands convert: one
 * reads its lessons from a list file, the other fetches them from the platform with the stored
 * login, and both end in the same conversion routine. Results go to the output stream and problems
 * to the error stream, so that output can be piped or read as JSON. A stop request is checked
 * after the long steps and gives an exit status of its own.
 */
#include "cli/Cli.h"

#include "account/SessionCheck.h"
#include "account/SessionCookie.h"
#include "account/ShopPlatform.h"
#include "account/StoredCookie.h"
#include "catalogue/GradeCatalogue.h"
#include "cli/BatchReporter.h"
#include "cli/JsonLine.h"
#include "cli/TerminalQr.h"
#include "cli/TerminalText.h"
#include "cli/VersionText.h"
#include "convert/BatchConversion.h"
#include "convert/LinkList.h"
#include "convert/TranscoderInstaller.h"
#include "desktop/DesktopNotification.h"
#include "support/AtomicFile.h"
#include "support/IniFile.h"
#include "support/TaskPool.h"
#include "support/TextRules.h"
#include "support/Waiter.h"
#include "web/FileDownload.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

namespace mirevan::cli {

namespace {

constexpr std::array formatNames = {"mp4", "flv", "mkv", "ts"}; // in the order of convert::OutputFormat

// CLI11 holds references to these members and writes to them while it parses, so the object must
// outlive the CLI::App. A value not given on the command line keeps the default here. `grade` has
// no usable default: the commands that read it make its option required.
struct Options
{
    bool json = false;
    bool yes = false;
    bool overwrite = false;
    int grade = 0;
    std::string outputFile;
    std::string list;
    std::string directory = ".";
    std::string format = "mp4";
    std::string quality; // empty: as config.ini says
    std::string limitRate; // empty: as config.ini says
    bool allowSleep = false;
    bool notify = false;
    bool flat = false; // a grade's lessons straight into the directory, not a folder of the grade's
};

// "500K", "2M", "1.5M", "800000": bytes per second as curl and wget read a rate (K, M, G: units
// of 1024, either case; 0: no limit); nullopt for anything else.
std::optional<std::uint64_t> rateOf(std::string_view text)
{
    // The largest rate, 2^40 bytes per second. Capping the double before the cast matters, because
    // converting a value too large for the integer type is undefined behaviour.
    constexpr double most = 1ULL << 40;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // What follows the number. When no number is found `end` is the start of the text, so the view
    // is still valid and the error is caught below.
    std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
    const std::string_view units = "KMG";
    // find gives 0, 1 or 2 for K, M or G, and adding 1 makes that the power of 1024. For another
    // letter find gives npos, which wraps to 0; an empty unit is 0 as well, and the check below
    // tells the two apart.
    const size_t power
        = unit.empty() ? 0 : units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit.front())))) + 1;
    // Written as !(number >= 0) so that NaN is refused along with negative numbers. "5X" fails
    // because its power is 0 with a unit present, and "5KB" because its unit has two characters.
    if (error != std::errc() || !(number >= 0) || unit.size() > 1 || (power == 0 && !unit.empty()))
        return std::nullopt;
    // ldexp multiplies by 2 to the given exponent: "1.5M" is 1.5 * 2^20 = 1,572,864, and "500K" is
    // 500 * 2^10 = 512,000.
    return static_cast<std::uint64_t>(std::min(most, std::ldexp(number, static_cast<int>(power) * 10)));
}

// A lesson to convert: its file name and its playlist.
struct Lesson
{
    std::string name;
    std::string link;
    std::string id {}; // the shop's, for a lesson of its catalogue
};

// Shows the login as it goes: the QR code and its link, then, for --json, every status.
class LoginPrinter final : public account::LoginObserver
{
public:
    LoginPrinter(const CliContext& context, bool json, Wording wording)
        : context_(context)
        , json_(json)
        , wording_(wording)
    { }

    // In JSON mode the code is given as its link alone, and drawing it is left to the program that
    // reads the event.
    void onQrCodeReady(const account::QrCode& code) override
    {
        if (json_) {
            writeJsonLine(context_.out, {{"event", "qr-code"}, {"link", code.text}});
            return;
        }
        context_.out << wording_("请用微信扫码", "Scan with WeChat") << '\n'
                     << terminalQr(code.text, context_.outputIsTerminal)
                     << wording_("或在手机上打开：", "Or open on the phone: ") << printable(code.text) << '\n'
                     << std::flush;
    }
    void onStatus(const std::string& status) override
    {
        if (json_)
            writeJsonLine(context_.out, {{"event", "login-status"}, {"status", status}});
    }
    // Keeps the user id for Commands::login, since qrLogin itself returns only how the login
    // ended.
    void onSessionChecked(const account::SessionState& state) override { userId_ = state.userId; }
    // Nothing is printed here, because Commands::login reports the end from qrLogin's return
    // value; doing it here too would tell it twice.
    void onLoginEnded(account::LoginEnd) override { }

    const std::string& userId() const { return userId_; }

private:
    const CliContext& context_;
    bool json_;
    Wording wording_;
    std::string userId_;
};

// The "result" field of the login-ended event, in words that do not change with the user's
// language. `cancelled` shares the last return with any value that has no case.
std::string_view loginResultCode(account::LoginEnd end)
{
    switch (end) {
    case account::LoginEnd::noQrCode:
        return "no-qr-code";
    case account::LoginEnd::expired:
        return "expired";
    case account::LoginEnd::notRegistered:
        return "not-registered";
    case account::LoginEnd::confirmed:
        return "confirmed";
    case account::LoginEnd::notStored:
        return "not-stored";
    case account::LoginEnd::cancelled:
        break;
    }
    return "cancelled";
}

// One object serves one command. Each public method runs a command from start to end and returns
// the process's exit status. The context and options are held by reference, so both must outlive
// the object, as they do in runCli.
class Commands
{
public:
    Commands(const CliContext& context, const Options& options)
        : context_(context)
        , options_(options)
        , wording_(context.language)
    { }

    int login();
    int status();
    int catalogue();
    int convert();
    int download();

private:
    std::optional<std::vector<catalogue::CatalogueLesson>> fetchCatalogue();
    std::string catalogueFailure(const catalogue::CatalogueResult& result) const;
    // Why a link list cannot be imported, in the user's language.
    std::string linkListProblem(convert::LinkListError error) const;
    account::SessionState storedSession(account::SessionCookie& cookie);
    bool ensureTranscoder();
    int convertLessons(const std::vector<Lesson>& lessons, const std::string& directory);
    void emit(const Json& event) const { writeJsonLine(context_.out, event); }
    bool stopped() const { return context_.stop.stop_requested(); }
    // Prints the word and returns the status together, so that a command can end with `return
    // interrupted();`.
    int interrupted() const
    {
        context_.err << say("已中断", "Interrupted") << '\n';
        return exitInterrupted;
    }
    std::string_view say(std::string_view chinese, std::string_view english) const
    {
        return wording_(chinese, english);
    }

    const CliContext& context_;
    const Options& options_;
    Wording wording_;
};

// Runs the QR login and reports its end twice over: as an event for JSON, then through the switch,
// which also picks the exit status. The error texts go to the error stream in JSON mode as well,
// which leaves standard output to the events.
int Commands::login()
{
    account::SessionCookie cookie;
    LoginPrinter printer(context_, options_.json, wording_);
    const account::LoginEnd end
        = account::qrLogin(context_.shop, context_.places.config, cookie, printer, context_.stop, context_.loginTiming);
    const std::string message = account::loginEndMessage(end);
    if (options_.json) {
        Json event = {{"event", "login-ended"}, {"result", loginResultCode(end)}};
        if (!message.empty())
            event["message"] = message;
        // Only these two ends carry a user id; for the others the field is left out rather than
        // sent empty.
        if (end == account::LoginEnd::confirmed || end == account::LoginEnd::notStored)
            event["userId"] = printer.userId();
        emit(event);
    }
    switch (end) {
    case account::LoginEnd::confirmed:
        if (!options_.json)
            context_.out << say("登录成功，用户 ", "Logged in as user ") << printable(printer.userId()) << '\n';
        // Success also needs a user id, which arrives through onSessionChecked.
        return printer.userId().empty() ? exitFailure : exitSuccess;
    case account::LoginEnd::notStored:
        // The two paths printed are the key file and config.ini, the places to look when a login
        // was made but could not be kept.
        context_.err << message << '\n'
                     << say("请检查密钥文件 ", "Check the key file ") << printable(account::cookieKeyPath())
                     << say(" 和 ", " and ") << printable(support::configIniPath(context_.places.config)) << '\n';
        return exitFailure;
    case account::LoginEnd::notRegistered:
        context_.err << message << '\n' << account::registrationUrl(context_.shop) << '\n';
        return exitFailure;
    case account::LoginEnd::expired:
        context_.err << message << '\n';
        return exitFailure;
    case account::LoginEnd::noQrCode:
        context_.err << say(
            "没有拿到登录二维码，请检查网络后重试", "The platform gave no QR code; check the network and try again")
                     << '\n';
        return exitFailure;
    case account::LoginEnd::cancelled:
        context_.err << say("登录已取消", "Login cancelled") << '\n';
        return exitInterrupted;
    }
    return exitFailure;
}

// Reads the stored session into `cookie` and asks the platform whose it is.
account::SessionState Commands::storedSession(account::SessionCookie& cookie)
{
    cookie.set(account::readStoredCookie(context_.places.config));
    // Without a stored cookie there is nothing to ask, and no request is made.
    const account::SessionState state
        = cookie.get().empty() ? account::SessionState {} : account::checkSession(context_.shop, cookie);
    if (options_.json)
        emit({{"event", "session"}, {"loggedIn", state.loggedIn()}, {"userId", state.userId}});
    // The two messages exclude each other: an expired login is told first, and a failed request
    // only when the login is not known to have expired. After a stop neither is printed, and the
    // caller reports the interruption instead.
    if (!cookie.get().empty() && state.loggedOut && !stopped())
        context_.err << say("登录已失效，请重新登录：mirevan-cli login", "The login has expired: run mirevan-cli login")
                     << '\n';
    else if (!state.loggedIn() && !state.result.ok() && !stopped())
        context_.err << say("无法连接到平台：", "Cannot reach the platform: ") << printable(state.result.message)
                     << '\n';
    return state;
}

// The exit status carries the answer, so a script need not read the text. In JSON mode the session
// event from storedSession is the whole output.
int Commands::status()
{
    account::SessionCookie cookie;
    const account::SessionState state = storedSession(cookie);
    if (!options_.json) {
        if (state.loggedIn())
            context_.out << say("已登录，用户 ", "Logged in as user ") << printable(state.userId) << '\n';
        else
            context_.out << say("未登录", "Nobody is logged in") << '\n';
    }
    return state.loggedIn() ? exitSuccess : exitFailure;
}

// The lessons of the grade's package; nullopt when nobody is logged in or the platform failed.
std::optional<std::vector<catalogue::CatalogueLesson>> Commands::fetchCatalogue()
{
    account::SessionCookie cookie;
    const account::SessionState session = storedSession(cookie);
    if (!session.loggedIn()) {
        // An expired login or an unreachable platform has been said already.
        if (!session.loggedOut && session.result.ok())
            context_.err << say("未登录：请先运行 mirevan-cli login", "Not logged in: run mirevan-cli login first")
                         << '\n';
        return std::nullopt;
    }
    // Joins the pages into one list in the order they arrive; that order later gives the lessons
    // their serial numbers.
    struct Collector final : catalogue::CatalogueObserver
    {
        std::vector<catalogue::CatalogueLesson> lessons;
        void onPage(const std::vector<catalogue::CatalogueLesson>& page) override
        {
            lessons.insert(lessons.end(), page.begin(), page.end());
        }
    } collector;
    // Grades count from 1 and the array from 0, so grade 3 reads index 2. The range check on
    // --grade in runCli is what keeps the index inside the array.
    const std::string goodsId(context_.shop.gradeGoodsIds[static_cast<size_t>(options_.grade - 1)]);
    const catalogue::CatalogueResult result
        = catalogue::fetchGradeCatalogue(context_.shop, cookie, goodsId, collector, context_.stop);
    // Tested before complete(), since a stopped fetch is not complete either and would otherwise
    // be reported as a failure.
    if (stopped())
        return std::nullopt;
    if (!result.complete()) {
        context_.err << say("获取课程失败：", "Could not list the grade: ") << printable(catalogueFailure(result))
                     << '\n';
        return std::nullopt;
    }
    // The count goes to the error stream, so that standard output holds nothing but the list when
    // it is piped.
    context_.err << say("共获取", "Listed ") << collector.lessons.size() << say("节课程", " lessons") << '\n';
    // The explicit move is needed: a member of a local object is not moved from automatically on
    // return, and the whole list would be copied.
    return std::move(collector.lessons);
}

// `unreadable` does not normally reach this function, as Commands::convert answers it first with
// the path. It shares the last message with `noLesson`, which also serves a value without a case.
std::string Commands::linkListProblem(convert::LinkListError error) const
{
    if (wording_.language() == Language::chinese)
        return "导入失败！" + convert::linkListErrorMessage(error);
    switch (error) {
    case convert::LinkListError::tooLarge:
        return "Cannot import: the file is larger than 64 MiB, no lesson list";
    case convert::LinkListError::zeroCharacter:
        return "Cannot import: the file holds NUL characters, no text";
    case convert::LinkListError::notRegularFile:
        return "Cannot import: not a regular file";
    case convert::LinkListError::unreadable:
    case convert::LinkListError::noLesson:
        break;
    }
    return "Cannot import: no line of the form <M3U8 link>----<file name>";
}

// Why a catalogue is not complete, in the user's language.
std::string Commands::catalogueFailure(const catalogue::CatalogueResult& result) const
{
    if (wording_.language() == Language::chinese)
        return catalogue::catalogueEndMessage(result);
    using catalogue::CatalogueEnd;
    // `complete` and `stopped` give an empty text; fetchCatalogue returns before calling this for
    // both.
    switch (result.end) {
    case CatalogueEnd::complete:
    case CatalogueEnd::stopped:
        break;
    case CatalogueEnd::transferFailed:
        return "cannot reach the platform: " + result.transfer.message;
    case CatalogueEnd::loggedOut:
        return "the login has expired: run mirevan-cli login";
    // The parts are added as far as they are known. With HTTP 500, code 2001 and the message
    // "busy" the text reads "the platform answered with an error, HTTP 500, code 2001: busy".
    case CatalogueEnd::platformError: {
        std::string text = "the platform answered with an error";
        if (result.httpStatus != 0)
            text += ", HTTP " + std::to_string(result.httpStatus);
        if (!result.platformCode.empty())
            text += ", code " + result.platformCode;
        return result.message.empty() ? text : text + ": " + result.message;
    }
    case CatalogueEnd::unreadableAnswer:
        return "the platform's answer could not be read";
    case CatalogueEnd::repeatedCursor:
        return "the platform sent a page it had sent before; stopped there";
    case CatalogueEnd::emptyPageWithCursor:
        return "the platform sent an empty page that did not end the list; stopped there";
    case CatalogueEnd::tooManyPages:
        return "more than " + std::to_string(catalogue::maximumCataloguePages) + " pages; stopped there";
    }
    return {};
}

// A link with its control characters percent-encoded: it keeps to its line, and it is the same
// address for any program that reads it.
std::string lineSafeLink(std::string_view link)
{
    std::string safe;
    for (size_t at = 0; at < link.size(); ++at) {
        const auto byte = static_cast<unsigned char>(link[at]);
        // A C1 control is two bytes long in UTF-8, so it has to be recognised at its first byte
        // and both bytes encoded together: C2 85 becomes "%C2%85". A newline, one byte, becomes
        // "%0A".
        const bool c1 = support::startsC1Control(link, at);
        if (byte < 0x20 || byte == 0x7F || c1) {
            for (size_t i = 0; i < (c1 ? 2u : 1u); ++i) {
                // Room for the percent sign, two hex digits and the terminating zero. The cast to
                // unsigned char below keeps a byte above 7F from becoming a negative int, which
                // would print more than two digits.
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(link[at + i]));
                safe += escaped;
            }
            // Skips the second byte of a C1 control, which is encoded already; the loop's own
            // increment skips the first.
            at += c1 ? 1 : 0;
        } else {
            safe += link[at];
        }
    }
    return safe;
}

// One link-list line per lesson, as the window and `convert` read it back: the name cleaned as
// the lesson's file name will be (its serial number where nothing of it is left).
std::string linkLine(const catalogue::CatalogueLesson& lesson, int serial)
{
    return lineSafeLink(lesson.link) + "----" + support::lessonFileName(lesson.title, serial) + '\n';
}

// Lists the grade as link-list lines, as JSON events, or both. The lines are gathered in memory
// and written after the loop, so a failed fetch leaves an existing output file untouched.
int Commands::catalogue()
{
    const auto lessons = fetchCatalogue();
    // Comes before the test for nullopt, which a stop gives too; the other way round an
    // interruption would end with the status of a failure.
    if (stopped())
        return interrupted();
    if (!lessons)
        return exitFailure;
    std::string lines;
    for (size_t i = 0; i < lessons->size(); ++i) {
        const catalogue::CatalogueLesson& lesson = (*lessons)[i];
        lines += linkLine(lesson, static_cast<int>(i) + 1);
        if (options_.json) {
            // The event has the title and link as the platform gave them, while the line built
            // above has the cleaned name and the encoded link.
            emit({{"event", "lesson"}, {"serial", i + 1}, {"name", lesson.title}, {"link", lesson.link},
                {"startAt", lesson.startAt}});
        }
    }
    // The lines go to standard output for "-", or when no file is named and JSON is off. With
    // --json and no file only the events are written. With --json and a file name, the events go
    // to standard output and the lines to the file.
    if (options_.outputFile == "-" || (options_.outputFile.empty() && !options_.json)) {
        context_.out << lines << std::flush;
    } else if (!options_.outputFile.empty() && !support::writeOutputFile(options_.outputFile, lines, 0644)) {
        context_.err << say("无法写入 ", "Cannot write ") << printable(options_.outputFile) << '\n';
        return exitFailure;
    }
    return exitSuccess;
}

// Converts the lessons of a list file. The list is read whole first, so a list that cannot be used
// ends the command before the transcoder is looked for or a directory is made.
int Commands::convert()
{
    const convert::LinkListResult list = convert::readLinkList(options_.list);
    if (list.error) {
        if (*list.error == convert::LinkListError::unreadable)
            context_.err << say("无法读取 ", "Cannot read ") << printable(options_.list) << '\n';
        else
            context_.err << linkListProblem(*list.error) << '\n';
        return exitFailure;
    }
    std::vector<Lesson> lessons;
    // A list row has no platform id, so the lesson's id stays empty here; only `download` can fill
    // it.
    for (const convert::LinkListRow& row : list.rows)
        lessons.push_back({row.name, row.link});
    return convertLessons(lessons, options_.directory);
}

// Fetches the list and converts it in one run. The lessons go on in memory, with the ids that a
// list file does not hold.
int Commands::download()
{
    const auto catalogue = fetchCatalogue();
    if (stopped())
        return interrupted();
    if (!catalogue)
        return exitFailure;
    std::vector<Lesson> lessons;
    for (const catalogue::CatalogueLesson& lesson : *catalogue)
        lessons.push_back({lesson.title, lesson.link, lesson.id});
    // Each grade in a folder of its own, where lessons of other grades with the same titles
    // ("第1课") do not meet.
    const bool gradeFolder = !options_.flat && convert::configuredGradeFolders(context_.places.config);
    return convertLessons(lessons,
        gradeFolder ? options_.directory + "/" + std::string(convert::gradeFolderName(options_.grade))
                    : options_.directory);
}

// The window's transcoder check, its boxes as lines; a question only where someone can answer.
bool Commands::ensureTranscoder()
{
    std::ostream& err = context_.err;
    // The lambdas refer to local variables and to this object. That holds because `prompts` is
    // used only for the call below, while this function is still running.
    const convert::InstallPrompts prompts {
        .confirmInstall =
            [&] {
                err << say(
                    "亲，检测到未安装转码运行库，是否自动安装？", "The transcoder is not installed. Install it now?");
                // The question has been printed by now, so --yes is shown as its answer and the
                // output reads as a dialogue.
                if (options_.yes) {
                    err << " --yes\n";
                    return true;
                }
                // Checked before any read, so a script's piped input is neither consumed nor taken
                // for an answer.
                if (!context_.inputIsTerminal) {
                    err << '\n'
                        << say("标准输入不是终端，无法询问：加上 --yes 即可安装。",
                               "Standard input is not a terminal to ask on: add --yes to install it.")
                        << '\n';
                    return false;
                }
                err << " [y/N] " << std::flush;
                std::string answer;
                // The read fails at the end of the input or when it is interrupted. The wait is at
                // most 20 * 10 ms = 200 ms and ends as soon as the stop is seen, so that
                // convertLessons can tell an interruption from a refusal.
                if (!std::getline(context_.in, answer)) {
                    err << '\n';
                    // Ctrl+C ends the read at once; its stop request follows from the watch's thread.
                    for (int i = 0; i < 20 && !stopped(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return false;
                }
                // Any other answer means no, an empty line included, as the capital N of the
                // prompt says.
                return answer == "y" || answer == "Y" || answer == "yes" || answer == "是";
            },
        .downloadStarting =
            [&] {
                err << say("需要等待提示安装成功！", "Downloading the transcoder: wait until it says it is installed.")
                    << '\n';
            },
        .download =
            [&](const std::string& url, const std::string& path, std::uint64_t maxBytes) {
                // Shows the progress and passes on a stop: its return value is false once one was
                // requested. The percentage needs a known total, which also rules out a division
                // by zero; 3 MiB of 12 show as 25%.
                const auto progress = [&](std::uint64_t received, std::uint64_t total) {
                    if (context_.inputIsTerminal && total > 0)
                        err << "\r\x1b[K" << received * 100 / total << "%" << std::flush;
                    return !stopped();
                };
                const bool done = web::downloadFile(url, path, progress, maxBytes).ok();
                // Clears the percentage, so the message that follows starts on an empty line.
                if (context_.inputIsTerminal)
                    err << "\r\x1b[K" << std::flush;
                return done;
            },
        .installed = [&] { err << say("安装成功！", "Installed.") << '\n'; },
    };
    if (convert::ensureTranscoder(context_.shop, context_.places.data, prompts))
        return true;
    // After a stop the caller prints its own word, and a message about the transcoder would
    // mislead.
    if (!stopped())
        err << say("没有可用的转码器，无法转换。", "No transcoder is installed: nothing can be converted.") << '\n';
    return false;
}

// The common end of `convert` and `download`. It checks the transcoder and the directory, builds
// the jobs, runs the batch and returns the exit status. Everything that would fail for each lesson
// alike is checked before the batch starts.
int Commands::convertLessons(const std::vector<Lesson>& lessons, const std::string& directory)
{
    // The position in `formatNames` is the format's index, so "mkv" gives 2. The result is
    // dereferenced below without a test, which relies on runCli accepting only names from that
    // list.
    const auto format = convert::outputFormatAt(
        static_cast<int>(std::ranges::find(formatNames, options_.format) - formatNames.begin()));
    // Comes before the directory is made, so a refused installation leaves no empty folder behind.
    if (!ensureTranscoder())
        return stopped() ? interrupted() : exitFailure;
    std::error_code error;
    // The error_code overload reports a failure without throwing. Its value is not read, because
    // the question that counts is whether a directory is there afterwards, whoever made it.
    std::filesystem::create_directories(directory, error);
    if (!std::filesystem::is_directory(directory)) {
        context_.err << say("无法创建保存目录 ", "Cannot create the output directory ") << printable(directory) << '\n';
        return exitFailure;
    }
    // Once for the batch, rather than every lesson failing for the same reason.
    if (const auto problem = convert::outputDirectoryProblem(directory)) {
        context_.err << say("无法写入保存目录 ", "Cannot write to the output directory ") << printable(directory)
                     << ": " << *problem << '\n';
        return exitFailure;
    }

    std::vector<convert::ConversionJob> jobs;
    std::vector<std::string> names;
    for (const Lesson& lesson : lessons) {
        // Counts from 1 in list order, the same number that the reporter shows for the lesson.
        const int serial = static_cast<int>(jobs.size()) + 1;
        jobs.push_back({lesson.link, convert::outputPath(directory, lesson.name, serial, *format),
            options_.overwrite ? convert::JobMode::overwrite : convert::JobMode::resume, lesson.id});
        // Added in step with the jobs: the reporter finds a name by its job's index, so the two
        // vectors must keep the same length and order.
        names.push_back(lesson.name);
    }
    // JSON wins wherever the output goes; a line is redrawn only on a terminal, since control
    // sequences would clutter a pipe or a file.
    const OutputMode mode
        = options_.json ? OutputMode::json : (context_.outputIsTerminal ? OutputMode::live : OutputMode::lines);
    BatchReporter reporter(std::move(names), context_.out, mode, wording_, context_.terminalColumns);
    support::TaskPool pool;
    support::BlockingWaiter waiter;
    // The configuration is read first, and each option below replaces its setting only if it was
    // given. --allow-sleep works one way: it can turn keepAwake off, and without it the configured
    // value stands.
    convert::BatchSettings settings = convert::configuredBatchSettings(context_.places);
    if (!options_.quality.empty())
        settings.quality = options_.quality == "lowest" ? hls::Quality::lowest : hls::Quality::best;
    if (options_.allowSleep)
        settings.keepAwake = false;
    // The text passed the same function when the arguments were parsed, so the fallback to 0 is
    // not expected to be used.
    if (!options_.limitRate.empty())
        settings.rateLimit = rateOf(options_.limitRate).value_or(0);
    // The reporter, pool and waiter are used during the run, so they are declared before it and
    // outlive it. `jobs` and `settings` are moved from here on and must not be read again.
    const convert::BatchResult result = convert::BatchConversion(
        convert::transcoderPath(context_.places.data), std::move(jobs), reporter, std::move(settings))
                                            .run(pool, waiter, context_.stop);
    // Written after a stop too, so the user sees what was finished and what was not. Only then is
    // the status replaced by the one for an interruption.
    const int status = reporter.summarize(result);
    // One who stopped the run is at the terminal.
    if (options_.notify && !stopped()) {
        // summarize fills the headline, so it has to come first. A notification that cannot be
        // shown is reported but does not change the exit status.
        const auto [ended, counts] = reporter.headline();
        if (const auto shown = desktop::notify({ended, counts, "mirevan"}); !shown.problem.empty())
            context_.err << say("无法发送桌面通知：", "No desktop notification: ") << printable(shown.problem) << '\n';
    }
    return stopped() ? exitInterrupted : status;
}

// Help in the user's language: the labels of the help text too.
void setHelpLabels(CLI::App& app, Wording wording)
{
    if (wording.language() != Language::chinese)
        return;
    const auto formatter = app.get_formatter();
    for (const auto& [label, chinese] : std::initializer_list<std::pair<const char*, const char*>> {{"Usage", "用法"},
             {"OPTIONS", "选项"}, {"SUBCOMMAND", "命令"}, {"SUBCOMMANDS", "命令"}, {"Subcommands", "命令"},
             {"Positionals", "参数"}, {"REQUIRED", "（必需）"}})
        formatter->label(label, chinese);
    app.option_defaults()->group("选项");
}

} // namespace

// Builds the parser, parses, and runs one command; the return value is the process's exit status.
// `options` is declared before `app`, which refers to it, and both live until the command has
// ended.
int runCli(const std::vector<std::string>& arguments, const CliContext& context)
{
    const Wording say(context.language);
    Options options;
    CLI::App app(std::string(say("Mirevan 命令行：微信扫码登录课程店铺，获取年级课程，把 M3U8 课程转换为视频文件。",
                     "Mirevan from a terminal: log in to the course shop with WeChat, list a grade's lessons, "
                     "convert M3U8 lessons into video files.")),
        "mirevan-cli");
    setHelpLabels(app, say);
    // Setting the help flag again after the labels also moves it to the translated option group.
    app.set_help_flag("-h,--help", std::string(say("显示帮助并退出", "Print this help and exit")));
    app.set_version_flag("-V,--version", versionText,
        std::string(say("显示版本与所用的库并退出", "Print the version and the libraries in use and exit")));
    // Exactly one command must be given, so after a successful parse one of the tests at the end
    // of this function holds.
    app.require_subcommand(1, 1);
    // Lets a command pass an option it does not know to the main app. It is set before the
    // commands are added because they inherit it at creation.
    app.fallthrough();
    const std::string jsonHelp(
        say("每个事件在标准输出上写一行 JSON", "Write one JSON object per event on standard output"));
    app.add_flag("--json", options.json, jsonHelp);

    // Shared by `catalogue` and `download`. The range check belongs to the array index in
    // fetchCatalogue: a value outside 1 to 6 ends as a usage error and does not get that far.
    const auto gradeOption = [&](CLI::App* command) {
        command->add_option("--grade", options.grade, std::string(say("年级，1 到 6", "School grade, 1 to 6")))
            ->required()
            ->check(CLI::Range(1, 6))
            ->type_name("N");
    };
    // The options that `convert` and `download` have in common. The two commands bind the same
    // members of `options`, which is harmless as only one command can be given.
    const auto conversionOptions = [&](CLI::App* command) {
        command
            ->add_option("-d,--directory", options.directory,
                std::string(say("保存目录，默认为当前目录", "Output directory, the current one by default")))
            ->type_name("DIR");
        // The transform does more than check: it replaces the value by the list's own spelling, so
        // "MKV" is stored as "mkv". convertLessons compares exactly and depends on that.
        command
            ->add_option("-f,--format", options.format,
                std::string(say(
                    "输出格式：mp4、flv、mkv 或 ts，默认 mp4", "Output format: mp4, flv, mkv or ts; mp4 by default")))
            ->transform(CLI::IsMember(formatNames, CLI::ignore_case))
            ->type_name("FORMAT");
        command->add_flag("-y,--yes", options.yes,
            std::string(say("转码器未安装时直接安装，不询问", "Install a missing transcoder without asking")));
        command->add_flag("--overwrite", options.overwrite,
            std::string(say("重新转换之前已完成的课程并替换其文件",
                "Convert again the lessons an earlier run completed, replacing their files")));
        // Here too the value is stored in the list's spelling, which the exact comparison with
        // "lowest" in convertLessons needs.
        command
            ->add_option("--quality", options.quality,
                std::string(say("多清晰度课程取哪一种：best（最高，默认）或 lowest（最低，文件更小）",
                    "Which variant of a lesson that comes in several: best (the default) or lowest (smaller files)")))
            ->transform(CLI::IsMember({"best", "lowest"}, CLI::ignore_case))
            ->type_name("QUALITY");
        // An empty string from the validator means that the value is accepted, any other text is
        // the error shown. A bad rate is thus a usage error before any work begins.
        command
            ->add_option("--limit-rate", options.limitRate,
                std::string(say("整批下载限速，每秒字节数，可带 K、M、G，例如 500K、2M；0 为不限",
                    "Fetch at most this many bytes per second, all lessons together: 500K, 2M; 0 for no limit")))
            ->check(CLI::Validator(
                [&say](const std::string& text) {
                    return rateOf(text) ? std::string() : std::string(say("不是速率：", "not a rate: ")) + text;
                },
                "RATE"))
            ->type_name("RATE");
        command->add_flag("--notify", options.notify,
            std::string(say("结束时发送桌面通知", "Send a desktop notification when the batch ends")));
        command->add_flag("--allow-sleep", options.allowSleep,
            std::string(say("转码期间允许系统休眠（默认阻止）",
                "Let the system sleep while the lessons convert (it is kept awake by default)")));
    };
    CLI::App* login = app.add_subcommand("login",
        std::string(say("用微信扫描终端里的二维码登录，并保存登录状态",
            "Log in by scanning the QR code shown in the terminal with WeChat; the session is stored")));
    CLI::App* status = app.add_subcommand("status",
        std::string(say("检查保存的登录：已登录时退出状态为 0，否则为 1",
            "Check the stored login: exit status 0 when someone is logged in, 1 otherwise")));
    CLI::App* catalogue = app.add_subcommand("catalogue",
        std::string(say("列出一个年级的课程，每行一个 <链接>----<名称>",
            "List a grade's lessons, one <link>----<name> line each")));
    gradeOption(catalogue);
    catalogue
        ->add_option("-o,--output", options.outputFile,
            std::string(say("写入这个文件，而不是标准输出", "Write to this file instead of standard output")))
        ->type_name("FILE");
    CLI::App* convert = app.add_subcommand("convert",
        std::string(say("把链接列表文件里的课程逐个转换为视频文件",
            "Convert the lessons of a link-list file into video files, one after another")));
    convert
        ->add_option("LIST", options.list,
            std::string(
                say("每行一个 <M3U8 链接>----<文件名> 的文本文件", "Text file of <M3U8 link>----<file name> lines")))
        ->required();
    conversionOptions(convert);
    CLI::App* download = app.add_subcommand("download",
        std::string(say("获取一个年级的课程并逐个转换为视频文件",
            "Fetch a grade's lessons and convert them into video files, one after another")));
    gradeOption(download);
    conversionOptions(download);
    download->add_flag("--flat", options.flat,
        std::string(say("课程直接保存在保存目录里，不按年级分文件夹（默认保存到“三年级”等文件夹）",
            "Save the lessons in the output directory itself, not in a folder of the grade's (三年级/, …)")));
    // Each command's help lists --json too, which it takes before or after its name.
    for (CLI::App* command : app.get_subcommands({})) {
        // Lists the command's help flag under the same heading as the main app's.
        command->get_help_ptr()->group(app.get_help_ptr()->get_group());
        // Bound to the same member as the main app's flag, so --json has one effect wherever it
        // stands.
        command->add_flag("--json", options.json, jsonHelp);
    }

    // Without arguments the help goes to the error stream with the usage status, unlike a
    // requested --help, which is a success on standard output.
    if (arguments.empty()) {
        context.err << app.help();
        return exitUsage;
    }
    // The order of the handlers matters: the requests for help and version are derived from
    // ParseError, so a handler for that class placed first would report them as usage errors.
    try {
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend()); // CLI11 takes them last first
        app.parse(reversed);
    } catch (const CLI::CallForHelp& help) {
        // CLI11 prints the help of the command it was asked for and gives the exit status.
        return app.exit(help, context.out, context.err);
    } catch (const CLI::CallForVersion& version) {
        context.out << version.what();
        return exitSuccess;
    } catch (const CLI::ParseError& error) {
        context.err << "mirevan-cli: " << error.what() << '\n'
                    << say("用法见 mirevan-cli --help", "See mirevan-cli --help for usage") << '\n';
        return exitUsage;
    }

    Commands commands(context, options);
    if (login->parsed())
        return commands.login();
    if (status->parsed())
        return commands.status();
    if (catalogue->parsed())
        return commands.catalogue();
    if (convert->parsed())
        return commands.convert();
    return download->parsed() ? commands.download() : exitUsage;
}

} // namespace mirevan::cli
