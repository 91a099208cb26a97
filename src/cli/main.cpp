// vmc-flash: one whole update of a VMC from a script, with the window's
// stages, bytes, waits and status texts, an exit status that tells the
// outcome, and a record of the run.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "cli/console.h"
#include "cli/console_view.h"
#include "cli/options.h"
#include "cli/port_board.h"
#include "record/record.h"
#include "record/report.h"
#include "serial/portmap.h"
#include "serial/ports.h"
#include "server/http.h"
#include "server/settings.h"
#include "status/printable.h"
#include "sys/files.h"
#include "text/text.h"
#include "update/cache.h"
#include "update/station.h"
#include "update/sync.h"
#include "update/worker.h"

namespace {

constexpr const char* kProgram = "vmc-flash";

constexpr const char* kUsage =
    "usage: vmc-flash --port PORT [--server HOST[:PORT]] [--yes] [--attempts N] [--log FILE]\n"
    "                 [--no-report] [--allow-downgrade]\n"
    "       vmc-flash --port PORT --firmware FILE [--yes] [--log FILE] [--no-report]\n"
    "       vmc-flash --port PORT --offline [--yes] [--log FILE] [--no-report]\n"
    "       vmc-flash --port PORT --port PORT ... --yes [options]\n"
    "       vmc-flash --all-ports --yes [options]\n"
    "       vmc-flash --port PORT [--port PORT ...] --loop [--unique-ids] --yes [options]\n"
    "       vmc-flash --list-cache\n"
    "       vmc-flash --sync [--server HOST[:PORT]] [--no-report]\n"
    "       vmc-flash --list-ports\n"
    "       vmc-flash --help | --version\n"
    "\n"
    "Updates the firmware of the VMC on serial port PORT (COMn, or a device path):\n"
    "waits for its bootloader, reads its identity, downloads the firmware meant\n"
    "for it from the update server until its MD5 sum matches, shows the\n"
    "firmware's version and size, asks before the erase, then erases the VMC and\n"
    "writes the firmware.\n"
    "\n"
    "  --port PORT         the serial port: COMn as the window lists it, or a device\n"
    "                      path; given several times, one VMC per port is updated\n"
    "                      at once (needs --yes): one line per port on a terminal,\n"
    "                      else lines prefixed with the port; a record per run and\n"
    "                      a summary at the end; exit status 0 when every run\n"
    "                      updated, else that of the first failed port in the\n"
    "                      order given\n"
    "  --all-ports         the same for every port that can be opened\n"
    "  --loop              keep each port working until Ctrl-C (needs --yes): after\n"
    "                      a run, wait until its VMC has left the line (the port\n"
    "                      gone, or the line quiet for 3 s while probed), then for\n"
    "                      the next bootloader, and update that VMC: a VMC that\n"
    "                      answers after the last one left is a new unit, even\n"
    "                      with the same identity; only the last VMC answering\n"
    "                      again with its whole identity before it left (its new\n"
    "                      firmware restarting it into its bootloader) is left\n"
    "                      alone, with outcome 11 already-updated; a record per\n"
    "                      run, one for each VMC left alone too; the summary\n"
    "                      counts each port's runs by outcome; exit status 0 when\n"
    "                      every run updated, else the first failed run's (or\n"
    "                      11) on the first port (in the order given) that had one\n"
    "  --unique-ids        with --loop: identities are unique per unit, so a VMC\n"
    "                      whose identity (all 59 bytes) a run has updated is left\n"
    "                      alone on any port, even after it left the line\n"
    "  --server HOST[:PORT] the update server (port 80 when left out); default: the\n"
    "                      settings file's (as vmc-updater reads it), else the\n"
    "                      built-in one\n"
    "  --yes, -y           erase without asking; without it and without a terminal\n"
    "                      to ask on, the run stops before the erase\n"
    "  --attempts N        at most N download attempts (default: no bound)\n"
    "  --log FILE          append the run's record to FILE instead of runs.jsonl in\n"
    "                      the state folder\n"
    "  --firmware FILE     flash FILE instead of asking the server: a firmware\n"
    "                      package (.vmcfw, as publish --package writes it), checked\n"
    "                      as a reply (sum, type, in a keyed build the signature and\n"
    "                      that it is meant for this VMC); in a build without the\n"
    "                      vendor's key also a raw image (.hex Intel HEX, else\n"
    "                      binary), shown with the file's name as its version;\n"
    "                      anything but a readable regular file (a folder, a\n"
    "                      FIFO, a device) is bad usage, said before any port\n"
    "                      is opened\n"
    "  --offline           take the firmware from the cache instead of the server:\n"
    "                      the entry whose prefix is the longest that begins the\n"
    "                      VMC's identity, else the one served for this identity\n"
    "                      (newest first); checked as a package is\n"
    "  --allow-downgrade   in a build with the vendor's key: take a firmware whose\n"
    "                      release is below the highest taken before for its\n"
    "                      prefix (or one without a release line); without it\n"
    "                      such a firmware is refused with status 5\n"
    "  --sync              fill the cache from the server's whole catalogue: each\n"
    "                      package checked as it arrives (sum, type, size, a sound\n"
    "                      image, in a keyed build the signature) and kept whole\n"
    "                      beside the others; one line an entry, \"PREFIX VER:\n"
    "                      zapisano w pamieci podrecznej\" or \"... nie zapisano -\"\n"
    "                      and why\n"
    "  --no-report         send no record to the update server (as report=off in the\n"
    "                      settings file)\n"
    "  --lang pl|en        the language of the status lines and the question before\n"
    "                      the erase; default: the settings file's (language=pl|en),\n"
    "                      else the system's (LC_ALL, LC_MESSAGES, LANG): Polish\n"
    "                      when it is Polish or not set (C, POSIX), else English;\n"
    "                      records and exit statuses are the same in both\n"
    "  --list-cache        the cache, one entry a line: identity (or PREFIX*),\n"
    "                      version, size, signed or not, date kept (tab-separated)\n"
    "  --list-ports        one port a line: name, device, USB identity (tab-separated)\n"
    "  --help, --version   this text; the program's version\n"
    "\n"
    "Every run appends one JSON line to its record file: " RECORD_PLACE
    "\n"
    "Every firmware downloaded and accepted is kept in the cache beside it.\n"
    "Unless reporting is off, the record then goes to the update server (POST\n"
    "/report.php, within 4 s, whatever the run's outcome); a record the server\n"
    "did not take waits for that server in \"reports/HOST_PORT\" beside it and goes\n"
    "to it, oldest first, with the next run or --sync that asks the same server.\n"
    "The exit status is the run's either way.\n"
    "\n"
    "Exit status:\n"
    "    0  updated, every command acknowledged\n"
    "    1  bad usage\n"
    "    2  no port, or no VMC answered (--list-ports: no port found)\n"
    "    3  download attempts used up\n"
    "    4  the server's reply is not firmware\n"
    "    5  image refused before the erase (the VMC was not changed)\n"
    "    6  programmed with missing acknowledgements\n"
    "    7  stopped before the erase: no confirmation (the VMC was not changed)\n"
    "    8  the connection with the VMC was lost (adapter pulled, port gone):\n"
    "       the run stopped at once; power the VMC up and update it again\n"
    "    9  --offline: no firmware for this VMC in the cache (the VMC was not changed)\n"
    "   10  --sync: the server has no listing, or not every package was kept\n"
    "   11  --loop: a VMC was left alone, updated already (the VMC was not changed)\n"
    "  129  stopped: its terminal was closed (SIGHUP)\n"
    "  130  interrupted (Ctrl-C, SIGTERM)\n"
    "\n"
    "Ctrl-C (or SIGTERM, or a closed terminal) stops the run within 2 seconds\n"
    "from any state, closes the port and writes the record; a second Ctrl-C\n"
    "ends the program at once, without a record. Stopped during\n"
    "the writing, the VMC holds part of the new firmware and stays in its\n"
    "bootloader: it takes a new update at its next start, so run vmc-flash again\n"
    "and power the VMC up.\n";

WakeEvent stop;
// Runs not yet ended (with their records written): a closed console waits for them.
std::atomic<int> runsGoing{0};

// Runs side by side append their records one after another.
std::mutex recordTurn;

// A run stopped because its terminal was closed ends as hung up.
Outcome finalOutcome(Outcome outcome) {
    return outcome == Outcome::Interrupted && stoppedByHangUp() ? Outcome::HungUp : outcome;
}

// The record after a closed terminal tells so, as the exit status does.
void writeRecord(Run& run, void* target) {
    run.report.outcome = finalOutcome(run.report.outcome);
    writeRunRecord(run, static_cast<RecordTarget*>(target));
}

std::string outcomeText(Outcome outcome) {
    return std::to_string(static_cast<int>(outcome)) + " " + to_string(outcome);
}

// The port entry a run opens for a name given on the command line: COMn as
// the window has it; anything else is a device path.
ComPortEntry entryFor(const std::string& name) {
    const int number = comNumber(name);
    return ComPortEntry{number, number > 0 ? portDevice(name.c_str()) : name, "", "", ""};
}

// Two entries for one port: COMn twice, or two names of one device.
bool sameEntry(const ComPortEntry& a, const ComPortEntry& b) {
    if (a.number > 0 && a.number == b.number) return true;
    return !a.device.empty() && !b.device.empty() && samePort(a.device, b.device);
}

// The name a port goes by in the board and the summary.
std::string nameOf(const ComPortEntry& port) {
    return port.number > 0 ? "COM" + std::to_string(port.number) : port.device;
}

// What every run of this program takes from its command line: its attempts,
// the stop, the record at its end and where its firmware comes from.
void takeOptions(RunOptions& o, const FlashOptions& options, RecordTarget& record) {
    o.maxAttempts = options.attempts;
    o.stop = &stop;
    o.atEnd = writeRecord;
    o.atEndContext = &record;
    o.firmwareFile = options.firmware;
    o.cacheFolder = defaultCacheFolder();
    o.offline = options.offline;
    o.releaseFolder = defaultReleaseFolder();
    o.allowDowngrade = options.allowDowngrade;
}

// Several ports at once, one run and one VMC each, all with --yes: the
// board shows them, each run writes its record, and the summary follows.
// The status: 0 when every run updated, else the first failed port's in the
// order given.
int runSeveral(const std::vector<ComPortEntry>& ports, const FlashOptions& options,
               RecordTarget& record) {
    std::vector<std::string> names;
    for (const ComPortEntry& p : ports) names.push_back(nameOf(p));
    PortBoard board(stdout, outputIsTerminal(), names);
    std::vector<std::unique_ptr<Run>> runs;
    std::vector<Outcome> outcomes(ports.size(), Outcome::NoVmc);
    for (size_t i = 0; i < ports.size(); i++) {
        runs.emplace_back(new Run(board.view(i)));
        takeOptions(runs.back()->options, options, record);
    }
    runsGoing = static_cast<int>(ports.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); i++)
        threads.emplace_back([&, i] {
            const Outcome outcome = finalOutcome(runUpdate(*runs[i], &ports[i]));
            outcomes[i] = outcome;
            board.finish(i, outcomeText(outcome));
            runsGoing--;
        });
    for (std::thread& t : threads) t.join();
    board.close();

