#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace mirevan::hls {

// The cookies of one lesson, kept by libcurl's cookie engine as an HTTP client keeps them
// (domain, path, expiry): what the answers to its playlists, keys and segments set goes with its
// later requests, as the transcoder sends them back. Nothing crosses to another lesson, and
// nothing starts in it: the shop's own login is no business of a CDN's.
class LessonCookies
{
public:
    LessonCookies();
    LessonCookies(const LessonCookies&) = delete;
    LessonCookies& operator=(const LessonCookies&) = delete;
    // Every handle that used it must have been cleaned up first.
    ~LessonCookies();

    // Has `easy` send and keep the lesson's cookies; safe from any thread.
    void use(CURL* easy);

private:
    static void lock(CURL*, curl_lock_data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data, void* self);

    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_; // one for each kind of data, as libcurl locks them
    CURLSH* share_;
};

} // namespace mirevan::hls
