#pragma once

#include <mutex>
#include <string>

namespace mirevan::demo {

// Where the demo shop keeps what outlives it: $XDG_CACHE_HOME/mirevan, or ~/.cache/mirevan.
std::string demoCacheDirectory();

// The HLS streams of the demo lessons: a few seconds of test picture with the lesson's title
// drawn in and a tone, in one-second segments, made with ffmpeg the first time a lesson is asked
// for and kept in a cache directory for the next start.
class DemoStreams
{
public:
    // `cacheDirectory` empty: the user's cache directory.
    explicit DemoStreams(std::string cacheDirectory = {});

    // The directory holding the lesson's "index.m3u8" and its segments, made first if needed;
    // empty when they cannot be made. `key` names the lesson within the cache.
    std::string lessonDirectory(const std::string& key, const std::string& title, int toneHz);

    const std::string& cacheDirectory() const { return cache_; }

private:
    std::string cache_;
    std::mutex making_; // one ffmpeg at a time, and never two for one lesson
};

} // namespace mirevan::demo
