// The serial port when its line goes: COM1's far end taken away under an open
// port, as pulling a USB adapter does (a pty's master closed natively, the
// null modem ended under Wine). A program of its own: the line does not come
// back for the other port tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "far_end.h"
#include "serial/comport.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "COM1";
constexpr unsigned long kSearchTimeoutMs = 20;
constexpr unsigned long kProgramTimeoutMs = 2000;
// Under Wine the null modem ends a moment after it is asked to (wine-run.sh
// looks for its file every 50 ms); a loaded machine takes longer still.
constexpr auto kPullBound = std::chrono::seconds(20);
// A transfer on a line that has gone fails without waiting for anything.
constexpr long long kAtOnceMs = 200;
// Long enough for bytes to cross a loaded machine (and socat, under Wine).
constexpr auto kSettle = std::chrono::milliseconds(150);

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(far_end::setUp(&why)) << why;
    }
    void TearDown() override { far_end::tearDown(); }
};
::testing::Environment* const kLine = ::testing::AddGlobalTestEnvironment(new LineEnvironment);

}  // namespace

// Silence is no lost line; a pulled one is, at once and for good: reads and
// writes fail without waiting, until the port is closed.
TEST(ComPortLost, PulledLineIsToldAsLostAndNotAsSilence) {
    ComPort port;
    ASSERT_EQ(port.open(kPort, baudrate, kSearchTimeoutMs), 1);
    EXPECT_EQ(port.openFailure(), OpenFailure::None);
    unsigned char probe = 0x64, b = 0;
    ASSERT_EQ(port.write(&probe, 1), 1);
    EXPECT_EQ(port.read(&b, 1), 0);  // nothing answers: silence
    EXPECT_FALSE(port.lost());
    const unsigned char hello = 0x02;
    ASSERT_TRUE(far_end::send(&hello, 1));
    std::this_thread::sleep_for(kSettle);

    ASSERT_TRUE(far_end::pull());
    ASSERT_EQ(port.setTimeOut(kProgramTimeoutMs), 1);
    const auto pulled = Clock::now();
    // What may have come before the line went is read; then the read fails.
    while (port.read(&b, 1) && Clock::now() - pulled < kPullBound) {
    }
    while (!port.lost() && Clock::now() - pulled < kPullBound) port.read(&b, 1);
    ASSERT_TRUE(port.lost()) << "the pulled line reads as silence";
    std::printf("pulled line told as lost after %lld ms\n", msSince(pulled));

    auto start = Clock::now();
    EXPECT_EQ(port.read(&b, 1), 0);
    EXPECT_EQ(port.write(&probe, 1), 0);
    EXPECT_EQ(port.clearReceived(), 0);
    EXPECT_LT(msSince(start), kAtOnceMs) << "a lost line was waited on";
    EXPECT_TRUE(port.lost());

    EXPECT_EQ(port.close(), 1);
    EXPECT_FALSE(port.lost());
}
