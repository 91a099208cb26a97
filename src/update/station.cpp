#include "update/station.h"

#include <cstring>

#include "serial/comport.h"
#include "serial/portmap.h"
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
        if (!told) log.cLog(kPortAway);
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
bool leave(ComPort& comPort, const ComPortEntry& port, const WakeEvent* stop, StatusLog& log) {
    log.cLog(kWaitingForLeave);
    if (!openNow(comPort, port, stop)) return !stopRequested(stop);
    const Wait wait = waitUntilGone(comPort, stop);
    closePort(comPort);
    return wait != Wait::Stopped;
}

}  // namespace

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

Wait waitForBootloader(Link& link, const WakeEvent* stop, char* id) {
    char candidate[bootloader::kIdChars + 1] = "";
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    for (;;) {
        if (stopRequested(stop)) return Wait::Stopped;
        Result answer = bootloader::probe(link);
        if (stopRequested(stop)) return Wait::Stopped;
        if (answer == Result::Lost) return Wait::Lost;
        if (answer != Result::Ok) continue;
        unsigned char identity[bootloader::kIdentityBytes] = {};
        answer = bootloader::readIdentity(link, identity);
        if (stopRequested(stop)) return Wait::Stopped;
        if (answer == Result::Lost) return Wait::Lost;
        if (answer == Result::Ok || answer == Result::Unsure) {
            bootloader::formId(identity, id);
            if (std::strcmp(id, candidate) == 0) return Wait::Done;
            std::memcpy(candidate, id, sizeof candidate);
        }
        // The next answer is read from its start once the line is quiet.
        if (bootloader::settleLine(link) == Result::Lost) return Wait::Lost;
        link.clearReceived();
        link.setTimeOut(bootloader::kProbeTimeoutMs);
    }
}

void runStation(const ComPortEntry& port, const WakeEvent* stop, StatusLog& log,
                const Hooks& hooks) {
    // The waits' own port, closed while a run has the line.
    ComPort comPort;
    char id[bootloader::kIdChars + 1] = "";
    bool announce = true;
    while (!stopRequested(stop)) {
        if (announce) log.cLog(kWaitingForNext);
        announce = true;
        if (!openWhenThere(comPort, port, stop, log)) return;
        const Wait wait = waitForBootloader(comPort, stop, id);
        closePort(comPort);
        if (wait == Wait::Stopped) return;
        if (wait == Wait::Lost) {
            // Still the same wait; a port that opens and goes at once is not
            // opened again at full speed.
            announce = false;
            if (!pauseUnlessStopped(kReopenPauseMs, stop)) return;
            continue;
        }
        if (hooks.updatedBefore(id)) {
            log.cLog(kAlreadyUpdated);
            if (!leave(comPort, port, stop, log)) return;
            continue;
        }

        const std::unique_ptr<Run> run = hooks.newRun();
        const ComPortEntry now = current(port);
        const Outcome outcome = runUpdate(*run, &now);
        hooks.ended(*run, outcome);
        if (outcome == Outcome::Interrupted || stopRequested(stop)) return;
        if (!leave(comPort, port, stop, log)) return;
    }
}

}  // namespace station
