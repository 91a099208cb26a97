// Files from outside the program: a regular file is read whole within its
// bound; anything else (a folder, a file larger than the bound, a FIFO, a
// device, a link where none is followed, another user's file) is refused at
// once, unread, with its reason. The same table on both halves (Windows
// under Wine); the kinds of file that only POSIX has in files_posix_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "sys/files.h"

namespace fs = std::filesystem;

namespace {

// A bound for the cases below, and a file past it that holds no data: its
// size (over 4 GiB, past any 32-bit count) is all that may be looked at.
constexpr std::uint64_t kBound = 1000;
constexpr std::uint64_t kSparseBytes = 5ULL << 30;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vmc-files-test-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string make(const std::string& name, const std::string& data) {
        std::ofstream(dir / name, std::ios::binary) << data;
        return (dir / name).string();
    }

    fs::path dir;
};

TEST_F(Files, ARegularFileIsReadWholeAndAnythingElseRefusedUnread) {
    const std::string small = make("small.vmcfw", std::string(kBound, 'x'));
    const std::string empty = make("empty.vmcfw", "");
    const std::string over = make("over.vmcfw", std::string(kBound + 1, 'x'));
    const std::string sparse = make("sparse.bin", "");
    fs::resize_file(sparse, kSparseBytes);
    fs::create_directory(dir / "folder.vmcfw");
    const struct {
        std::string path;
        FileResult want;
        std::uint64_t size;  // as reported, when known
    } cases[] = {
        {small, FileResult::ok, kBound},
        {empty, FileResult::ok, 0},
        {over, FileResult::tooLarge, kBound + 1},
        {sparse, FileResult::tooLarge, kSparseBytes},
        {(dir / "folder.vmcfw").string(), FileResult::notRegular, 0},
        {(dir / "none.vmcfw").string(), FileResult::missing, 0},
    };
    for (const auto& c : cases) {
        std::string data = "left over";
        std::uint64_t size = 0;
        std::string error;
        const FileResult got =
            readFileBounded(c.path, FileRules{}, kBound, data, &size, &error, nullptr);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.path << ": " << error;
        EXPECT_EQ(size, c.size) << c.path;
        EXPECT_EQ(data.size(), c.want == FileResult::ok ? c.size : 0u) << c.path;
        if (c.want != FileResult::ok) {
            EXPECT_EQ(error.compare(0, c.path.size(), c.path), 0) << error;
        }
        std::uint64_t checked = 0;
        const FileResult look = checkFile(c.path, FileRules{}, &checked, nullptr);
        const bool regular = c.want == FileResult::ok || c.want == FileResult::tooLarge;
        EXPECT_EQ(static_cast<int>(look), static_cast<int>(regular ? FileResult::ok : c.want))
            << c.path;
        if (regular) {
            EXPECT_EQ(checked, c.size) << c.path;
        }
    }
}

TEST_F(Files, ARaisedStopEndsTheReading) {
    const std::string file = make("some.vmcfw", std::string(kBound, 'x'));
    WakeEvent stop;
    stop.raise();
    std::string data;
    EXPECT_EQ(readFileBounded(file, FileRules{}, kBound, data, nullptr, nullptr, &stop),
              FileResult::stopped);
    EXPECT_TRUE(data.empty());
}

TEST_F(Files, AFolderIsMadeAndAFileInItsPlaceRefused) {
    std::string error;
    const std::string folder = (dir / "state" / "vmc-updater" / "reports").string();
    EXPECT_TRUE(ownFolder(folder, false, error)) << error;  // missing, not made: nothing in it
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(ownFolder(folder, true, error)) << error;
    EXPECT_TRUE(fs::is_directory(folder));
    const std::string file = make("file", "x");
    EXPECT_FALSE(ownFolder(file, false, error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
}

}  // namespace
