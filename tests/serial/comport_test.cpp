// The serial port against a real line: a pty natively, a socat null modem
// under Wine. The same cases run on both halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "far_end.h"
#include "serial/comport.h"
#include "sys/wake.h"

namespace {
using Clock = std::chrono::steady_clock;

// The port under test and the value the worker uses while it looks for the VMC.
constexpr const char* kPort = "COM1";
constexpr unsigned long kSearchTimeoutMs = 20;
constexpr unsigned long kProgramTimeoutMs = 2000;

// Long enough for bytes to cross a loaded machine (and socat, under Wine).
constexpr unsigned long kSettleMs = 150;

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

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(port.open(kPort, baudrate, kSearchTimeoutMs), 1);
        far_end::drain();
    }

    // Sends from the far end and waits until the bytes can have arrived.
    void sendAndSettle(const std::vector<unsigned char>& bytes) {
        ASSERT_TRUE(far_end::send(bytes.data(), bytes.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    }

    ComPort port;
};

TEST_F(ComPortTest, OpenOfAnOpenPortGivesZeroAndTheLineStillWorks) {
    EXPECT_EQ(port.open(kPort, baudrate, kSearchTimeoutMs), 0);
    sendAndSettle({0x02});
    unsigned char b = 0;
    ASSERT_EQ(port.read(&b, 1), 1);
    EXPECT_EQ(b, 0x02);
}

TEST_F(ComPortTest, AHeldPortDoesNotOpenTwiceAndOpensOnceReleased) {
    if (const char* why = far_end::sharedOpenAllowed()) GTEST_SKIP() << why;
    ComPort other;
    EXPECT_EQ(other.open(kPort, baudrate, kSearchTimeoutMs), 0);
    port.close();
    EXPECT_EQ(other.open(kPort, baudrate, kSearchTimeoutMs), 1);
}

TEST(ComPortClosed, EveryTransferFailsAndCloseIsHarmless) {
    ComPort port;
    unsigned char b = 0x55;
    EXPECT_EQ(port.read(&b, 1), 0);
    EXPECT_EQ(port.write(&b, 1), 0);
    EXPECT_EQ(port.flush(), 0);
    EXPECT_EQ(port.setTimeOut(kSearchTimeoutMs), 0);
    EXPECT_EQ(port.close(), 1);
    EXPECT_EQ(port.close(), 1);
    EXPECT_EQ(b, 0x55);
}

// A port that is absent, or that is no serial device at all, does not open,
// leaves the object closed, and the next open of a good port works.
TEST(ComPortUnusable, FailedOpenLeavesThePortClosedAndReusable) {
    ASSERT_TRUE(far_end::makePlainFile("COM3"));
    for (const char* name : {"COM7", "COM3"}) {
        SCOPED_TRACE(name);
        ComPort port;
        EXPECT_EQ(port.open(name, baudrate, kSearchTimeoutMs), 0);
        unsigned char b = 0;
        EXPECT_EQ(port.write(&b, 1), 0);
        EXPECT_EQ(port.read(&b, 1), 0);
        EXPECT_EQ(port.open(name, baudrate, kSearchTimeoutMs), 0);  // tried again, not stuck
        EXPECT_EQ(port.open(kPort, baudrate, kSearchTimeoutMs), 1);
        EXPECT_EQ(port.close(), 1);
    }
}

// With nothing arriving a read of n bytes gives up after t * n + t ms.
struct Silence {
    unsigned long t;
    unsigned long count;
    long long expectMs;
};

class ComPortSilence : public ComPortTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(ComPortSilence, ReadGivesUpAfterTheTotalTime) {
    const Silence& c = GetParam();
    ASSERT_NE(port.setTimeOut(c.t), 0);
    std::vector<unsigned char> buf(c.count);
    auto start = Clock::now();
    EXPECT_EQ(port.read(buf.data(), c.count), 0);
    long long ms = msSince(start);
    EXPECT_GE(ms, c.expectMs * 9 / 10) << "gave up early";
    EXPECT_LE(ms, c.expectMs + 1500) << "waited too long";
    std::printf("silent read of %lu with t=%lu: %lld ms (rule: %lld)\n", c.count, c.t, ms,
                c.expectMs);
}

INSTANTIATE_TEST_SUITE_P(TimeOutRule, ComPortSilence,
                         ::testing::Values(Silence{kSearchTimeoutMs, 1, 40},
                                           Silence{kSearchTimeoutMs, 59, 1200},
                                           Silence{kProgramTimeoutMs, 1, 4000}));

// A stop raised on another thread ends a read that would wait 20 s, and a
// pause, at once: the read gives 0 as a time-out does.
TEST_F(ComPortTest, AStopEndsAReadAndAPauseAtOnce) {
    constexpr unsigned long kLongTimeoutMs = 10000;  // one byte: 20 s
    WakeEvent stop;
    port.wakeOn(&stop);
    ASSERT_NE(port.setTimeOut(kLongTimeoutMs), 0);
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.raise();
    });
    unsigned char b = 0;
    auto start = Clock::now();
    EXPECT_EQ(port.read(&b, 1), 0);
    const long long readMs = msSince(start);
    stopper.join();
    start = Clock::now();
    port.pause(kLongTimeoutMs);
    const long long pauseMs = msSince(start);
    port.wakeOn(nullptr);
    EXPECT_GE(readMs, 150);
    EXPECT_LT(readMs, 5000) << "the stop did not end the read";
    EXPECT_LT(pauseMs, 5000) << "the stop did not end the pause";
    // The line still works for the next run.
    ASSERT_NE(port.setTimeOut(kSearchTimeoutMs), 0);
    sendAndSettle({0x02});
    ASSERT_EQ(port.read(&b, 1), 1);
    EXPECT_EQ(b, 0x02);
}