    int status = 0;
    size_t updated = 0;
    for (size_t i = 0; i < ports.size(); i++) {
        std::fprintf(stderr, "%s: %s: %d %s\n", kProgram, names[i].c_str(),
                     static_cast<int>(outcomes[i]), describe(outcomes[i]));
        if (outcomes[i] == Outcome::Updated)
            updated++;
        else if (status == 0)
            status = static_cast<int>(outcomes[i]);
    }
    std::fprintf(stderr, "%s: %zu of %zu updated\n", kProgram, updated, ports.size());
    return status;
}

// The runs of one port in --loop: how many ended each way, and the first
// that did not update.
struct PortTally {
    std::map<Outcome, unsigned> outcomes;
    unsigned runs = 0;
    unsigned updated = 0;
    int firstFailure = 0;
};

// --loop: every port a station of the production line, VMC after VMC, until
// Ctrl-C. The status: 0 when every run updated, else the first failed run's
// on the first port in the order given that had one.
int runLoop(const std::vector<ComPortEntry>& ports, const FlashOptions& options,
            RecordTarget& record) {
    std::vector<std::string> names;
    for (const ComPortEntry& p : ports) names.push_back(nameOf(p));
    PortBoard board(stdout, outputIsTerminal(), names);
    std::vector<PortTally> tallies(ports.size());
    // With --unique-ids, identities updated by any port: a VMC moved to
    // another port is not updated again there.
    station::UpdatedUnits updatedUnits;

    runsGoing = static_cast<int>(ports.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); i++)
        threads.emplace_back([&, i] {
            StatusLog log(board.view(i));
            station::Hooks hooks;
            hooks.newRun = [&, i] {
                board.begin(i);
                std::unique_ptr<Run> run(new Run(board.view(i)));
                takeOptions(run->options, options, record);
                return run;
            };
            hooks.ended = [&, i](const Run&, Outcome ended) {
                const Outcome outcome = finalOutcome(ended);
                PortTally& tally = tallies[i];
                tally.runs++;
                tally.outcomes[outcome]++;
                if (outcome == Outcome::Updated) {
                    tally.updated++;
                } else if (tally.firstFailure == 0) {
                    tally.firstFailure = static_cast<int>(outcome);
                }
                board.finish(i, outcomeText(outcome) + "; " + std::to_string(tally.updated) +
                                    " of " + std::to_string(tally.runs) + " updated");
            };
            if (options.uniqueIds) hooks.uniqueIds = &updatedUnits;
            station::runStation(ports[i], &stop, log, hooks);
            runsGoing--;
        });
    for (std::thread& t : threads) t.join();
    board.close();

    int status = 0;
    unsigned runs = 0, updated = 0;
    for (size_t i = 0; i < ports.size(); i++) {
        const PortTally& tally = tallies[i];
        std::string counts;
        for (const auto& outcome : tally.outcomes)
            counts += std::string(counts.empty() ? "" : ", ") + std::to_string(outcome.second) +
                      " " + to_string(outcome.first);
        std::fprintf(stderr, "%s: %s: %u runs%s%s\n", kProgram, names[i].c_str(), tally.runs,
                     counts.empty() ? "" : ": ", counts.c_str());
        runs += tally.runs;
        updated += tally.updated;
        if (status == 0) status = tally.firstFailure;
    }
    std::fprintf(stderr, "%s: %u of %u runs updated\n", kProgram, updated, runs);
    return status;
}

