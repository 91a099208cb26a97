#include "update/station.h"

#include <cstring>

#include "serial/comport.h"
#include "serial/portmap.h"
#include "text/text.h"
#include "update/worker.h"

namespace station {

namespace {

using bootloader::Result;

// A one-byte read at the probe time-out waits twice the value (comport.h).
constexpr unsigned long kProbeWaitMs = 2 * bootloader::kProbeTimeoutMs;

// The port as it is now: COMn may name another device once an adapter (or
// a simulated VMC) has come back.
ComPortEntry current(const ComPortEntry& port) {
    ComPortEntry now = port;
    if (port.number > 0) now.device = portDevice(("COM" + std::to_string(port.number)).c_str());
    return now;
}

// Opens port as it is now, its reads woken by stop.
bool openNow(ComPort& comPort, const ComPortEntry& port, const WakeEvent* stop) {
    if (!comPort.open(current(port).device.c_str(), baudrate, bootloader::kProbeTimeoutMs))
        return false;
    comPort.wakeOn(stop);
    return true;
}

// Opens port, trying again every kReopenPauseMs while it is not there; the
// first failure says so once. False when the stop came first.
bool openWhenThere(ComPort& comPort, const ComPortEntry& port, const WakeEvent* stop,
                   StatusLog& log) {
    bool told = false;
    while (!stopRequested(stop)) {
        if (openNow(comPort, port, stop)) return true;
        if (!told) log.cLog(text(Text::PortAway));
        told = true;
        if (!pauseUnlessStopped(kReopenPauseMs, stop)) break;
    }
    return false;
}

void closePort(ComPort& comPort) {
    comPort.wakeOn(nullptr);
    comPort.close();
}

// Waits, on a port of its own, until the VMC on it has gone: the line quiet,
// or the port not there (the adapter pulled or the VMC unplugged with it;
// the next bootloader waits for its return). False when the stop came first.
bool leave(ComPort& comPort, const ComPortEntry& port, const WakeEvent* stop) {
    if (!openNow(comPort, port, stop)) return !stopRequested(stop);
    const Wait wait = waitUntilGone(comPort, stop);
    closePort(comPort);
    return wait != Wait::Stopped;
}

std::string key(const unsigned char* identity) {
    return std::string(reinterpret_cast<const char*>(identity), bootloader::kIdentityBytes);
}

}  // namespace

bool UpdatedUnits::has(const unsigned char* identity) {
    const std::lock_guard<std::mutex> g(turn);
    return identities.count(key(identity)) > 0;
}

void UpdatedUnits::add(const unsigned char* identity) {
    const std::lock_guard<std::mutex> g(turn);
    identities.insert(key(identity));
}

Wait waitUntilGone(Link& link, const WakeEvent* stop) {
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    unsigned long quietMs = 0;
    while (quietMs < kGoneQuietMs) {
        if (stopRequested(stop)) return Wait::Stopped;
        const Result answer = bootloader::probe(link);
        if (stopRequested(stop)) return Wait::Stopped;
        if (answer == Result::Lost) return Wait::Lost;
        if (answer == Result::NoAnswer) {
            quietMs += kProbeWaitMs;
            continue;
        }
        // Any byte: something is still there (a bootloader, or a device that talks).
        quietMs = 0;
        link.clearReceived();
    }
    return Wait::Done;
}

Wait waitForBootloader(Link& link, const WakeEvent* stop, unsigned char* identity, char* id,
                       unsigned long goneAfterMs) {
    unsigned char candidate[bootloader::kIdentityBytes] = {};
    bool haveCandidate = false;
    unsigned long quietMs = 0;
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    for (;;) {
        if (stopRequested(stop)) return Wait::Stopped;
        if (goneAfterMs != 0 && quietMs >= goneAfterMs) return Wait::Gone;
        Result answer = bootloader::probe(link);
        if (stopRequested(stop)) return Wait::Stopped;
        if (answer == Result::Lost) return Wait::Lost;
        if (answer == Result::NoAnswer) {
            quietMs += kProbeWaitMs;
            continue;
        }
        quietMs = 0;
        if (answer != Result::Ok) continue;
        answer = bootloader::readIdentity(link, identity);
        if (stopRequested(stop)) return Wait::Stopped;
        if (answer == Result::Lost) return Wait::Lost;
        if (answer == Result::Ok || answer == Result::Unsure) {
            // Two answers alike, byte for byte: the 59th too, which the
            // identity string leaves out.
            if (haveCandidate && std::memcmp(identity, candidate, sizeof candidate) == 0) {
                bootloader::formId(identity, id);
                return Wait::Done;
            }
            std::memcpy(candidate, identity, sizeof candidate);
            haveCandidate = true;
        }
        // The next answer is read from its start once the line is quiet.
        if (bootloader::settleLine(link) == Result::Lost) return Wait::Lost;
        link.clearReceived();
        link.setTimeOut(bootloader::kProbeTimeoutMs);
    }
}

After watchAfterRun(Link& link, const WakeEvent* stop, const unsigned char* last,
                    unsigned char* identity, char* id) {
    switch (waitForBootloader(link, stop, identity, id, kGoneQuietMs)) {
        case Wait::Stopped:
            return After::Stopped;
        case Wait::Gone:
        case Wait::Lost:
            return After::Left;
        case Wait::Done:
            break;
    }
    return std::memcmp(identity, last, bootloader::kIdentityBytes) == 0 ? After::CameBack
                                                                        : After::Other;
}

void runStation(const ComPortEntry& port, const WakeEvent* stop, StatusLog& log,
                const Hooks& hooks) {
    // The waits' own port, closed while a run has the line.
    ComPort comPort;
    unsigned char identity[bootloader::kIdentityBytes] = {};
    char id[bootloader::kIdChars + 1] = "";
    // The VMC of the last run (or the last left alone), while it has not left.
    unsigned char last[bootloader::kIdentityBytes] = {};
    bool lastThere = false, lastUpdated = false;
    bool announce = true;
    while (!stopRequested(stop)) {
        if (announce) log.cLog(text(lastThere ? Text::WaitingForLeave : Text::WaitingForNext));
        announce = true;
        if (!openWhenThere(comPort, port, stop, log)) return;
        After after = After::Other;
        if (lastThere) {
            after = watchAfterRun(comPort, stop, last, identity, id);
        } else {
            const Wait wait = waitForBootloader(comPort, stop, identity, id);
            after = wait == Wait::Stopped ? After::Stopped
                    : wait == Wait::Done  ? After::Other
                                          : After::Left;
        }
        closePort(comPort);
        if (after == After::Stopped) return;
        if (after == After::Left) {
            // A port that opens and goes at once is not opened again at full
            // speed; once the VMC has left, the wait is for the next.
            announce = lastThere;
            lastThere = false;
            if (!pauseUnlessStopped(kReopenPauseMs, stop)) return;
            continue;
        }

        const bool known = hooks.uniqueIds != nullptr && hooks.uniqueIds->has(identity);
        if (after == After::CameBack || known) {
            if (known || lastUpdated) {
                // Updated already: left alone, with a record of its own.
                const std::unique_ptr<Run> run = hooks.newRun();
                hooks.ended(*run, leaveAlone(*run, current(port), id, text(Text::AlreadyUpdated)));
            }
            // Else the VMC of a run that did not update, still there: its run
            // told of it. Either way the next VMC comes once this one has gone.
            log.cLog(text(Text::WaitingForLeave));
            if (!leave(comPort, port, stop)) return;
            lastThere = false;
            continue;
        }

        const std::unique_ptr<Run> run = hooks.newRun();
        const ComPortEntry now = current(port);
        const Outcome outcome = runUpdate(*run, &now);
        hooks.ended(*run, outcome);
        if (outcome == Outcome::Interrupted || stopRequested(stop)) return;
        // Its VMC is the one that answered here, unless another came between
        // (then it is not known, and the next answer is a new unit).
        lastThere = outcome != Outcome::LinkLost && run->report.vmcId == id;
        lastUpdated = outcome == Outcome::Updated;
        std::memcpy(last, identity, sizeof last);
        if (lastUpdated && hooks.uniqueIds != nullptr && run->report.vmcId == id)
            hooks.uniqueIds->add(identity);
    }
}

}  // namespace station
