// The record on POSIX: a write cut short by a full disk (here a file-size
// limit, which any user may set) leaves the file as it was, and a file that
// is not a regular one (a FIFO without a reader, a device) is refused at
// once instead of holding the run's end in open().
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "record/record.h"
#include "sys/sys.h"

namespace fs = std::filesystem;

namespace {

// A record call that has not returned by then hangs: the child is ended by
// SIGALRM and the test fails instead of waiting for ctest's time-out.
constexpr unsigned kHangSeconds = 30;
// The child's exit statuses.
constexpr int kChildRefused = 0;
constexpr int kChildWrote = 1;

class RecordPosix : public ::testing::Test {
protected:
    fs::path dir;
    fs::path file;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vmc-record-posix-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "runs.jsonl";
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // appendRecord in a child process, under a file-size limit of limit
    // bytes when limit > 0 (SIGXFSZ ignored, so the write fails with EFBIG
    // rather than ending the process). Its error text goes to *error.
    int appendInChild(const std::string& line, rlim_t limit, std::string* error) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            ::alarm(kHangSeconds);
            if (limit > 0) {
                ::signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {limit, limit};
                if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
            }
            std::string text;
            const bool wrote = appendRecord(file.string(), line, text);
            if (::write(pipeFds[1], text.data(), text.size()) < 0) ::_exit(4);
            ::_exit(wrote ? kChildWrote : kChildRefused);
        }
        ::close(pipeFds[1]);
        char buffer[512];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            error->append(buffer, static_cast<size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }
};

TEST_F(RecordPosix, AWriteCutShortLeavesTheFileAsItWas) {
    const std::string earlier = "{\"n\":1}\n{\"n\":2}\n";
    const std::string line = "{\"n\":3,\"pad\":\"" + std::string(300, 'x') + "\"}\n";
    // Room for no byte, one byte, and all but the line's last byte.
    for (size_t room : {size_t{0}, size_t{1}, line.size() - 1}) {
        SCOPED_TRACE("room " + std::to_string(room));
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << earlier;
        }
        std::string error;
        EXPECT_EQ(appendInChild(line, earlier.size() + room, &error), kChildRefused);
        EXPECT_NE(error.find("runs.jsonl"), std::string::npos) << error;
        EXPECT_EQ(contents(file), earlier) << "a fragment was left behind";
        // With room again, the next record stands on a line of its own.
        ASSERT_TRUE(appendRecord(file.string(), "{\"n\":4}\n", error)) << error;
        EXPECT_EQ(contents(file), earlier + "{\"n\":4}\n");
    }
}

TEST_F(RecordPosix, AFifoWithoutAReaderIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
    std::string error;
    EXPECT_EQ(appendInChild("{}\n", 0, &error), kChildRefused) << "hung or wrote: " << error;
    EXPECT_EQ(error, file.string() + ": to nie jest zwykly plik");
}

TEST_F(RecordPosix, ADeviceIsRefused) {
    // A symlink in the record's place that leads to a device.
    fs::create_symlink("/dev/null", file);
    std::string error;
    EXPECT_FALSE(appendRecord(file.string(), "{}\n", error));
    EXPECT_EQ(error, file.string() + ": to nie jest zwykly plik");
}

TEST_F(RecordPosix, AWriterThatKeepsTheLockIsWaitedForOnlySoLong) {
    {
        std::ofstream out(file, std::ios::binary);
        out << "{\"n\":1}\n";
    }
    const int holder = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::string error;
    EXPECT_EQ(appendInChild("{\"n\":2}\n", 0, &error), kChildRefused);
    EXPECT_EQ(error, file.string() + ": zablokowany przez inny program");
    ::close(holder);
    EXPECT_TRUE(appendRecord(file.string(), "{\"n\":2}\n", error)) << error;
    EXPECT_EQ(contents(file), "{\"n\":1}\n{\"n\":2}\n");
}

// The one place that finds the state folder: the record and the cache are
// both in it, by the base directory convention.
TEST(StateFolder, FollowsXdgStateHomeElseHome) {
    const char* savedXdg = std::getenv("XDG_STATE_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";
    const struct {
        const char* xdg;   // nullptr: unset
        const char* home;  // nullptr: unset
        const char* want;
    } cases[] = {
        {"/var/state", "/home/t", "/var/state/vmc-updater"},
        {"relative/state", "/home/t", "/home/t/.local/state/vmc-updater"},  // ignored
        {"", "/home/t", "/home/t/.local/state/vmc-updater"},
        {nullptr, "/home/t", "/home/t/.local/state/vmc-updater"},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        c.xdg ? setenv("XDG_STATE_HOME", c.xdg, 1) : unsetenv("XDG_STATE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(stateFolder(), c.want);
        const std::string want = c.want;
        EXPECT_EQ(defaultRecordPath(), want.empty() ? "" : want + "/runs.jsonl");
        EXPECT_EQ(defaultCacheFolder(), want.empty() ? "" : want + "/cache");
    }
    savedXdg ? setenv("XDG_STATE_HOME", xdg.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    savedHome ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}

}  // namespace