struct Question {
    ConsoleView* view;
    bool yes;
    bool canAsk;
};

// "t", "tak", "y", "yes", in any case.
bool isYes(std::string answer) {
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "t" || answer == "tak" || answer == "y" || answer == "yes";
}

bool confirmErase(const char* version, uint32_t bytes, void* context) {
    Question* q = static_cast<Question*>(context);
    if (q->yes) return true;
    if (!q->canAsk) {
        q->view->finishLine();
        std::fprintf(stderr, "%s: no terminal to ask on: give --yes to erase and write the VMC\n",
                     kProgram);
        return false;
    }
    q->view->finishLine();
    std::fputs(fillText(Text::ConfirmErase, {printable(version), std::to_string(bytes)}).c_str(),
               stdout);
    std::fflush(stdout);
    std::string answer;
    const bool got = readAnswerLine(answer);
    if (!got) std::printf("\n");
    return got && isYes(answer);
}

void printPort(const char* name, const ComPortEntry& entry, void*) {
    std::printf("%s\t%s", name, entry.device.c_str());
    if (!entry.usbIdentity.empty()) std::printf("\t%s", entry.usbIdentity.c_str());
    std::printf("\n");
}

// One entry a line: what it is for (an identity, or a prefix followed by '*';
// '*' alone: every VMC), version, size in bytes, signed or not, when kept.
// What an entry claims came from the server (or a file someone put there):
// shown printable.
int listCache() {
    const std::string folder = defaultCacheFolder();
    std::string refused;
    const std::vector<CacheEntry> entries = readCache(folder, &refused, defaultReleaseFolder());
    if (!refused.empty()) {
        std::fprintf(stderr, "%s: the cache is not read: %s\n", kProgram, refused.c_str());
        return 0;
    }
    for (const CacheEntry& e : entries)
        std::printf("%s\t%s\t%lu B\t%s\t%s\n",
                    printable(e.hasPrefix ? e.prefix + "*" : e.servedFor).c_str(),
                    printable(e.version).c_str(), e.size / 2, e.isSigned ? "signed" : "unsigned",
                    printable(e.date).c_str());
    if (entries.empty())
        std::fprintf(stderr, "%s: the cache is empty: %s\n", kProgram, folder.c_str());
    return 0;
}

