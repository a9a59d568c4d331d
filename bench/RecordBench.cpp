// The record of completed lessons against the built mirevan-cli, black box: `convert` of a list
// whose lessons are all complete already, in a folder of 3,000 complete lessons (target: well
// under a second), and of one lesson beside a hostile record of 300,000 short keys (3 MB), each
// against the same command for one complete lesson in an otherwise empty folder.
//
// Usage: RecordBench <mirevan-cli>

#include "BenchSupport.h"
#include "convert/CommandRunner.h"
#include "convert/CompletionRecord.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace convert = mirevan::convert;

// `lessons` complete lessons in `folder` ("<n>.MP4", one byte each), all in its record, and the
// list that names them with links nobody answers.
void makeCompleteFolder(const fs::path& folder, int lessons, const fs::path& list)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream links(list, std::ios::trunc);
    std::string record = "{";
    for (int i = 1; i <= lessons; ++i) {
        const std::string name = std::to_string(i);
        const fs::path file = folder / (name + ".MP4");
        std::ofstream(file) << 'x';
        struct stat info = {};
        ::stat(file.c_str(), &info);
        record += std::string(i == 1 ? "\n\t" : ",\n\t") + "\"" + name + ".MP4\": {\"size\": 1, \"modified\": "
            + std::to_string(info.st_mtim.tv_sec) + ", \"modifiedNanoseconds\": " + std::to_string(info.st_mtim.tv_nsec)
            + ", \"inode\": " + std::to_string(info.st_ino) + ", \"changed\": " + std::to_string(info.st_ctim.tv_sec)
            + ", \"changedNanoseconds\": " + std::to_string(info.st_ctim.tv_nsec) + "}";
        links << "http://127.0.0.1:1/" << name << ".m3u8----" << name << "\n";
    }
    std::ofstream(folder / std::string(convert::completionRecordName)) << record << "\n}\n";
}

// The seconds `mirevan-cli convert <list> -d <folder>` takes, the best of three; negative when a
// lesson was not skipped.
double convertSeconds(const fs::path& cli, const fs::path& list, const fs::path& folder)
{
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::string output;
        std::optional<int> status;
        best = std::min(best, wallSeconds([&] {
            status = convert::runCaptured({cli.string(), "convert", list.string(), "-d", folder.string()},
                [&](std::string_view chunk) { output += chunk; });
        }));
        if (status != 0) {
            std::fprintf(stderr, "mirevan-cli ended with %d:\n%s\n", status.value_or(-1), output.c_str());
            return -1;
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <mirevan-cli>\n", argv[0]);
        return 2;
    }
    // A portable copy, with its transcoder in place, so that nothing is installed.
    const fs::path work = fs::temp_directory_path() / "mirevan-record-bench";
    fs::remove_all(work);
    fs::create_directories(work / "mzbh");
    fs::copy_file(argv[1], work / "mirevan-cli");
    fs::copy_file(MIREVAN_TRANSCODER_SOURCE, work / "mzbh" / "M3U8");
    const fs::path cli = work / "mirevan-cli";

    makeCompleteFolder(work / "one", 1, work / "one.txt");
    const double one = convertSeconds(cli, work / "one.txt", work / "one");
    makeCompleteFolder(work / "many", 3000, work / "many.txt");
    const double many = convertSeconds(cli, work / "many.txt", work / "many");

    // One complete lesson beside 300,000 entries of no file's.
    makeCompleteFolder(work / "hostile", 1, work / "hostile.txt");
    const fs::path record = work / "hostile" / std::string(convert::completionRecordName);
    std::string text;
    for (int i = 0; i < 300'000; ++i)
        text += ",\"" + std::to_string(i) + "\":0";
    std::string hostile = std::string(std::istreambuf_iterator<char>(std::ifstream(record).rdbuf()), {});
    hostile.insert(hostile.rfind('}'), text);
    std::ofstream(record, std::ios::trunc) << hostile;
    const double large = convertSeconds(cli, work / "hostile.txt", work / "hostile");

    if (one < 0 || many < 0 || large < 0)
        return 1;
    std::printf("convert, every lesson complete already (the best of three runs):\n");
    std::printf("  1 lesson                              %.3f s (the reference)\n", one);
    std::printf("  3,000 lessons                         %.3f s, %.2fx the reference (target: well under 1 s)\n", many,
        many / one);
    std::printf("  1 lesson, a record of %.1f MB beside   %.3f s, %.2fx the reference\n",
        static_cast<double>(hostile.size()) / 1e6, large, large / one);
    fs::remove_all(work);
    return 0;
}
