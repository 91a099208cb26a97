// One port of the production line: VMC after VMC on one port, until a stop.
// Before each run the port waits for a bootloader; after it, until that VMC
// has gone (no byte from the line for kGoneQuietMs while it is probed, or the
// port gone and back). A VMC that was updated already (one that restarts
// into its bootloader after its update, or comes back) is left alone: it is
// never updated twice by mistake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "serial/link.h"
#include "serial/ports.h"
#include "status/statuslog.h"
#include "sys/wake.h"
#include "update/bootloader.h"
#include "update/run.h"

namespace station {

// The VMC has left when the line has given no byte for this long while it
// was probed: a bootloader answers every probe within some 60 ms.
constexpr unsigned long kGoneQuietMs = 2000;
// A port that is not there (an adapter pulled) is tried again this often.
constexpr unsigned long kReopenPauseMs = 250;

// Status lines of the waits between runs.
constexpr const char* kWaitingForLeave = "Czekam na odlaczenie VMC...";
constexpr const char* kWaitingForNext = "Czekam na nastepny VMC...";
constexpr const char* kAlreadyUpdated = "Ten VMC jest juz zaktualizowany - podlacz nastepny";
constexpr const char* kPortAway = "Brak portu - czekam na jego powrot...";

enum class Wait {
    Done,     // what was waited for came
    Lost,     // the line went (the port gone): open it anew
    Stopped,  // the stop was raised
};

// Probes until the line has given no byte for kGoneQuietMs.
Wait waitUntilGone(Link& link, const WakeEvent* stop);

// Probes until a bootloader answers twice in a row with the same identity
// (a stray 0x02 can shift one answer, never two alike); id gets its identity
// string, as the server is asked for it (bootloader::kIdChars and a NUL).
Wait waitForBootloader(Link& link, const WakeEvent* stop, char* id);

// What the front end gives a station.
struct Hooks {
    // A new run for the next VMC, its options set (the stop among them).
    std::function<std::unique_ptr<Run>()> newRun;
    // The run has ended (its record written).
    std::function<void(const Run&, Outcome)> ended;
    // True for an identity that a run of this program has updated: shared by
    // the stations side by side, so a VMC moved to another port is known there.
    std::function<bool(const std::string& id)> updatedBefore;
};

// Runs the station on port until stop is raised; its own status lines (the
// waits) go to log, each run's to its own.
void runStation(const ComPortEntry& port, const WakeEvent* stop, StatusLog& log,
                const Hooks& hooks);

}  // namespace station
