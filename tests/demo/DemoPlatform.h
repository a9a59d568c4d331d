#pragma once

#include "demo/DemoShop.h"
#include "support/ShopProfile.h"

#include <string>

// A demo shop on a port of the system's choice, and a shop profile that points at it: its
// platform and its transcoder download. The profile refers to the addresses held here.
struct DemoPlatform
{
    explicit DemoPlatform(mirevan::demo::DemoShopSettings settings = {})
        : shop(std::move(settings))
    {
        shop.start();
        url = shop.baseUrl();
        transcoderUrl = url + "/tools/M3U8";
        profile.shopBaseUrl = url;
        profile.transcoderUrl = transcoderUrl;
    }

    mirevan::demo::DemoShop shop;
    std::string url;
    std::string transcoderUrl;
    mirevan::support::ShopProfile profile = mirevan::support::shopProfile;
};
