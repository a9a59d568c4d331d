#include "convert/TranscoderInstaller.h"

#include "MemoryToolkit.h"
#include "support/AtomicFile.h"
#include "support/ShopProfile.h"
#include "web/TestServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

class TranscoderInstallerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The file the compiled-in size and digest were taken from: the transcoder to accept.
        if (std::string(MIREVAN_TRANSCODER_SOURCE).empty())
            GTEST_SKIP() << "the shop profile names no transcoder file to compare with";
        transcoder = readWholeFile(MIREVAN_TRANSCODER_SOURCE).value_or("");
        auto& http = server.server();
        // text/plain makes the test server compress it when asked: the client must decode.
        http.Get("/tools/M3U8", [this](const httplib::Request& request, httplib::Response& response) {
            userAgent = request.get_header_value("User-Agent");
            response.set_content(transcoder, "text/plain");
        });
        http.Get("/broken", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("<html>404 Not Found</html>", "text/html");
        });
        server.start();
    }

    Downloader from(const std::string& path)
    {
        return [this, path](const std::string&, const std::string& target) {
            return downloadFile(server.url(path), target) == 0;
        };
    }
    std::vector<std::string> mzbh() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(transcoderDirectory(run.path()), ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }

    TemporaryDirectory run;
    TestServer server;
    std::string transcoder;
    std::string userAgent;
    MemoryToolkit toolkit;
};

TEST_F(TranscoderInstallerTest, IntactTranscoderIsAcceptedWithoutAWord)
{
    std::filesystem::create_directory(transcoderDirectory(run.path()));
    std::ofstream(transcoderPath(run.path()), std::ios::binary) << transcoder;
    EXPECT_EQ(ensureTranscoder(toolkit, run.path(), from("/tools/M3U8")), 1);
    EXPECT_TRUE(toolkit.boxes().empty());
}

TEST_F(TranscoderInstallerTest, InstallsAfterTheUserAgrees)
{
    toolkit.answerNextBox(MessageBoxResult::yes);
    toolkit.answerNextBox(MessageBoxResult::ok);
    toolkit.answerNextBox(MessageBoxResult::ok);
    EXPECT_EQ(ensureTranscoder(toolkit, run.path(), from("/tools/M3U8")), 1);
    const auto boxes = toolkit.boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "亲，检测到未安装转码运行库，是否自动安装？");
    EXPECT_EQ(boxes[0].caption, "温馨提示：");
    EXPECT_EQ(boxes[0].flags, 20);
    EXPECT_EQ(boxes[1].text, "需要等待提示安装成功！");
    EXPECT_EQ(boxes[1].flags, 48);
    EXPECT_EQ(boxes[2].text, "安装成功！");
    EXPECT_EQ(boxes[2].flags, 64);
    EXPECT_EQ(mzbh(), std::vector<std::string> {"M3U8"});
    struct stat info = {};
    ASSERT_EQ(::stat(transcoderPath(run.path()).c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(userAgent, "Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)");
}

TEST_F(TranscoderInstallerTest, RightSizeWrongDigestIsOfferedAgain)
{
    std::string tampered = transcoder;
    tampered[tampered.size() / 2] ^= 1;
    std::filesystem::create_directory(transcoderDirectory(run.path()));
    std::ofstream(transcoderPath(run.path()), std::ios::binary) << tampered;
    toolkit.answerNextBox(MessageBoxResult::no);
    EXPECT_EQ(ensureTranscoder(toolkit, run.path(), from("/tools/M3U8")), 0);
    ASSERT_EQ(toolkit.boxes().size(), 1u);
    EXPECT_EQ(toolkit.boxes()[0].flags, 20);
}

TEST_F(TranscoderInstallerTest, ErrorPageIsRejectedAndLeavesNothing)
{
    toolkit.answerNextBox(MessageBoxResult::yes);
    toolkit.answerNextBox(MessageBoxResult::ok);
    EXPECT_EQ(ensureTranscoder(toolkit, run.path(), from("/broken")), 0);
    EXPECT_EQ(toolkit.boxes().size(), 2u); // no success message
    EXPECT_TRUE(mzbh().empty());
}

TEST_F(TranscoderInstallerTest, CancelledDownloadFails)
{
    const std::string target = run.file("part");
    int calls = 0;
    EXPECT_EQ(downloadFile(server.url("/tools/M3U8"), target,
                  [&](std::uint64_t, std::uint64_t) {
                      ++calls;
                      return false;
                  }),
        -1);
    EXPECT_GE(calls, 1);
    EXPECT_EQ(downloadFile("http://127.0.0.1:1/none", target), -1);
    EXPECT_EQ(downloadFile(server.url("/tools/M3U8"), run.path() + "/no/such/dir/file"), -1);
}

TEST(TranscoderIntactTest, SizeAndDigest)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("M3U8");
    std::ofstream(path) << "abc";
    const std::string sha = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"; // of "abc"
    EXPECT_TRUE(transcoderIntact(path, 3, sha));
    EXPECT_FALSE(transcoderIntact(path, 4, sha));
    EXPECT_FALSE(transcoderIntact(path, 3, std::string(64, '0')));
    EXPECT_FALSE(transcoderIntact(directory.file("missing"), 3, sha));
    EXPECT_FALSE(transcoderIntact(directory.path(), 3, sha));
}

} // namespace