TEST_F(ComPortTest, SenderThatStopsEndsTheReadOneIntervalAfterItsLastByte) {
    std::vector<unsigned char> ten(10);
    for (int i = 0; i < 10; i++) ten[i] = static_cast<unsigned char>(0xA0 + i);
    sendAndSettle(ten);
    unsigned char buf[59] = {};
    auto start = Clock::now();
    EXPECT_EQ(port.read(buf, sizeof buf), 0);
    long long ms = msSince(start);
    // The bytes were there at once; only the 20 ms gap after them remains,
    // far below the 1200 ms of a read that gets nothing.
    EXPECT_GE(ms, static_cast<long long>(kSearchTimeoutMs) * 3 / 4) << "did not wait for the gap";
    EXPECT_LT(ms, 600);
    EXPECT_TRUE(std::equal(ten.begin(), ten.end(), buf)) << "the bytes that came stand in front";
    std::printf("59-byte read, sender stopped after 10: %lld ms\n", ms);
}

TEST_F(ComPortTest, SteadySlowBytesAreNotCutOff) {
    // Gaps of 30 ms stay inside an interval of 200 ms.
    constexpr unsigned long kSlowTimeoutMs = 200;
    constexpr int kCount = 5;
    ASSERT_NE(port.setTimeOut(kSlowTimeoutMs), 0);
    std::thread sender([] {
        for (int i = 0; i < kCount; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            unsigned char b = static_cast<unsigned char>(i + 1);
            far_end::send(&b, 1);
        }
    });
    unsigned char buf[kCount] = {};
    int ok = port.read(buf, kCount);
    sender.join();
    EXPECT_EQ(ok, 1);
    for (int i = 0; i < kCount; i++) EXPECT_EQ(buf[i], i + 1);
}

TEST_F(ComPortTest, ShortReadsTakeWaitingBytesInOrder) {
    sendAndSettle({1, 2, 3, 4, 5});
    unsigned char a[3] = {}, b[2] = {}, c = 0;
    ASSERT_EQ(port.read(a, 3), 1);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[2], 3);
    ASSERT_EQ(port.read(b, 2), 1);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[1], 5);
    EXPECT_EQ(port.read(&c, 1), 0) << "nothing is left";
}

// Every byte value crosses unchanged both ways: no CR/LF translation, no
// XON/XOFF taken out of the stream, no NUL stripped, no parity marks.
TEST_F(ComPortTest, AllByteValuesCrossUnchangedBothWays) {
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; i++) all[i] = static_cast<unsigned char>(i);

    ASSERT_EQ(port.write(all.data(), all.size()), 1);
    std::vector<unsigned char> seen(all.size());
    ASSERT_EQ(far_end::receive(seen.data(), seen.size(), 3000), all.size());
    EXPECT_EQ(seen, all);

    ASSERT_NE(port.setTimeOut(kProgramTimeoutMs), 0);
    ASSERT_TRUE(far_end::send(all.data(), all.size()));
    std::vector<unsigned char> got(all.size());
    ASSERT_EQ(port.read(got.data(), got.size()), 1);
    EXPECT_EQ(got, all);
}

