// Downloads a 64 MiB body from a loopback server through HttpSession::responseBytes, through
// HttpSession::saveResponse and with the curl command-line tool, and prints throughput and
// memory as ratios. Each client runs in a child process of its own, so its peak memory is its
// own; each is run five times and the median counts.
//
//   HttpDownloadBench            run the comparison
//   HttpDownloadBench bytes URL  (child) read the body into memory
//   HttpDownloadBench save URL PATH  (child) stream the body into a file
//   HttpDownloadBench touch x    (child) only fill as much fresh memory as the body needs
//
// Holding a body means faulting in that much fresh memory, which costs several times curl's whole
// loopback transfer on a virtual machine; the "touch" child measures that floor in the same run.

#include "web/HttpSession.h"

#include <httplib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mirevan::web;

constexpr size_t bodySize = 64u << 20;

double peakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

// Child: downloads and prints "<seconds> <peak growth in KiB>".
int runClient(const std::string& mode, const std::string& url, const std::string& path)
{
    if (mode == "touch") {
        const double before = peakKiB();
        const auto start = std::chrono::steady_clock::now();
        void* memory = mmap(nullptr, bodySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return 1;
        madvise(memory, bodySize, MADV_HUGEPAGE);
        std::memset(memory, 1, bodySize);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%f %f\n", seconds, peakKiB() - before);
        return 0;
    }
    HttpSession session;
    const double before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    if (!session.open("GET", url) || !session.send())
        return 1;
    if (mode == "bytes") {
        bytes = session.responseBytes().size();
    } else {
        if (!session.saveResponse(path))
            return 1;
        bytes = bodySize;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bytes != bodySize)
        return 1; // prints nothing: the parent reports the failure
    std::printf("%f %f\n", seconds, peakKiB() - before);
    return 0;
}

struct Run
{
    double seconds;
    double peakGrowthKiB;
};

// Runs a command and reads the child's "<seconds> <peak growth KiB> ..." line.
Run runChild(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    Run run {0, 0};
    if (pipe == nullptr || std::fscanf(pipe, "%lf %lf", &run.seconds, &run.peakGrowthKiB) != 2) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    pclose(pipe);
    return run;
}

Run median(std::vector<Run> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3)
        return runClient(argv[1], argv[2], argc >= 4 ? argv[3] : "");

    static const std::string pattern = [] {
        std::string bytes(1u << 20, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7 % 251);
        return bytes;
    }();
    httplib::Server server;
    server.Get("/body", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            bodySize, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
                const size_t at = offset % pattern.size();
                sink.write(pattern.data() + at, std::min(length, pattern.size() - at));
                return true;
            });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/body";
    const std::string self = argv[0];
    char directory[] = "/tmp/mirevan-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr)
        return 1;
    const std::string file = std::string(directory) + "/body";

    // curl's own transfer time, into nothing and into a file; its memory is another program's.
    const std::string curl = "curl -s -w '%{time_total} 0' -o ";
    std::vector<Run> bytesRuns, saveRuns, curlNullRuns, curlFileRuns, touchRuns;
    for (int i = 0; i < 5; ++i) {
        touchRuns.push_back(runChild(self + " touch x"));
        bytesRuns.push_back(runChild(self + " bytes " + url));
        curlNullRuns.push_back(runChild(curl + "/dev/null " + url));
        saveRuns.push_back(runChild(self + " save " + url + " " + file));
        curlFileRuns.push_back(runChild(curl + file + " " + url));
    }
    std::remove(file.c_str());
    rmdir(directory);
    server.stop();
    thread.join();

    const Run bytes = median(bytesRuns);
    const Run save = median(saveRuns);
    const Run curlNull = median(curlNullRuns);
    const Run curlFile = median(curlFileRuns);
    const Run touch = median(touchRuns);
    const double mib = static_cast<double>(bodySize) / (1 << 20);
    const double bodyKiB = static_cast<double>(bodySize) / 1024;
    std::printf("body: %.0f MiB over loopback, median of 5 runs each\n", mib);
    std::printf("curl -o /dev/null:  %7.1f MiB/s\n", mib / curlNull.seconds);
    std::printf("curl -o file:       %7.1f MiB/s\n", mib / curlFile.seconds);
    std::printf("filling %.0f MiB of fresh memory alone: %.3f s (curl -o /dev/null: %.3f s)\n", mib, touch.seconds,
        curlNull.seconds);
    std::printf("responseBytes:      %7.1f MiB/s = %.2f x curl -o /dev/null, %.2f x (curl + filling the memory), "
                "peak memory growth %.2f x body\n",
        mib / bytes.seconds, curlNull.seconds / bytes.seconds, (curlNull.seconds + touch.seconds) / bytes.seconds,
        bytes.peakGrowthKiB / bodyKiB);
    std::printf("saveResponse:       %7.1f MiB/s = %.2f x curl -o file, peak memory growth %.0f KiB (%.3f x body)\n",
        mib / save.seconds, curlFile.seconds / save.seconds, save.peakGrowthKiB, save.peakGrowthKiB / bodyKiB);
    std::printf("targets: throughput >= 0.9 x curl; responseBytes memory <= 1.3 x body; saveResponse flat\n");
    return 0;
}
