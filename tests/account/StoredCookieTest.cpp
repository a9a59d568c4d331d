/*
 * Checks that a login cookie written to the ini file is sealed there and comes back unchanged,
 * while the key that seals it sits in a separate file under XDG_CONFIG_HOME. Tests go through
 * writeStoredCookie and readStoredCookie, and reach around them to the raw ini value and key file
 * to inspect or damage either one. A read that cannot produce a cookie is expected to give an
 * empty string. The environment variable is process-wide, so each test points it at its own
 * directory before the first call.
 */
#include "account/StoredCookie.h"

#include "TemporaryDirectory.h"
#include "support/AtomicFile.h"
#include "support/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace mirevan::account;
using mirevan::support::configIniPath;
using mirevan::support::readIniValue;
using mirevan::support::readWholeFile;
using mirevan::support::writeIniValue;

class StoredCookieTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Never touch the real user's key.
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    }

    // Returns the raw text from the ini file without unsealing it, so tests can compare sealed
    // values or put one back later.
    std::string storedValue() const { return readIniValue(configIniPath(run.path()), "账号", "cookie"); }

    TemporaryDirectory run;
    TemporaryDirectory config;
    const std::string cookie = "ko_token=e7d1f0c2a9; uid=u_5f3e; nick=小明";
};

TEST_F(StoredCookieTest, RoundTripKeepsTheCookieOutOfTheFile)
{
    ASSERT_TRUE(writeStoredCookie(run.path(), cookie));
    EXPECT_EQ(readStoredCookie(run.path()), cookie);

    // If the file were missing, the empty fallback would satisfy both "not found" checks below;
    // the check for the sealed prefix is what rules that out.
    const std::string file = readWholeFile(configIniPath(run.path())).value_or("");
    EXPECT_EQ(file.find("ko_token"), std::string::npos);
    EXPECT_EQ(file.find("e7d1f0c2a9"), std::string::npos);
    EXPECT_NE(file.find("[账号]\ncookie={secretbox}"), std::string::npos) << file;

    // The key was made on first use, private to the user.
    EXPECT_EQ(cookieKeyPath(), config.path() + "/mirevan/key");
    struct stat info = {};
    ASSERT_EQ(::stat(cookieKeyPath().c_str(), &info), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so nothing beyond
    // owner read and write passes.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 32);
}

TEST_F(StoredCookieTest, EachWriteSealsAfreshUnderTheSameKey)
{
    ASSERT_TRUE(writeStoredCookie(run.path(), cookie));
    const std::string first = storedValue();
    const auto key = readWholeFile(cookieKeyPath());
    ASSERT_TRUE(writeStoredCookie(run.path(), cookie));
    EXPECT_NE(storedValue(), first); // a new nonce every time
    EXPECT_EQ(readWholeFile(cookieKeyPath()), key);
    EXPECT_EQ(readStoredCookie(run.path()), cookie);
}

TEST_F(StoredCookieTest, AValueInTheClearIsNotTaken)
{
    // Whoever can write the file cannot hand the program a session of their choice.
    std::ofstream(configIniPath(run.path())) << "[账号]\r\ncookie=ko_token=abc; uid=1\r\n";
    EXPECT_EQ(readStoredCookie(run.path()), "");
}

TEST_F(StoredCookieTest, AKeyThatCannotBeMadeStoresNothing)
{
    // A directory at the path itself cannot be opened for writing as a file, even by root, which a
    // permission bit would not guarantee.
    std::filesystem::create_directories(cookieKeyPath()); // a directory in the key's place
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeStoredCookie(run.path(), cookie));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(storedValue(), "");
}

TEST_F(StoredCookieTest, ValuesThatCannotBeUnsealedGiveNoCookie)
{
    ASSERT_TRUE(writeStoredCookie(run.path(), cookie));
    const std::string sealed = storedValue();
    const std::string path = configIniPath(run.path());

    // These go in through writeIniValue, which bypasses sealing. The last one keeps the prefix and
    // the length and changes only the tail.
    for (const std::string& broken : {std::string("{secretbox}"), std::string("{secretbox}not base64!"),
             std::string("{secretbox}QUJD"), sealed.substr(0, sealed.size() - 4) + "AAAA"}) {
        ASSERT_TRUE(writeIniValue(path, "账号", "cookie", broken));
        EXPECT_EQ(readStoredCookie(run.path()), "") << broken;
    }

    // A sealed value from another user's key, or after the key was lost.
    ASSERT_TRUE(writeIniValue(path, "账号", "cookie", sealed));
    std::filesystem::remove(cookieKeyPath());
    EXPECT_EQ(readStoredCookie(run.path()), "");
    ASSERT_TRUE(writeStoredCookie(run.path(), "other=1")); // makes a new key
    // The write above replaced the stored value too, so the old sealed text is put back to face
    // the new key.
    ASSERT_TRUE(writeIniValue(path, "账号", "cookie", sealed));
    EXPECT_EQ(readStoredCookie(run.path()), "");
}

TEST_F(StoredCookieTest, OtherContentOfTheFileSurvives)
{
    const std::string path = configIniPath(run.path());
    std::ofstream(path) << "; 手写的注释\n[窗口]\nleft=50\n[账号]\ncookie=old=1\nnote=保留\n";
    ASSERT_TRUE(writeStoredCookie(run.path(), cookie));
    const std::string file = readWholeFile(path).value_or("");
    // Position 0 means the file still starts with the comment and the other section, and that the
    // cookie was replaced in place.
    EXPECT_EQ(file.find("; 手写的注释\n[窗口]\nleft=50\n[账号]\ncookie={secretbox}"), 0u) << file;
    EXPECT_NE(file.find("\nnote=保留\n"), std::string::npos) << file;
    EXPECT_EQ(readStoredCookie(run.path()), cookie);
}

TEST_F(StoredCookieTest, MissingFileOrKeyGivesNoCookie)
{
    EXPECT_EQ(readStoredCookie(run.path()), "");
    std::ofstream(configIniPath(run.path())) << "[账号]\nname=x\n";
    EXPECT_EQ(readStoredCookie(run.path()), "");
}

TEST_F(StoredCookieTest, UnusableKeyIsReplacedAndSaysSo)
{
    // Lengths 0, 5 and 33 all miss the 32 bytes of a usable key; 33 shows that a longer file is
    // not simply cut.
    for (const std::string& broken : {std::string(), std::string("short"), std::string(33, 'k')}) {
        std::filesystem::create_directories(config.path() + "/mirevan");
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // the write reads them. Later passes truncate the key made by the pass before.
        std::ofstream(cookieKeyPath()) << broken;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(writeStoredCookie(run.path(), cookie));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(cookieKeyPath()), std::string::npos) << said;
        EXPECT_EQ(readStoredCookie(run.path()), cookie);
        struct stat info = {};
        ASSERT_EQ(::stat(cookieKeyPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_size, 32);
    }
}

TEST_F(StoredCookieTest, ConfigIsPrivateAndCookiesWithControlCharactersAreDropped)
{
    const std::string path = configIniPath(run.path());
    std::ofstream(path) << "[账号]\nnote=1\n";
    ::chmod(path.c_str(), 0666);
    // The whole pair goes, not just the offending character: b and c vanish, a and d stay.
    ASSERT_TRUE(writeStoredCookie(run.path(), "a=1; b=2\x01x; c=\t3; d=4"));
    EXPECT_EQ(readStoredCookie(run.path()), "a=1; d=4");
    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The file was set to 0666 explicitly, whatever the umask, so 0600 here must come from the
    // write.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

} // namespace