void sayLine(const std::string& line) {
    std::printf("%s\n", printable(line).c_str());
    std::fflush(stdout);
}

// --sync: every package of the server's catalogue into the cache.
int syncToCache() {
    const std::string folder = defaultCacheFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "%s: no state folder for the cache\n", kProgram);
        return static_cast<int>(Outcome::SyncIncomplete);
    }
    sendReports(defaultReportFolder(), kReportBoundMs, &stop);
    SyncReport report;
    const SyncResult result =
        syncCache(folder, &stop, sayLine, report, SyncBounds(), defaultReleaseFolder());
    switch (result) {
        case SyncResult::Done:
            std::fprintf(stderr, "%s: %u of %u packages kept in %s\n", kProgram, report.kept,
                         report.listed, folder.c_str());
            return 0;
        case SyncResult::Stopped:
            std::fprintf(stderr, "%s: sync stopped; %u packages kept\n", kProgram, report.kept);
            return static_cast<int>(Outcome::Interrupted);
        case SyncResult::NoListing:
            std::fprintf(stderr, "%s: %s; the cache is as it was\n", kProgram,
                         report.problem.c_str());
            return static_cast<int>(Outcome::SyncIncomplete);
        case SyncResult::Partly:
            break;
    }
    std::fprintf(stderr, "%s: only %u of %u packages kept in %s\n", kProgram, report.kept,
                 report.listed, folder.c_str());
    return static_cast<int>(Outcome::SyncIncomplete);
}

}  // namespace

