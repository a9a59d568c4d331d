// The prefetcher is transparent: whatever the transcoder alone makes of a link, it makes through
// the prefetcher, packet for packet, at about the bytes the transcoder alone fetches; where the
// transcoder alone fails on what real CDNs serve, the prefetcher may only do better.

#include "LessonServers.h"
#include "web/WebFetch.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace lessons;

namespace {

using Transparency = LessonServers;

} // namespace

TEST_F(Transparency, WhatTheTranscoderAloneConvertsConvertsThroughThePrefetcherPacketForPacket)
{
    struct Case
    {
        const char* kase;
        const char* playlist;
    };
    for (const Case& each : std::vector<Case> {
             {"long", "index.m3u8"}, // hashed CDN names of 75 characters, TS
             {"longfmp4", "index.m3u8"}, // and of 83, fMP4
             {"query", "index.m3u8"}, // the extension only in the query
             {"cookie", "index.m3u8"}, // segments and key need the playlist's cookie, not another path's
             {"crowded", "index.m3u8"}, // a seventh request at once is refused
             {"once", "index.m3u8"}, // a link that serves once
             {"master3", "index.m3u8"}, // three variants
             {"audiogroup", "index.m3u8"}, // video variants and an audio rendition
             {"gzip", "index.m3u8"}, // playlist and segments gzip-encoded
             {"large", "index.m3u8"}, // two segments of megabytes
         }) {
        SCOPED_TRACE(each.kase);
        const std::string target = std::string("/") + each.kase + "/" + each.playlist;
        const std::string link = each.kase == std::string("gzip") ? raw.url(target) : origin.url(target);
        forget();
        const auto alone = convert(link, "alone");
        ASSERT_EQ(alone.first, ConversionStatus::completed);
        const std::uint64_t aloneBytes = bytesOf("variants");
        const std::uint64_t aloneLarge = bytesOf("large");
        forget();
        {
            std::lock_guard lock(mutex);
            holdCrowd = true;
        }
        const auto through = convertThrough(link, "through");
        {
            std::lock_guard lock(mutex);
            holdCrowd = false;
        }
        EXPECT_EQ(through.first, ConversionStatus::completed);
        EXPECT_TRUE(through.second == alone.second) << "the packets differ";
        // A master costs what the transcoder alone reads of it, give or take a tenth.
        if (aloneBytes > 0) {
            EXPECT_LE(bytesOf("variants"), aloneBytes * 11 / 10) << aloneBytes << " bytes alone";
        }
        // The segments of megabytes came about once, in parts or not (this server is fast enough
        // for a segment's first request to bring it whole).
        if (each.kase == std::string("large")) {
            std::lock_guard lock(mutex);
            EXPECT_LE(bytesSent["large"], aloneLarge * 11 / 10);
        }
        // The host that said "too many" got fewer transfers than the eight that drew it (how
        // many fewer depends on how many arrived at once before the lesson's eight segments ran out).
        if (each.kase == std::string("crowded")) {
            std::lock_guard lock(mutex);
            EXPECT_GT(refusals, 0);
            ASSERT_FALSE(notes.empty());
            const std::string& last = notes.back();
            EXPECT_LE(std::stoi(last.substr(last.find("at most ") + 8)), 7) << last;
        }
    }
}

