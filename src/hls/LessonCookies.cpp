/*
 * Gives all handles of one lesson a common cookie store through a libcurl share, whose lock
 * callbacks lead back to this object's mutexes. If no share could be made, use() still turns
 * cookies on, but each handle then keeps its own.
 */
#include "hls/LessonCookies.h"

#include "web/CurlHandles.h"

namespace mirevan::hls {

LessonCookies::LessonCookies()
{
    web::initialiseCurl();
    share_ = curl_share_init();
    if (share_ == nullptr)
        return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &LessonCookies::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &LessonCookies::unlock);
    // Handed to lock() and unlock() as their last argument, so this object must stay at its
    // address while the share exists.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

LessonCookies::~LessonCookies()
{
    if (share_ != nullptr)
        curl_share_cleanup(share_);
}

void LessonCookies::use(CURL* easy)
{
    // An empty file name starts the engine with no cookies at all.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    if (share_ != nullptr)
        curl_easy_setopt(easy, CURLOPT_SHARE, share_);
}

void LessonCookies::lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
{
    static_cast<LessonCookies*>(self)->mutexes_.at(data).lock();
}

void LessonCookies::unlock(CURL*, curl_lock_data data, void* self)
{
    static_cast<LessonCookies*>(self)->mutexes_.at(data).unlock();
}

} // namespace mirevan::hls