int main(int argc, char** argv) {
    // The language of the texts: the system's, then the settings file's, then
    // --lang's; chosen here, before any run or thread starts.
    textLanguage = systemLanguage();
    FlashOptions options;
    std::string error;
    if (!parseFlashOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "%s: %s\n(see %s --help)\n", kProgram, error.c_str(), kProgram);
        return static_cast<int>(Outcome::BadUsage);
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(versionText(kProgram).c_str(), stdout);
        return 0;
    }
    if (options.listPorts) {
        static ComPortEntry coms[kComsEntries];
        const int count = DetectComPorts(coms, printPort, nullptr);
        if (count == 0) std::fprintf(stderr, "%s: no serial port found\n", kProgram);
        return count > 0 ? 0 : static_cast<int>(Outcome::NoVmc);
    }

    if (options.listCache) return listCache();

    std::string settingsProblem;
    if (!chooseServer(options.haveServer ? &options.server : nullptr, settingsFilePath(),
                      settingsProblem)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, settingsProblem.c_str());
        return static_cast<int>(Outcome::BadUsage);
    }
    if (options.haveLanguage) textLanguage = options.language;
    if (options.noReport) reportRuns = false;
    if (!options.firmware.empty()) {
        // Named by the user: a file that is not there, or is no regular file
        // (a folder, a FIFO, a device), is a typing error, found before any
        // port is opened. Only looked at: a FIFO or a device is never opened.
        std::string why;
        if (checkFile(options.firmware, FileRules{}, nullptr, &why) != FileResult::ok) {
            std::fprintf(stderr, "%s: cannot read the firmware file %s\n", kProgram, why.c_str());
            return static_cast<int>(Outcome::BadUsage);
        }
    }
    installStopHandler(&stop, &runsGoing);
    if (options.sync) return syncToCache();

    if (options.allPorts || options.ports.size() > 1 || options.loop) {
        std::vector<ComPortEntry> ports;
        if (options.allPorts) {
            static ComPortEntry coms[kComsEntries];
            const int count = DetectComPorts(
                coms, [](const char*, const ComPortEntry&, void*) {}, nullptr);
            for (int i = 0; i < count; i++)
                if (coms[i].problem.empty()) ports.push_back(coms[i]);
            if (ports.empty()) {
                std::fprintf(stderr, "%s: no serial port can be opened\n", kProgram);
                return static_cast<int>(Outcome::NoVmc);
            }
        } else {
            for (const std::string& name : options.ports) {
                ports.push_back(entryFor(name));
                // Two names of one port would update one VMC from two runs at once.
                for (size_t k = 0; k + 1 < ports.size(); k++)
                    if (sameEntry(ports[k], ports.back())) {
                        std::fprintf(
                            stderr,
                            "%s: --port %s and --port %s name the same port\n(see %s --help)\n",
                            kProgram, options.ports[k].c_str(), name.c_str(), kProgram);
                        return static_cast<int>(Outcome::BadUsage);
                    }
            }
        }
        RecordTarget record{options.log, kProgram, &stop, &recordTurn};
        return options.loop ? runLoop(ports, options, record) : runSeveral(ports, options, record);
    }

    ConsoleView window(stdout, outputIsTerminal());
    Question question{&window, options.yes, inputIsTerminal() && outputIsTerminal()};
    RecordTarget record{options.log, kProgram, &stop};

    const std::unique_ptr<Run> update(new Run(&window));
    RunOptions& run = update->options;
    runsGoing = 1;
    takeOptions(run, options, record);
    run.confirmErase = confirmErase;
    run.confirmContext = &question;

    const ComPortEntry port = entryFor(options.port);
    const Outcome outcome = finalOutcome(runUpdate(*update, &port));
    runsGoing = 0;
    window.finishLine();
    std::fprintf(stderr, "%s: %d %s\n", kProgram, static_cast<int>(outcome), describe(outcome));
    return static_cast<int>(outcome);
}