// A write larger than every queue on the way waits until all of it went.
TEST_F(ComPortTest, LargeWriteWaitsUntilEveryByteWent) {
    constexpr size_t kBig = 64 * 1024;
    std::vector<unsigned char> out(kBig);
    for (size_t i = 0; i < kBig; i++) out[i] = static_cast<unsigned char>(i * 7 + i / 256);
    std::vector<unsigned char> in(kBig);
    size_t got = 0;
    std::thread reader([&] { got = far_end::receive(in.data(), in.size(), 20000); });
    EXPECT_EQ(port.write(out.data(), out.size()), 1);
    reader.join();
    ASSERT_EQ(got, kBig);
    EXPECT_EQ(in, out);
}

// A line that stops taking bytes (the far end reads nothing) ends a write
// that cannot go within the time its bytes take on the wire plus the margin;
// the port closes and opens again afterwards.
TEST_F(ComPortTest, WriteThatTheLineDoesNotTakeEndsWithinItsBound) {
    // A fast rate keeps the bound short; 256 KiB is far more than the pty,
    // or socat and its two ptys under Wine, can hold.
    constexpr unsigned long kFastBaud = 921600;
    constexpr size_t kStuck = 256 * 1024;
    // Room for a loaded machine beyond the bound itself.
    constexpr long long kLateMs = 3000;
    port.close();
    ASSERT_EQ(port.open(kPort, kFastBaud, kSearchTimeoutMs), 1);
    std::vector<unsigned char> out(kStuck, 0x5A);
    const long long bound = static_cast<long long>(writeTimeoutMs(kStuck, kFastBaud));
    auto start = Clock::now();
    EXPECT_EQ(port.write(out.data(), out.size()), 0);
    long long ms = msSince(start);
    EXPECT_LE(ms, bound + kLateMs) << "the write did not end at its bound";
    std::printf("write of %zu bytes into a line that takes none: %lld ms (bound %lld)\n", kStuck,
                ms, bound);
    auto closing = Clock::now();
    EXPECT_EQ(port.close(), 1);
    EXPECT_LT(msSince(closing), kLateMs) << "the close waited on the bytes that did not go";
    // Whatever was still on its way is gone before the next case.
    unsigned char sink[4096];
    while (far_end::receive(sink, sizeof sink, kSettleMs) > 0) {
    }
    ASSERT_EQ(port.open(kPort, baudrate, kSearchTimeoutMs), 1);
    unsigned char b = 0x33, seen = 0;
    EXPECT_EQ(port.write(&b, 1), 1);
    ASSERT_EQ(far_end::receive(&seen, 1, 3000), 1u);
    EXPECT_EQ(seen, 0x33);
}

TEST(WriteTimeout, BitsOnTheWireRoundedUpPlusTheMargin) {
    const struct {
        unsigned long count, baud, ms;
    } cases[] = {
        {0, 115200, kWriteMarginMs},
        {1, 115200, 1 + kWriteMarginMs},         // 0.087 ms rounds up to 1
        {512, 115200, 45 + kWriteMarginMs},      // 44.4 ms: one flash block
        {1029, 115200, 90 + kWriteMarginMs},     // 89.3 ms: one 1 KiB YMODEM packet
        {11520, 115200, 1000 + kWriteMarginMs},  // exactly one second of line
        {960, 9600, 1000 + kWriteMarginMs},
        {1, 0, kWriteMarginMs},  // no rate known: the margin alone
    };
    for (const auto& c : cases)
        EXPECT_EQ(writeTimeoutMs(c.count, c.baud), c.ms) << c.count << " bytes at " << c.baud;
}

TEST_F(ComPortTest, FlushDiscardsWaitingInput) {
    sendAndSettle({9, 9, 9});
    EXPECT_EQ(port.flush(), 1);
    unsigned char b = 0;
    EXPECT_EQ(port.read(&b, 1), 0);
    sendAndSettle({7});
    ASSERT_EQ(port.read(&b, 1), 1);
    EXPECT_EQ(b, 7);
}

TEST_F(ComPortTest, CloseReleasesThePortAndEndsTransfers) {
    EXPECT_EQ(port.close(), 1);
    unsigned char b = 0;
    EXPECT_EQ(port.read(&b, 1), 0);
    EXPECT_EQ(port.write(&b, 1), 0);
    EXPECT_EQ(port.open(kPort, baudrate, kSearchTimeoutMs), 1);
}

}  // namespace
