#include <windows.h>

#include "sys/sys.h"
#include "sys/wake.h"

namespace {
HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

// A manual-reset event: once set it stays set, as the flag does.
WakeEvent::WakeEvent()
    : readEnd(reinterpret_cast<intptr_t>(CreateEventA(nullptr, TRUE, FALSE, nullptr))),
      writeEnd(-1) {}

WakeEvent::~WakeEvent() {
    if (readEnd != 0) CloseHandle(handleOf(readEnd));
}

void WakeEvent::raise() {
    if (flag.exchange(true)) return;
    if (readEnd != 0) SetEvent(handleOf(readEnd));
}

WaitResult waitFor(intptr_t on, bool, unsigned long ms, const WakeEvent* stop) {
    HANDLE handles[2];
    DWORD n = 0;
    // The stop comes first: when both are signalled, the lower index is told.
    if (stop != nullptr) {
        if (stop->raised()) return WaitResult::stopped;
        if (stop->waitable() != 0) handles[n++] = handleOf(stop->waitable());
    }
    const bool haveOn = on != kNothingToWaitOn && on != 0;
    if (haveOn) handles[n++] = handleOf(on);
    const DWORD timeout = ms == kWaitForever || ms >= INFINITE ? INFINITE : static_cast<DWORD>(ms);
    if (n == 0) {
        Sleep(timeout);
        return WaitResult::timedOut;
    }
    const DWORD rc = WaitForMultipleObjects(n, handles, FALSE, timeout);
    if (rc == WAIT_TIMEOUT) return WaitResult::timedOut;
    if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + n) {
        // raise() sets the flag before the event.
        if (stop != nullptr && stop->raised()) return WaitResult::stopped;
        return WaitResult::ready;
    }
    return WaitResult::failed;
}

bool pauseUnlessStopped(unsigned long ms, const WakeEvent* stop) {
    if (stop == nullptr || ms == 0) {
        sleepMs(ms);
        return !(stop != nullptr && stop->raised());
    }
    return waitFor(kNothingToWaitOn, false, ms, stop) != WaitResult::stopped;
}
