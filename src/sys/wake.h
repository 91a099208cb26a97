// One way to wait that a stop wakes: every pause, connection, receive and
// serial read of a run waits here, beside an event that another thread (or,
// on POSIX, a signal handler) raises to end the wait at once. One file per
// platform: a pipe polled beside the descriptor on POSIX, an event in
// WaitForMultipleObjects on Windows.
#pragma once

#include <atomic>
#include <cstdint>

// Raised once, never lowered: every wait given it ends at once from then on.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // From any thread; on POSIX also from a signal handler.
    void raise();
    bool raised() const { return flag.load(); }
    // What the platform waits on: a pipe's read end, or an event's HANDLE.
    intptr_t waitable() const { return readEnd; }

private:
    std::atomic<bool> flag{false};
    intptr_t readEnd;
    intptr_t writeEnd;  // POSIX only: the pipe's other end
};

// A wait without a time bound.
constexpr unsigned long kWaitForever = ~0ul;

// Nothing to wait for but the time and the stop.
constexpr intptr_t kNothingToWaitOn = -1;

enum class WaitResult {
    ready,     // `on` became ready
    timedOut,  // the time passed first
    stopped,   // the stop was raised (it wins over a ready `on`)
    failed,    // the platform's wait failed
};

// Waits up to ms (kWaitForever: no bound) until `on` is ready or stop (may be
// null) is raised. `on`: on POSIX a descriptor, ready when it can be read (or
// written, with forWriting), or has hung up; on Windows a waitable HANDLE,
// ready when signalled (forWriting unused).
WaitResult waitFor(intptr_t on, bool forWriting, unsigned long ms, const WakeEvent* stop);

// Pauses ms, or less when stop (may be null) is raised: false when it was.
bool pauseUnlessStopped(unsigned long ms, const WakeEvent* stop);
