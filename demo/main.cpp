// mirevan-demo-shop: the course platform of Mirevan's default profile, on 127.0.0.1.

#include "demo/DemoShop.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

constexpr const char* usage = "用法 Usage: mirevan-demo-shop [--port N] [--latency-ms N] [--rate BYTES_PER_S]\n"
                              "  --port N             端口，默认 8360；0 由系统选择并打印出来\n"
                              "                       port, 8360 by default; 0 lets the system choose and prints it\n"
                              "  --latency-ms N       每个回答之前等待 N 毫秒 / wait N ms before each response\n"
                              "  --rate BYTES_PER_S   所有回答合计的发送速率上限 / a shared cap on what it sends\n";

// Succeeds when the whole text is a number no larger than `largest`. "12ab" fails because parsing
// stops at the 'a', and an empty text because nothing was read.
std::optional<unsigned long long> number(const char* text, unsigned long long largest)
{
    char* end = nullptr;
    // strtoull reports overflow through errno but leaves it alone on success, so an older error
    // would refuse a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // The minus sign is checked by hand: strtoull turns "-1" into the largest unsigned value
    // without an error.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > largest)
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    mirevan::demo::DemoShopSettings settings;
    // Taking an error code keeps create_directories from throwing, so a directory that cannot be
    // made does not end the program here.
    std::error_code ignored;
    settings.logRequests = true;
    // A restarted shop still knows the logins it confirmed, as a real platform does.
    std::filesystem::create_directories(mirevan::demo::demoCacheDirectory(), ignored);
    settings.sessionFile = mirevan::demo::demoCacheDirectory() + "/demo-sessions";
    settings.qrCodeIssued = [](const std::string& address) {
        std::printf("扫码登录：在浏览器中打开 / To log in, open: %s\n", address.c_str());
        std::fflush(stdout);
    };
    unsigned long long port = 8360;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        // Each option takes a number, at most 65535 for --port and 2^40 for the others; an option
        // that ends the command line has none.
        const std::optional<unsigned long long> value
            = i + 1 < argc ? number(argv[i + 1], option == "--port" ? 65535 : 1ULL << 40) : std::nullopt;
        if (!value || (option != "--port" && option != "--latency-ms" && option != "--rate")) {
            std::fprintf(stderr, "mirevan-demo-shop: %s\n%s", value ? "unknown option" : "a number is missing", usage);
            return 2;
        }
        // Steps over the value, which would otherwise be read as the next option.
        ++i;
        if (option == "--port")
            port = *value;
        else if (option == "--latency-ms")
            settings.latency = std::chrono::milliseconds(*value);
        else
            settings.rateBytesPerSecond = *value;
    }

    // Blocked before any thread starts, so every thread leaves them to sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    mirevan::demo::DemoShop shop(settings);
    if (!shop.start(static_cast<int>(port))) {
        std::fprintf(
            stderr, "mirevan-demo-shop: 127.0.0.1:%llu 不能使用 / cannot be used: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("演示网校 Demo shop: %s\n", shop.baseUrl().c_str());
    // Output to a pipe is buffered in full, and main is about to block, so without the flush a
    // reader would wait for the address.
    std::fflush(stdout);

    int signal = 0;
    // A signal that came since the mask was set is still pending and is taken here at once.
    sigwait(&stopSignals, &signal);
    shop.stop();
    std::fprintf(stderr, "mirevan-demo-shop: stopped (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}
