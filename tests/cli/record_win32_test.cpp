// The record on Windows: a file that is not a disk file (a pipe, a device)
// is refused at once, and the file stays as it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "record/record.h"

namespace {

constexpr const char* kPipeName = "\\\\.\\pipe\\vmc-record-test";
constexpr DWORD kPipeBufferBytes = 4096;  // any size: nothing is meant to go through

TEST(RecordWin32, APipeIsRefused) {
    HANDLE pipe = CreateNamedPipeA(kPipeName, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1,
                                   kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string error;
    EXPECT_FALSE(appendRecord(kPipeName, "{}\n", error));
    EXPECT_EQ(error, std::string(kPipeName) + ": not a regular file");
    CloseHandle(pipe);
}

TEST(RecordWin32, ADeviceIsRefused) {
    std::string error;
    EXPECT_FALSE(appendRecord("NUL", "{}\n", error));
    EXPECT_EQ(error, "NUL: not a regular file");
}

}  // namespace
