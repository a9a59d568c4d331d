#include "demo/DemoStreams.h"

#include "convert/CommandRunner.h"
#include "support/AtomicFile.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace mirevan::demo {

namespace {

namespace fs = std::filesystem;

// Bump when the streams change, so that caches of older ones are not served.
constexpr const char* streamVersion = "demo-streams-v1";

} // namespace

std::string demoCacheDirectory()
{
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
        return std::string(cache) + "/mirevan";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return std::string(home) + "/.cache/mirevan";
    return (fs::temp_directory_path() / "mirevan-cache").string();
}

namespace {

// A font with Chinese glyphs, when the machine has one.
std::string titleFont()
{
    for (const char* font : {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
             "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}) {
        std::error_code error;
        if (fs::is_regular_file(font, error))
            return font;
    }
    return {};
}

} // namespace

DemoStreams::DemoStreams(std::string cacheDirectory)
    : cache_(cacheDirectory.empty() ? demoCacheDirectory() : std::move(cacheDirectory))
{
    cache_ += std::string("/") + streamVersion;
}

std::string DemoStreams::lessonDirectory(const std::string& key, const std::string& title, int toneHz)
{
    const fs::path directory = fs::path(cache_) / key;
    std::lock_guard lock(making_);
    std::error_code error;
    if (fs::is_regular_file(directory / "index.m3u8", error))
        return directory.string();

    // Made beside its place and moved there whole, so a broken run leaves no half stream.
    fs::create_directories(cache_, error);
    std::string work = (fs::path(cache_) / (key + ".making-XXXXXX")).string();
    if (::mkdtemp(work.data()) == nullptr)
        return {};
    const auto cleanUp = [&] { fs::remove_all(work, error); };
    if (!support::replaceFileAtomically(work + "/title.txt", title, 0644)) {
        cleanUp();
        return {};
    }
    // The title goes in as a file named relative to the working directory, so that no path
    // needs escaping for the filter syntax; the shell only changes into the directory.
    std::vector<std::string> command {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", work, "ffmpeg",
        "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=15", "-f",
        "lavfi", "-i", "sine=frequency=" + std::to_string(toneHz), "-t", "3"};
    if (const std::string font = titleFont(); !font.empty()) {
        command.insert(command.end(),
            {"-vf",
                "drawtext=fontfile=" + font
                    + ":textfile=title.txt:fontsize=18:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=6"
                      ":x=(w-tw)/2:y=h-th-16"});
    }
    command.insert(command.end(),
        {"-c:v", "libx264", "-preset", "veryfast", "-g", "15", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
            "-hls_list_size", "0", "-hls_segment_filename", "seg%03d.ts", "index.m3u8"});
    const auto made = convert::runCaptured(command, [](std::string_view) {});
    fs::remove(fs::path(work) / "title.txt", error);
    if (made != 0 || !fs::is_regular_file(fs::path(work) / "index.m3u8", error)) {
        cleanUp();
        return {};
    }
    fs::rename(work, directory, error);
    if (error) {
        cleanUp();
        return fs::is_regular_file(directory / "index.m3u8", error) ? directory.string() : std::string();
    }
    return directory.string();
}

} // namespace mirevan::demo
