/*
 * Runs ensureTranscoder against a temporary directory and a local HTTP server, and checks its
 * result, the order of the prompts and the files it leaves behind. SetUp loads the reference
 * transcoder and registers routes that serve it intact, serve it one byte too long, or answer with
 * an error page. A test picks its route through prompts(), whose callbacks append to `said`, and
 * mzbh() lists what ended up in the transcoder directory. The last test calls transcoderIntact
 * directly on small files and needs no server.
 */
#include "convert/TranscoderInstaller.h"

#include "support/AtomicFile.h"
#include "support/ShopProfile.h"
#include "web/FileDownload.h"
#include "web/TestServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using namespace mirevan::convert;
using mirevan::support::readWholeFile;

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
        http.Get("/tools/M3U8", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(transcoder, "application/octet-stream");
        });
        // One byte over the reference size: the content starts out right, so the size limit has to
        // stop it.
        http.Get("/oversized", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(transcoder + "x", "application/octet-stream");
        });
        // The error comes with a body, which must not end up on disk as the transcoder.
        http.Get("/broken", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("<html>404 Not Found</html>", "text/html");
        });
        server.start();
    }

    // Prompts that answer `install` and record what was asked and told, downloading from `path`
    // of the test server whatever the shop profile names.
    InstallPrompts prompts(bool install, const std::string& path)
    {
        // The callbacks hold `this`, so the prompts must not outlive the fixture; `install` and
        // `path` are copied.
        return {
            .confirmInstall =
                [this, install] {
                    said.push_back("install?");
                    return install;
                },
            .downloadStarting = [this] { said.push_back("downloading"); },
            .download =
                [this, path](const std::string&, const std::string& target, std::uint64_t maxBytes) {
                    // The installer's own byte limit is passed to the real downloader, so the
                    // tests exercise that limit too.
                    return mirevan::web::downloadFile(server.url(path), target, {}, maxBytes).ok();
                },
            .installed = [this] { said.push_back("installed"); },
        };
    }
    std::vector<std::string> mzbh() const
    {
        std::vector<std::string> names;
        // With an error code, a missing directory gives an empty list instead of an exception. An
        // empty result therefore means no directory or nothing in it.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(transcoderDirectory(run.path()), ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }

    TemporaryDirectory run;
    TestServer server;
    std::string transcoder;
    std::vector<std::string> said;
};

TEST_F(TranscoderInstallerTest, IntactTranscoderIsAcceptedWithoutAWord)
{
    std::filesystem::create_directory(transcoderDirectory(run.path()));
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before the installer looks at it.
    std::ofstream(transcoderPath(run.path()), std::ios::binary) << transcoder;
    // The prompts would agree to an install, so an empty `said` shows that the file on disk was
    // enough.
    EXPECT_TRUE(ensureTranscoder(mirevan::support::shopProfile, run.path(), prompts(true, "/tools/M3U8")));
    EXPECT_TRUE(said.empty());
}

TEST_F(TranscoderInstallerTest, InstallsAfterTheUserAgrees)
{
    EXPECT_TRUE(ensureTranscoder(mirevan::support::shopProfile, run.path(), prompts(true, "/tools/M3U8")));
    EXPECT_EQ(said, (std::vector<std::string> {"install?", "downloading", "installed"}));
    // Its name on the web is learnt with the install, so that no lesson waits for it.
    std::vector<std::string> installed = mzbh();
    // Directory order is unspecified; sorted, the dot file comes before "M3U8".
    std::ranges::sort(installed);
    EXPECT_EQ(installed, (std::vector<std::string> {".M3U8.agent", "M3U8"}));
    // The leading line end requires "Lavf/" to start a line below the first one.
    EXPECT_NE(readWholeFile(transcoderDirectory(run.path()) + "/.M3U8.agent").value_or("").find("\nLavf/"),
        std::string::npos);
    // HTTP content carries no file mode, so the installer must make the file executable for its
    // owner.
    struct stat info = {};
    ASSERT_EQ(::stat(transcoderPath(run.path()).c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

TEST_F(TranscoderInstallerTest, RightSizeWrongDigestIsOfferedAgain)
{
    std::string tampered = transcoder;
    // Flipping one bit in the middle keeps the size, so the digest alone can tell the difference.
    tampered[tampered.size() / 2] ^= 1;
    std::filesystem::create_directory(transcoderDirectory(run.path()));
    std::ofstream(transcoderPath(run.path()), std::ios::binary) << tampered;
    EXPECT_FALSE(ensureTranscoder(mirevan::support::shopProfile, run.path(), prompts(false, "/tools/M3U8")));
    EXPECT_EQ(said, std::vector<std::string> {"install?"});
}

TEST_F(TranscoderInstallerTest, ErrorPageIsRejectedAndLeavesNothing)
{
    EXPECT_FALSE(ensureTranscoder(mirevan::support::shopProfile, run.path(), prompts(true, "/broken")));
    EXPECT_EQ(said, (std::vector<std::string> {"install?", "downloading"})); // no success
    // Hidden names are listed too, so neither a partial download nor an agent file may remain.
    EXPECT_TRUE(mzbh().empty());
}

TEST_F(TranscoderInstallerTest, DownloadStopsAtTheExpectedSize)
{
    EXPECT_FALSE(ensureTranscoder(mirevan::support::shopProfile, run.path(), prompts(true, "/oversized")));
    EXPECT_EQ(said, (std::vector<std::string> {"install?", "downloading"}));
    EXPECT_TRUE(mzbh().empty());
}

TEST(TranscoderIntactTest, SizeAndDigest)
{
    TemporaryDirectory directory;
    const std::string path = directory.file("M3U8");
    std::ofstream(path) << "abc";
    const std::string sha = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"; // of "abc"
    // Size and digest must both match: "abc" is 3 bytes, and the next two calls each change one of
    // the two.
    EXPECT_TRUE(transcoderIntact(path, 3, sha));
    EXPECT_FALSE(transcoderIntact(path, 4, sha));
    EXPECT_FALSE(transcoderIntact(path, 3, std::string(64, '0')));
    EXPECT_FALSE(transcoderIntact(directory.file("missing"), 3, sha));
    EXPECT_FALSE(transcoderIntact(directory.path(), 3, sha));
    ASSERT_EQ(::mkfifo(directory.file("fifo").c_str(), 0700), 0); // a blocking open would hang
    EXPECT_FALSE(transcoderIntact(directory.file("fifo"), 3, sha));
}

} // namespace
