// One port of the production line: VMC after VMC on one port, until a stop.
// Before each run the port waits for a bootloader. After a run it watches its
// VMC until the VMC has left the line: the port gone, or no byte from the
// line for kGoneQuietMs while it is probed. A VMC that answers after that is
// a new unit and is updated, whatever its identity: two units of one model
// may have the same. Only the VMC of the last run, answering again with its
// whole identity (all 59 bytes) before it left (its new firmware restarting
// it into its bootloader), is left alone: never erased twice by mistake. A
// VMC left alone gets a record of its own (Outcome::AlreadyUpdated) and its
// port's line says so. Where identities are unique per unit (UpdatedUnits
// given), a VMC whose identity a run has updated is left alone on any port,
// left the line or not.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "serial/link.h"
#include "serial/ports.h"
#include "status/statuslog.h"
#include "sys/wake.h"
#include "update/bootloader.h"
#include "update/run.h"

namespace station {

// The VMC has left when the line has given no byte for this long while it
// was probed: a bootloader answers every probe within some 60 ms, a VMC that
// its new firmware sends back into its bootloader does so right after its
// update, and unplugging a unit, plugging in the next and powering it up
// takes longer.
constexpr unsigned long kGoneQuietMs = 3000;
// A port that is not there (an adapter pulled) is tried again this often.
constexpr unsigned long kReopenPauseMs = 250;

enum class Wait {
    Done,     // what was waited for came
    Gone,     // the line was quiet for the bound given: the VMC has left
    Lost,     // the line went (the port gone): open it anew
    Stopped,  // the stop was raised
};

// Probes until the line has given no byte for kGoneQuietMs (Done).
Wait waitUntilGone(Link& link, const WakeEvent* stop);

// Probes until a bootloader answers twice in a row with the same identity
// (a stray 0x02 can shift one answer, never two alike): identity gets its
// kIdentityBytes, id its identity string as the server is asked for it
// (bootloader::kIdChars and a NUL). With goneAfterMs (not 0), Gone once the
// line has given no byte for that long first.
Wait waitForBootloader(Link& link, const WakeEvent* stop, unsigned char* identity, char* id,
                       unsigned long goneAfterMs = 0);

// Identities (all kIdentityBytes) that runs of this program have updated,
// shared by the stations side by side: given only when identities are
// unique per unit (vmc-flash --unique-ids).
class UpdatedUnits {
public:
    bool has(const unsigned char* identity);
    void add(const unsigned char* identity);

private:
    std::mutex turn;
    std::set<std::string> identities;
};

// What became of the last run's VMC, seen from its port.
enum class After {
    Left,      // the port went, or the line was quiet kGoneQuietMs: the next VMC is a new unit
    CameBack,  // its identity (all of it) answered again before it left
    Other,     // another identity answered: another unit, in identity
    Stopped,
};

// Watches the line after the run of the VMC whose identity is last.
After watchAfterRun(Link& link, const WakeEvent* stop, const unsigned char* last,
                    unsigned char* identity, char* id);

// What the front end gives a station.
struct Hooks {
    // A new run for the next VMC, its options set (the stop among them).
    std::function<std::unique_ptr<Run>()> newRun;
    // The run has ended (its record written), or the VMC was left alone.
    std::function<void(const Run&, Outcome)> ended;
    // Set when identities are unique per unit.
    UpdatedUnits* uniqueIds = nullptr;
};

// Runs the station on port until stop is raised; its own status lines (the
// waits) go to log, each run's to its own.
void runStation(const ComPortEntry& port, const WakeEvent* stop, StatusLog& log,
                const Hooks& hooks);

}  // namespace station
