// The record on Windows: a file that is not a disk file (a pipe, a device)
// is refused at once, and the file stays as it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "record/record.h"
#include "sys/sys.h"

namespace {

constexpr const char* kPipeName = "\\\\.\\pipe\\vmc-record-test";
constexpr DWORD kPipeBufferBytes = 4096;  // any size: nothing is meant to go through

TEST(RecordWin32, APipeIsRefused) {
    HANDLE pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1,
                                   kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string error;
    EXPECT_FALSE(appendRecord(kPipeName, "{}\n", error));
    EXPECT_EQ(error, std::string(kPipeName) + ": to nie jest zwykly plik");
    CloseHandle(pipe);
}

TEST(RecordWin32, ADeviceIsRefused) {
    std::string error;
    EXPECT_FALSE(appendRecord("NUL", "{}\n", error));
    EXPECT_EQ(error, "NUL: to nie jest zwykly plik");
}

// The one place that finds the state folder: the record and the cache are both in it.
TEST(StateFolder, IsInLocalAppData) {
    const char* saved = std::getenv("LOCALAPPDATA");
    const std::string kept = saved ? saved : "";
    ASSERT_EQ(_putenv_s("LOCALAPPDATA", "C:\\Users\\t\\AppData\\Local"), 0);
    EXPECT_EQ(stateFolder(), "C:\\Users\\t\\AppData\\Local\\vmc-updater");
    EXPECT_EQ(defaultRecordPath(), "C:\\Users\\t\\AppData\\Local\\vmc-updater\\runs.jsonl");
    EXPECT_EQ(defaultCacheFolder(), "C:\\Users\\t\\AppData\\Local\\vmc-updater\\cache");
    ASSERT_EQ(_putenv_s("LOCALAPPDATA", ""), 0);  // removes it
    EXPECT_EQ(stateFolder(), "");
    EXPECT_EQ(defaultRecordPath(), "");
    EXPECT_EQ(defaultCacheFolder(), "");
    _putenv_s("LOCALAPPDATA", kept.c_str());
}

}  // namespace