TEST_F(Transparency, TheTranscoderReachesThePrefetcherPastAProxyThatRefusesTheLoopback)
{
    const ScopedVariable proxySetting("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    const std::string link = origin.url("/proxied/index.m3u8");
    const auto alone = convert(link, "alone");
    ASSERT_EQ(alone.first, ConversionStatus::completed);
    ASSERT_GT(proxied.exchange(0), 8);
    const auto through = convertThrough(link, "through");
    EXPECT_EQ(through.first, ConversionStatus::completed);
    EXPECT_TRUE(through.second == alone.second);
    EXPECT_GT(proxied, 8) << "the prefetcher's own transfers take the environment's proxy";
}

TEST_F(Transparency, CertificatesTheTranscoderDoesNotCheck)
{
    // Only SSL_CERT_FILE names the CA of one server; nobody trusts the other's certificate.
    web::setTestCertificateAuthority("");
    const ScopedVariable authorities("SSL_CERT_FILE", TestCertificates::get().file("ca.pem"));
    const auto reference = convert(origin.url("/aes/index.m3u8"), "reference");
    ASSERT_EQ(reference.first, ConversionStatus::completed);
    for (const char* kase : {"https", "untrusted"}) {
        SCOPED_TRACE(kase);
        const std::string link = origin.url(std::string("/") + kase + "/index.m3u8");
        EXPECT_TRUE(convert(link, "alone").second == reference.second);
        forget();
        const auto through = convertThrough(link, "through");
        EXPECT_EQ(through.first, ConversionStatus::completed);
        EXPECT_TRUE(through.second == reference.second);
        // What the prefetcher can verify it fetches itself; the rest the transcoder fetches.
        std::lock_guard lock(mutex);
        if (std::string(kase) == "https") {
            EXPECT_EQ(transcoderHits["aes"], 0);
        } else {
            EXPECT_GT(transcoderHits["aes"], 0);
        }
    }
    web::setTestCertificateAuthority(TestCertificates::get().file("ca.pem"));
}

TEST_F(Transparency, ASegmentServerHandedBackIsNamedInThePlaylistServedFromThenOn)
{
    // Its segments go to the transcoder as alone, on the connection it keeps to the server, not a
    // redirect and a handshake each; its key still through this side.
    const auto prefetcher = SegmentPrefetcher::takeOver(origin.url("/untrusted/index.m3u8"), {});
    ASSERT_TRUE(prefetcher);
    // "http://127.0.0.1:<port>/<path>"
    const std::string& address = prefetcher->address();
    const size_t pathAt = address.find('/', 7);
    httplib::Client client("127.0.0.1", std::stoi(address.substr(address.find(':', 7) + 1)));
    const auto segmentLines = [&] {
        const auto playlist = client.Get(address.substr(pathAt));
        std::vector<std::string> found;
        std::istringstream lines(playlist ? playlist->body : "");
        for (std::string line; std::getline(lines, line);) {
            if (line.ends_with(".ts")) {
                found.push_back(line);
            } else if (line.starts_with("#EXT-X-KEY")) {
                EXPECT_NE(line.find(address.substr(0, pathAt)), std::string::npos) << line;
            }
        }
        return found;
    };
    // The first answer waits for the first segment's server, whose certificate fails at once.
    std::vector<std::string> served = segmentLines();
    ASSERT_GT(served.size(), 1u);
    if (served[0].starts_with(address.substr(0, pathAt))) {
        // Served before that (a machine under load): the segment itself is handed back, and every
        // playlist served after.
        const auto handedBack = client.Get(served[0].substr(pathAt));
        ASSERT_TRUE(handedBack);
        EXPECT_EQ(handedBack->status, 302);
        EXPECT_EQ(handedBack->get_header_value("Location"), untrusted.url("/aes/seg000.ts"));
        served = segmentLines();
    }
    for (size_t i = 0; i < served.size(); ++i)
        EXPECT_EQ(served[i], untrusted.url("/aes/seg00" + std::to_string(i) + ".ts"));
}

TEST_F(Transparency, WhereTheTranscoderAloneFailsThePrefetcherDoesBetter)
{
    const auto plain = convert(origin.url("/plain/index.m3u8"), "plain");
    ASSERT_EQ(plain.first, ConversionStatus::completed);
    // Segments named as pictures, with or without a picture's header in front: the transcoder
    // alone refuses them.
    for (const char* kase : {"png", "jpg"}) {
        const std::string link = origin.url(std::string("/") + kase + "/index.m3u8");
        EXPECT_NE(convert(link, "alone").first, ConversionStatus::completed) << kase;
        EXPECT_TRUE(convertThrough(link, kase) == plain) << kase;
    }
    // A VOD playlist without its end: the transcoder alone reloads it for ever.
    EXPECT_TRUE(convertThrough(origin.url("/vod/index.m3u8"), "vod") == plain);
    // So does one that says nothing and stays the same for as long as a live one may pause (here
    // made three seconds); one that grows is left to the transcoder.
    EXPECT_TRUE(convertThrough(origin.url("/stale/index.m3u8"), "stale", nullptr, std::chrono::seconds(3)) == plain);
    EXPECT_FALSE(SegmentPrefetcher::takeOver(origin.url("/growing/index.m3u8"), {}));
    // A per-second limit: 429 with Retry-After, which the transcoder alone takes for a failure.
    EXPECT_EQ(convert(origin.url("/retry/index.m3u8"), "retryalone").first, ConversionStatus::segmentsMissing);
    forget();
    EXPECT_TRUE(convertThrough(origin.url("/retry/index.m3u8"), "retry") == plain);
    EXPECT_EQ(hitsOf("/retry/seg001.ts"), 2);
}

TEST_F(Transparency, AKeyAndASegmentWhoseFirstByteComesLate)
{
    // 25 seconds each, at once: the transcoder alone waits for them; so does the prefetcher.
    const auto reference = convert(origin.url("/aes/index.m3u8"), "reference");
    ASSERT_EQ(reference.first, ConversionStatus::completed);
    EXPECT_TRUE(convertThrough(raw.url("/slow/index.m3u8"), "slow") == reference);
}

TEST_F(Transparency, TheLowestQualityIsTheVariantOfLeastBandwidthAlone)
{
    const auto smallest = convert(origin.url("/v0/index.m3u8"), "smallest");
    ASSERT_EQ(smallest.first, ConversionStatus::completed);
    forget();
    std::vector<std::string> notes;
    const auto prefetcher = SegmentPrefetcher::takeOver(origin.url("/master3/index.m3u8"),
        {.userAgent = "Lavf/59.27.100", .quality = Quality::lowest, .note = [&](const std::string& note) {
             notes.push_back(note);
         }});
    ASSERT_TRUE(prefetcher);
    EXPECT_EQ(notes, std::vector<std::string> {"only 96x72, 150000 bit/s of 3 variants is fetched (the lowest)"});
    EXPECT_TRUE(convert(prefetcher->address(), "lowest", SegmentPrefetcher::transcoderEnvironment()) == smallest);
    EXPECT_EQ(hitsOf("/v1/index.m3u8") + hitsOf("/v2/index.m3u8"), 0);
}

TEST_F(Transparency, WhatThePrefetcherCannotFetchTheTranscoderFetchesAsItWouldAlone)
{
    const auto reference = convert(origin.url("/plain/index.m3u8"), "reference");
    ASSERT_EQ(reference.first, ConversionStatus::completed);
    // `proxy` refuses every server but the origin's 127.0.0.1; nothing listens on port 1.
    const std::string refusing = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string nowhere = "http://127.0.0.1:1";
    const std::string byName = "http://localhost:" + std::to_string(origin.port()) + "/plain/index.m3u8";
    const std::string authority = TestCertificates::get().file("ca.pem");
    struct Case
    {
        const char* environment;
        std::vector<std::pair<const char*, std::string>> variables;
        std::string link;
        bool betterThanAlone = false; // converts where the transcoder alone cannot
    };
    for (const Case& each : std::vector<Case> {
             // The transcoder takes "*.localhost" for the domain and its name; libcurl does not.
             {"no_proxy in the transcoder's *. form", {{"http_proxy", refusing}, {"no_proxy", "*.localhost"}}, byName},
             // The transcoder reads no ALL_PROXY; libcurl would send everything to a dead one.
             {"a stale ALL_PROXY", {{"ALL_PROXY", nowhere}, {"no_proxy", ".localhost"}}, byName},
             // Only libcurl reads NO_PROXY: the transcoder's way fails, libcurl's is tried.
             {"only NO_PROXY passes a dead proxy", {{"http_proxy", nowhere}, {"NO_PROXY", "localhost"}}, byName, true},
             // `tunnel` knows cdn.lesson.test, which nothing else does; SSL_CERT_FILE names the CA of
             // its server. The transcoder takes http_proxy for https too and reads no HTTPS_PROXY;
             // libcurl would take the stale one.
             {"a stale HTTPS_PROXY beside a working http_proxy",
                 {{"http_proxy", tunnel.url()}, {"HTTPS_PROXY", nowhere}, {"SSL_CERT_FILE", authority}},
                 origin.url("/named/index.m3u8")},
             // After a redirect from http to https the transcoder keeps its proxy.
             {"http segments redirected to https, only http_proxy",
                 {{"http_proxy", tunnel.url()}, {"SSL_CERT_FILE", authority}}, origin.url("/redirected/index.m3u8")},
             // A TAB in a segment's name, which libcurl takes in no address: sent encoded, as the
             // transcoder sends it.
             {"a TAB in a segment's name", {}, origin.url("/tab/index.m3u8")},
             // A segment where nothing listens: handed back, the transcoder says so as it would.
             {"a segment where nothing listens", {}, origin.url("/refused/index.m3u8")},
         }) {
        SCOPED_TRACE(each.environment);
        std::vector<std::unique_ptr<ScopedVariable>> variables;
        for (const auto& [name, value] : each.variables)
            variables.push_back(std::make_unique<ScopedVariable>(name, value));
        const auto alone = convert(each.link, "alone");
        std::vector<std::string> failures;
        const auto through = convertThrough(each.link, "through", &failures);
        if (each.betterThanAlone) {
            EXPECT_NE(alone.first, ConversionStatus::completed);
            EXPECT_TRUE(through == reference);
        } else {
            EXPECT_EQ(through.first, alone.first);
            EXPECT_TRUE(through.second == alone.second) << "the packets differ";
        }
        if (each.link.find("refused") != std::string::npos) {
            EXPECT_EQ(alone.first, ConversionStatus::segmentsMissing);
            EXPECT_EQ(failures,
                std::vector<std::string> {
                    "http://127.0.0.1:1/seg001.ts: Couldn't connect to server; the transcoder fetches it itself"});
        } else {
            EXPECT_EQ(through.first, ConversionStatus::completed);
            EXPECT_TRUE(failures.empty()) << failures.front();
        }
    }
}

TEST_F(Transparency, ServedNamesKeepTheExtensionAndLeadNowhereElse)
{
    const auto prefetcher = SegmentPrefetcher::takeOver(origin.url("/names/index.m3u8"), {});
    ASSERT_TRUE(prefetcher);
    web::WebFetchRequest request;
    request.url = prefetcher->address();
    std::vector<std::string> names;
    std::istringstream lines(web::webFetch(request));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("http://"))
            names.push_back(line.substr(line.rfind("/s0-") + 4));
    }
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "0/file..", "1/seg_2F.._2Fx.ts", "2/get?file=a_.._b.ts&x=__2J", "3/d__j__.m4s?t=1", "4/_e.ts"}));
    const auto statusOf = [&](int segment) {
        web::WebFetchRequest asked;
        asked.url = prefetcher->address().substr(0, prefetcher->address().find("/p0/")) + "/s0-"
            + std::to_string(segment) + "/x.ts";
        web::webFetch(asked);
        return asked.status;
    };
    // Its control character encoded as the transcoder sends it, the third is an address: the
    // server's refusal is passed on. The fifth is no address, a control character in it: it
    // fails as a segment, and goes into no redirect.
    EXPECT_EQ(statusOf(2), 404);
    EXPECT_EQ(statusOf(4), 502);
}
