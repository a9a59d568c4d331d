// Reads a catalogue-like page (20 lessons with their usual members) through JsonDocument paths,
// 10,000 times, against the same reads done by hand on the JSON library; and cleans 100,000
// mixed Chinese and ASCII titles with sanitizeFileName against the regular-expression route.

#include "support/JsonDocument.h"
#include "support/RegexObject.h"
#include "support/TextRules.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace mirevan::support;

// Builds the JSON text that both readers below parse, so they are timed on identical bytes. The
// twenty lessons differ only in their number; the many members that are never read are there to be
// parsed.
std::string cataloguePage()
{
    std::string lessons;
    for (int i = 0; i < 20; ++i) {
        if (i > 0)
            lessons += ",";
        // The number goes unpadded into the id, title and links, while the day gets a leading zero
        // up to the ninth lesson: i = 8 gives 2024-09-09, i = 9 gives 2024-09-10.
        const std::string n = std::to_string(i + 1);
        lessons += R"({"resource_id":"v_6193a0c2e1f0)" + n + R"(","resource_type":3,"title":"第)" + n
            + R"(课：认识图形/复习?","img_url":"https://img.test/)" + n + R"(.jpg","start_at":"2024-09-)"
            + (i < 9 ? "0" + n : n) + R"( 19:00:00","video_m3u8_url":"https://media.test/v/)" + n
            + R"(/index.m3u8?sign=abcdef0123456789&t=1725188400","duration":2730,"is_free":false,)"
              R"("sale_status":1,"view_count":10234,"tags":["数学","一年级"],"teacher":{"name":"王老师","id":17}})";
    }
    return R"({"code":0,"msg":"ok","data":{"last_id":"p_1","total":120,"goods_list":[)" + lessons + "]}}";
}

// Runs the work once and returns the wall time on a steady clock, which changes to the system time
// do not disturb.
template<typename Work>
double seconds(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A store to a volatile must be carried out, so the sums stored here, and the reads behind them,
// have to be computed.
volatile size_t sink; // keeps the reads from being optimised away

} // namespace

int main()
{
    const std::string page = cataloguePage();
    constexpr int pages = 10000;

    const double paths = seconds([&] {
        size_t total = 0;
        for (int p = 0; p < pages; ++p) {
            // A new document for each page puts construction, parsing and destruction inside the
            // measured time, as on the other side.
            JsonDocument document;
            document.load(page);
            const int count = document.getCount("data['goods_list']");
            for (int i = 0; i < count; ++i) {
                // Building the path strings is part of the cost being measured. The reads below
                // use both notations, the dot and the bracketed name.
                const std::string base = "data['goods_list'][" + std::to_string(i) + "]";
                total += document.getText(base + ".title").size();
                total += document.getText(base + "['video_m3u8_url']").size();
                total += document.getText(base + "['start_at']").size();
            }
        }
        sink = total;
    });
    const double direct = seconds([&] {
        size_t total = 0;
        for (int p = 0; p < pages; ++p) {
            // The value is const, and operator[] on a const value must not be given a missing key;
            // cataloguePage writes every member read here.
            const auto json = nlohmann::ordered_json::parse(page);
            for (const auto& lesson : json["data"]["goods_list"]) {
                // get_ref yields a reference to the stored string, so this side copies no text.
                total += lesson["title"].get_ref<const std::string&>().size();
                total += lesson["video_m3u8_url"].get_ref<const std::string&>().size();
                total += lesson["start_at"].get_ref<const std::string&>().size();
            }
        }
        sink = total;
    });
    std::printf("catalogue page (20 lessons, %zu bytes), load + 60 path reads:\n", page.size());
    std::printf("  JsonDocument:            %8.0f pages/s\n", pages / paths);
    // The ratio of the speeds is the inverse ratio of the times: 2 s by hand against 4 s through
    // paths prints 0.50 x.
    std::printf(
        "  library by hand:         %8.0f pages/s  (JsonDocument = %.2f x by hand)\n", pages / direct, direct / paths);

    std::vector<std::string> titles;
    // The titles are built before either clock starts. Each holds seven characters that the
    // pattern below matches: / ? < > two quotes, and | in odd titles or : in even ones. The
    // full-width colon is not among them.
    for (int i = 0; i < 100000; ++i)
        titles.push_back("第" + std::to_string(i) + "课：Lesson " + std::to_string(i) + " 导入/复习? <"
            + std::string(i % 2 ? "a|b" : "c:d") + "> \"引号\" 誠錦");
    const double direct_names = seconds([&] {
        size_t total = 0;
        for (const std::string& title : titles)
            total += sanitizeFileName(title).size();
        sink = total;
    });
    const double regex_names = seconds([&] {
        size_t total = 0;
        // One object serves all the titles, but execute is given the pattern anew for each, so
        // whatever that costs per call is included.
        RegexObject regex;
        for (const std::string& title : titles) {
            regex.execute(R"(([\\\/\:\*\?\"\<\>\|]))", title);
            total += regex.replace("-").size();
        }
        sink = total;
    });
    std::printf("sanitizeFileName over %zu titles:\n", titles.size());
    std::printf("  sanitizeFileName:        %8.0f titles/s\n", titles.size() / direct_names);
    // Here the times are divided the other way round, so a figure above 1 means that
    // sanitizeFileName is the faster.
    std::printf("  RegexObject route:       %8.0f titles/s  (sanitizeFileName = %.1f x the regex route)\n",
        titles.size() / regex_names, regex_names / direct_names);
    return 0;
}
