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
    std::fprintf(
        stderr, "%s: %s\n", kProgram,
        fillText(Text::FlashUpdatedCount, {std::to_string(updated), std::to_string(ports.size())})
            .c_str());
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
                board.finish(
                    i, outcomeText(outcome) + "; " +
                           fillText(Text::FlashUpdatedCount,
                                    {std::to_string(tally.updated), std::to_string(tally.runs)}));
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
        std::fprintf(stderr, "%s: %s: %s%s%s\n", kProgram, names[i].c_str(),
                     fillText(Text::FlashPortRuns, {std::to_string(tally.runs)}).c_str(),
                     counts.empty() ? "" : ": ", counts.c_str());
        runs += tally.runs;
        updated += tally.updated;
        if (status == 0) status = tally.firstFailure;
    }
    std::fprintf(
        stderr, "%s: %s\n", kProgram,
        fillText(Text::FlashRunsUpdated, {std::to_string(updated), std::to_string(runs)}).c_str());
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
        std::fprintf(stderr, "%s: %s\n", kProgram, text(Text::FlashNoTerminal));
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
        std::fprintf(stderr, "%s: %s\n", kProgram,
                     fillText(Text::FlashCacheNotRead, {refused}).c_str());
        return 0;
    }
    for (const CacheEntry& e : entries)
        std::printf("%s\t%s\t%lu B\t%s\t%s\n",
                    printable(e.hasPrefix ? e.prefix + "*" : e.servedFor).c_str(),
                    printable(e.version).c_str(), e.size / 2, e.isSigned ? "signed" : "unsigned",
                    printable(e.date).c_str());
    if (entries.empty())
        std::fprintf(stderr, "%s: %s\n", kProgram,
                     fillText(Text::FlashCacheEmpty, {folder}).c_str());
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
        std::fprintf(stderr, "%s: %s\n", kProgram, text(Text::FlashNoStateFolder));
        return static_cast<int>(Outcome::SyncIncomplete);
    }
    sendReports(defaultReportFolder(), kReportBoundMs, &stop);
    SyncReport report;
    const SyncResult result =
        syncCache(folder, &stop, sayLine, report, SyncBounds(), defaultReleaseFolder());
    switch (result) {
        case SyncResult::Done:
            std::fprintf(stderr, "%s: %s\n", kProgram,
                         fillText(Text::FlashSyncDone, {std::to_string(report.kept),
                                                        std::to_string(report.listed), folder})
                             .c_str());
            return 0;
        case SyncResult::Stopped:
            std::fprintf(stderr, "%s: %s\n", kProgram,
                         fillText(Text::FlashSyncStopped, {std::to_string(report.kept)}).c_str());
            return static_cast<int>(Outcome::Interrupted);
        case SyncResult::NoListing:
            std::fprintf(stderr, "%s: %s\n", kProgram,
                         fillText(Text::FlashSyncNoListing, {report.problem}).c_str());
            return static_cast<int>(Outcome::SyncIncomplete);
        case SyncResult::Partly:
            break;
    }
    std::fprintf(stderr, "%s: %s\n", kProgram,
                 fillText(Text::FlashSyncPartly,
                          {std::to_string(report.kept), std::to_string(report.listed), folder})
                     .c_str());
    return static_cast<int>(Outcome::SyncIncomplete);
}

}  // namespace

int main(int argc, char** argv) {
    // The language of the texts: the system's, then the settings file's, then
    // --lang's; chosen here, before any run or thread starts.
    // Usage errors and --help come before the settings file is read: in
    // --lang's language when one is given, else the system's.
    textLanguage = systemLanguage();
    languageOfArguments(argc, argv, &textLanguage);
    FlashOptions options;
    std::string error;
    if (!parseFlashOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "%s: %s\n%s\n", kProgram, error.c_str(),
                     fillText(Text::UsageSeeHelp, {kProgram}).c_str());
        return static_cast<int>(Outcome::BadUsage);
    }
    if (options.help) {
        std::fputs(fillText(Text::FlashUsage, {RECORD_PLACE}).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(versionText(kProgram).c_str(), stdout);
        return 0;
    }
    if (options.listPorts) {
        static ComPortEntry coms[kComsEntries];
        const int count = DetectComPorts(coms, printPort, nullptr);
        if (count == 0) std::fprintf(stderr, "%s: %s\n", kProgram, text(Text::FlashNoPortFound));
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
            std::fprintf(stderr, "%s: %s\n", kProgram,
                         fillText(Text::FlashCannotReadFirmware, {why}).c_str());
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
                std::fprintf(stderr, "%s: %s\n", kProgram, text(Text::FlashNoPortOpens));
                return static_cast<int>(Outcome::NoVmc);
            }
        } else {
            for (const std::string& name : options.ports) {
                ports.push_back(entryFor(name));
                // Two names of one port would update one VMC from two runs at once.
                for (size_t k = 0; k + 1 < ports.size(); k++)
                    if (sameEntry(ports[k], ports.back())) {
                        std::fprintf(
                            stderr, "%s: %s\n%s\n", kProgram,
                            fillText(Text::UsageSamePort, {options.ports[k], name}).c_str(),
                            fillText(Text::UsageSeeHelp, {kProgram}).c_str());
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
