// The one wait of a run: a pause, or a wait for something to become ready,
// that a stop raised on another thread ends at once. Real clock, generous
// bounds: each long wait would take 30 s unstopped.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sys/wake.h"

namespace {
using Clock = std::chrono::steady_clock;

// Far longer than any wait below that a stop ends.
constexpr unsigned long kLongMs = 30000;
// A stop comes this late, so that the wait has surely begun.
constexpr auto kStopAfter = std::chrono::milliseconds(100);
// A woken wait ends within this on a loaded machine; unstopped it takes kLongMs.
constexpr long long kWokenWithinMs = 10000;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Raises e from another thread after kStopAfter.
std::thread raiseLater(WakeEvent& e) {
    return std::thread([&e] {
        std::this_thread::sleep_for(kStopAfter);
        e.raise();
    });
}
}  // namespace

TEST(WakeEvent, StartsLoweredAndStaysRaised) {
    WakeEvent e;
    EXPECT_FALSE(e.raised());
    e.raise();
    e.raise();
    EXPECT_TRUE(e.raised());
    // A raised event ends every later wait at once, not only the first.
    for (int i = 0; i < 3; i++) EXPECT_FALSE(pauseUnlessStopped(kLongMs, &e));
}

TEST(Pause, AStopFromAnotherThreadEndsIt) {
    WakeEvent stop;
    const auto start = Clock::now();
    std::thread t = raiseLater(stop);
    EXPECT_FALSE(pauseUnlessStopped(kLongMs, &stop));
    const long long ms = msSince(start);
    t.join();
    EXPECT_GE(ms, 90);
    EXPECT_LT(ms, kWokenWithinMs);
}

TEST(Pause, WithoutAStopItRunsItsTime) {
    WakeEvent stop;
    const auto start = Clock::now();
    EXPECT_TRUE(pauseUnlessStopped(200, &stop));
    EXPECT_GE(msSince(start), 190);
    EXPECT_TRUE(pauseUnlessStopped(50, nullptr));
}

TEST(WaitFor, ReadyWhenWhatItWatchesIsSignalled) {
    WakeEvent stop, watched;
    std::thread t = raiseLater(watched);
    const auto start = Clock::now();
    EXPECT_EQ(waitFor(watched.waitable(), false, kLongMs, &stop), WaitResult::ready);
    t.join();
    EXPECT_LT(msSince(start), kWokenWithinMs);
}

TEST(WaitFor, TheStopWinsAndEndsIt) {
    WakeEvent stop, watched;
    std::thread t = raiseLater(stop);
    const auto start = Clock::now();
    EXPECT_EQ(waitFor(watched.waitable(), false, kWaitForever, &stop), WaitResult::stopped);
    t.join();
    EXPECT_LT(msSince(start), kWokenWithinMs);
    watched.raise();
    EXPECT_EQ(waitFor(watched.waitable(), false, kLongMs, &stop), WaitResult::stopped);
}

TEST(WaitFor, TimesOutWhenNothingHappens) {
    WakeEvent stop, watched;
    const auto start = Clock::now();
    EXPECT_EQ(waitFor(watched.waitable(), false, 150, &stop), WaitResult::timedOut);
    EXPECT_GE(msSince(start), 140);
    EXPECT_EQ(waitFor(kNothingToWaitOn, false, 50, nullptr), WaitResult::timedOut);
}
