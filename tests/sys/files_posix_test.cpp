// What only POSIX has in the state folder or as --firmware: a FIFO that
// nobody writes, a device that never ends, a link (to a private key, say),
// a file or folder that another user may write. Each refused at once, unread,
// never opened in a way that could hold the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "sys/files.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBound = 4096;
// Refusing is immediate; a read that blocked would take forever. Generous
// for a loaded machine.
constexpr long long kAtOnceMs = 5000;

// The reasons are pinned in English; one case checks them in Polish.
class FilesPosix : public ::testing::Test {
protected:
    void SetUp() override {
        savedLanguage = textLanguage;
        textLanguage = Language::en;
        char pattern[] = "/tmp/vmc-files-posix-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        fs::remove_all(dir);
        textLanguage = savedLanguage;
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    Language savedLanguage = Language::pl;
};

TEST_F(FilesPosix, NoFifoDeviceOrLinkIsReadAndNoneHoldsTheCaller) {
    const std::string secret = path("id_secret");
    std::ofstream(secret) << "-----BEGIN PRIVATE KEY-----\n";
    ASSERT_EQ(::mkfifo(path("fifo.rec").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(secret.c_str(), path("key.rec").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", path("zero.bin").c_str()), 0);
    FileRules strict;
    strict.followLinks = false;
    strict.ownOnly = true;
    const struct {
        std::string path;
        FileRules rules;
        FileResult want;
    } cases[] = {
        {path("fifo.rec"), strict, FileResult::notRegular},
        {path("fifo.rec"), FileRules{}, FileResult::notRegular},
        {"/dev/zero", FileRules{}, FileResult::notRegular},
        {path("zero.bin"), FileRules{}, FileResult::notRegular},  // followed, and no file
        {path("key.rec"), strict, FileResult::link},
        {path("key.rec"), FileRules{}, FileResult::ok},  // --firmware may name a link
    };
    for (const auto& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        std::string data, error;
        EXPECT_EQ(static_cast<int>(
                      readFileBounded(c.path, c.rules, kBound, data, nullptr, &error, nullptr)),
                  static_cast<int>(c.want))
            << c.path << ": " << error;
        EXPECT_EQ(static_cast<int>(checkFile(c.path, c.rules, nullptr, nullptr)),
                  static_cast<int>(c.want))
            << c.path;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - began)
                      .count(),
                  kAtOnceMs)
            << c.path;
        if (c.want != FileResult::ok) {
            EXPECT_TRUE(data.empty()) << c.path;
        }
    }
}

TEST_F(FilesPosix, OnlyTheUsersOwnFileIsTakenWhereItMustBe) {
    const std::string file = path("0001.rec");
    std::ofstream(file) << "{}\n";
    FileRules own;
    own.ownOnly = true;
    std::string data, error;
    ASSERT_EQ(::chmod(file.c_str(), 0620), 0);
    EXPECT_EQ(readFileBounded(file, own, kBound, data, nullptr, &error, nullptr),
              FileResult::notOwn);
    EXPECT_NE(error.find("writable by other users"), std::string::npos) << error;
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(readFileBounded(file, own, kBound, data, nullptr, &error, nullptr), FileResult::ok);
    EXPECT_EQ(data, "{}\n");
}

TEST_F(FilesPosix, StateFoldersAreMadePrivateAndOthersWritableOnesRefused) {
    std::string error;
    // Made: 0700, its missing parents too.
    const std::string made = path("state/vmc-updater/cache");
    ASSERT_TRUE(ownFolder(made, true, error)) << error;
    struct stat st;
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // One that others may read (an earlier version made them 0755): tightened.
    ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
    ASSERT_TRUE(ownFolder(made, false, error)) << error;
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // One that others may write: refused with its reason, and left as it is.
    for (mode_t mode : {0770, 0707, 0777}) {
        ASSERT_EQ(::chmod(made.c_str(), mode), 0);
        error.clear();
        EXPECT_FALSE(ownFolder(made, false, error)) << std::oct << mode;
        EXPECT_EQ(error, made + " is writable by other users: refused");
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    // In Polish, the same refusal in Polish words.
    textLanguage = Language::pl;
    EXPECT_FALSE(ownFolder(made, false, error));
    EXPECT_EQ(error, made + ": inni uzytkownicy moga go zapisywac: odrzucono");
    textLanguage = Language::en;
    ASSERT_EQ(::chmod(made.c_str(), 0700), 0);
    // Below a folder that others may write, it could be swapped: refused.
    ASSERT_EQ(::chmod(path("state/vmc-updater").c_str(), 0777), 0);
    EXPECT_FALSE(ownFolder(made, false, error));
    EXPECT_NE(error.find("parent folder is open to other users"), std::string::npos) << error;
    EXPECT_FALSE(ownStateFolder(path("state/vmc-updater"), false, error));
    ASSERT_EQ(::chmod(path("state/vmc-updater").c_str(), 0700), 0);
    // A link in the folder's place: refused, never followed.
    ASSERT_EQ(::symlink(made.c_str(), path("link").c_str()), 0);
    EXPECT_FALSE(ownFolder(path("link"), true, error));
    EXPECT_EQ(error, path("link") + " is a symbolic link: refused");
}

}  // namespace
