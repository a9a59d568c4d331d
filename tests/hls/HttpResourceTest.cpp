#include "hls/HttpResource.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace mirevan::hls;

TEST(HttpResource, ContentRangeAsServersWriteIt)
{
    struct Case
    {
        const char* header;
        std::optional<ContentRange> range;
    };
    for (const Case& each : std::vector<Case> {
             {"bytes 100-199/1000", ContentRange {100, 199, 1000}},
             {"bytes 0-99/*", ContentRange {0, 99, 0}},
             {"bytes 900-999/1000", ContentRange {900, 999, 1000}},
             // A range asked for past the end, answered with its asked-for last byte: the end's.
             {"bytes 0-1048575/49152", ContentRange {0, 49151, 49152}},
             {"bytes 1000-1999/1000", std::nullopt},
             {"bytes 200-100/1000", std::nullopt},
             {"bytes */1000", std::nullopt},
             {"bytes 0-99/", std::nullopt},
             {"items 0-99/1000", std::nullopt},
         }) {
        SCOPED_TRACE(each.header);
        const auto range = parseContentRange(each.header);
        ASSERT_EQ(range.has_value(), each.range.has_value());
        if (range) {
            EXPECT_EQ(range->first, each.range->first);
            EXPECT_EQ(range->last, each.range->last);
            EXPECT_EQ(range->total, each.range->total);
        }
    }
}

TEST(ProxyChoice, NoProxyReadsAsTheTranscoderReadsIt)
{
    for (const auto& [transcoders, libcurls] : std::vector<std::pair<std::string, std::string>> {
             {"*.lesson.test", "lesson.test"}, // libcurl would take the star for part of the name
             {".lesson.test, lesson.test", "lesson.test,lesson.test"}, {"127.0.0.1,*", "*"},
             {"cdn.test:8080,10.0.0.0/8,::1", "::1"}, // the transcoder never matches a port or a range
             {"*.,,", ""}, // nothing: the proxy for every server
         })
        EXPECT_EQ(libcurlNoProxy(transcoders), libcurls) << transcoders;
}
