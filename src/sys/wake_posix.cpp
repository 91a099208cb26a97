/*
 * Waits with poll on a descriptor and on the read end of a WakeEvent's pipe, so that a raise ends
 * the wait at once. The flag says that the stop was raised, and the byte in the pipe makes poll
 * return; waitFor looks at the flag before and after each poll. A bounded wait keeps one
 * steady-clock deadline through all its polls.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sys/sys.h"
#include "sys/wake.h"

namespace {
using Clock = std::chrono::steady_clock;

// poll takes an int; a longer wait is taken in several polls.
constexpr long long kLongestPollMs = 1000000;

// Rounds up: 0.4 ms left gives 1, so 0 means that the deadline has truly come.
int pollMs(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(left < kLongestPollMs ? left : kLongestPollMs);
}
}  // namespace

WakeEvent::WakeEvent() : readEnd(-1), writeEnd(-1) {
    int ends[2];
    // Both ends non-blocking: raise() never blocks, even in a signal handler.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        readEnd = ends[0];
        writeEnd = ends[1];
    }
}

WakeEvent::~WakeEvent() {
    if (readEnd >= 0) ::close(static_cast<int>(readEnd));
    if (writeEnd >= 0) ::close(static_cast<int>(writeEnd));
}

void WakeEvent::raise() {
    // Only the first raise passes, so one byte is written. The flag is set before the write, so a
    // wait woken by the byte finds it raised.
    if (flag.exchange(true)) return;
    // The byte is never read: the pipe stays readable, so every later wait
    // ends at once too.
    if (writeEnd >= 0) {
        const char byte = 1;
        ssize_t ignored = ::write(static_cast<int>(writeEnd), &byte, 1);
        (void)ignored;
    }
}

WaitResult waitFor(intptr_t on, bool forWriting, unsigned long ms, const WakeEvent* stop) {
    const bool bounded = ms != kWaitForever;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(bounded ? ms : 0);
    for (;;) {
        pollfd p[2];
        nfds_t n = 0;
        int stopAt = -1, onAt = -1;
        if (stop != nullptr) {
            if (stop->raised()) return WaitResult::stopped;
            if (stop->waitable() >= 0) {
                stopAt = static_cast<int>(n);
                p[n++] = pollfd{static_cast<int>(stop->waitable()), POLLIN, 0};
            }
        }
        if (on >= 0) {
            onAt = static_cast<int>(n);
            p[n++] =
                pollfd{static_cast<int>(on), static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        }
        const int timeout = bounded ? pollMs(until) : -1;
        const int rc = n > 0 ? poll(p, n, timeout) : poll(nullptr, 0, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return WaitResult::failed;
        }
        if (stop != nullptr && (stop->raised() || (stopAt >= 0 && p[stopAt].revents != 0)))
            return WaitResult::stopped;
        // Any event counts, POLLHUP and POLLERR too, which poll reports unasked; the caller's next
        // read or write then meets the condition.
        if (onAt >= 0 && p[onAt].revents != 0) return WaitResult::ready;
        // A wait of 2500000 ms takes polls of 1000000, 1000000 and about 500000 ms; an empty poll
        // before the deadline goes round again.
        if (bounded && pollMs(until) == 0) return WaitResult::timedOut;
    }
}

bool pauseUnlessStopped(unsigned long ms, const WakeEvent* stop) {
    if (stop == nullptr || ms == 0) {
        sleepMs(ms);
        return !(stop != nullptr && stop->raised());
    }
    return waitFor(kNothingToWaitOn, false, ms, stop) != WaitResult::stopped;
}
