/*
 * Keeps one tile per port and drives a station thread for each ticked one. The main thread moves
 * the choice and ticks ports until start() launches the threads. From then on each station reports
 * through its tile's view and hooks, which write the tile's shared fields under its lock and set
 * the dirty flag. The main loop takes that flag and calls draw(), which copies those fields under
 * the same lock.
 */
#include "ui/line_posix.h"

#include <curses.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "record/record.h"
#include "status/printable.h"
#include "status/view.h"
#include "sys/sys.h"
#include "sys/wake.h"
#include "text/text.h"
#include "ui/tui_posix.h"
#include "update/run.h"
#include "update/station.h"
#include "update/worker.h"

namespace {
// Rows of the window above the tiles (caption, keys, a blank), and of a tile
// (port and status, bar, counts, a blank).
constexpr int kHeadRows = 3;
constexpr int kTileRows = 4;
// The tile's lines below its first start this far in.
constexpr int kIndent = 6;
// Room the bar leaves for its percentage: " 100%".
constexpr int kPercentCols = 5;
// The bar of a VMC updated: every block written (its last percentage comes
// before its last block).
constexpr int kFullBar = 100;

enum class Count { Updated, Failed, Skipped, None };
Count countOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated:
            return Count::Updated;
        case Outcome::AlreadyUpdated:
            return Count::Skipped;
        case Outcome::Interrupted:
        case Outcome::HungUp:
            return Count::None;
        // Any outcome not named above counts as failed, so a new one that is no failure needs its
        // own case.
        default:
            return Count::Failed;
    }
}
}  // namespace

// Each tile is allocated on its own, so the pointers held by its view and its thread stay valid as
// the vector grows. The log is declared after the view it writes to, and so is destroyed before
// it.
struct TerminalLine::Tile {
    TerminalLine* line = nullptr;
    ComPortEntry port;
    std::string name;
    bool ticked = true;
    std::unique_ptr<TileView> view;
    std::unique_ptr<StatusLog> log;
    // Below: shared with the station's thread.
    std::mutex turn;
    std::string status;
    // Not owned: newRun sets it and ended() clears it, both under turn, so draw() reads progress
    // only through a run still registered here.
    Run* run = nullptr;  // the run going, for its bar
    int shown = 0;       // the bar when no run goes
    unsigned updated = 0, failed = 0, skipped = 0;
};

// A tile as the runs and the waits of its station see it: every line, new or
// replacing the newest, becomes its status line.
class TerminalLine::TileView : public UpdateView {
public:
    explicit TileView(Tile& tile) : tile(tile) {}
    void logAdd(const char* text) override { set(text); }
    void logDelete(int) override {}
    void logInsert(int, const char* text) override { set(text); }
    void showVersion(const char*) override {}
    void showSize(const char*) override {}
    void enableButton(const char*) override {}

private:
    void set(const char* text) {
        {
            const std::lock_guard<std::mutex> g(tile.turn);
            tile.status = printable(text);
        }
        // Set after the text is stored. The other way round, the main loop could take the flag,
        // draw the old status and not be told of the new one.
        tile.line->dirty = true;
    }
    Tile& tile;
};

TerminalLine::TerminalLine(const ComPortEntry* ports, int count, const WakeEvent* stop,
                           void (*atEnd)(Run&, void*), void* atEndContext, bool offline)
    : stop(stop), atEnd(atEnd), atEndContext(atEndContext), offline(offline) {
    for (int i = 0; i < count; i++) {
        std::unique_ptr<Tile> t(new Tile);
        t->line = this;
        t->port = ports[i];
        t->name = "COM" + std::to_string(ports[i].number);
        // A port that cannot be opened takes no part, and says why.
        t->ticked = ports[i].problem.empty();
        t->status = t->ticked ? text(Text::LineIdle) : printable(ports[i].problem);
        t->view.reset(new TileView(*t));
        t->log.reset(new StatusLog(t->view.get()));
        tiles.push_back(std::move(t));
    }
}

// The stations hold the tiles until they end; the window waits for them.
TerminalLine::~TerminalLine() = default;

void TerminalLine::move(int delta) {
    if (tiles.empty()) return;
    // Clamped to the ends, with no wrapping: with three tiles, a step down from 2 gives 3 and is
    // set back to 2.
    chosen += delta;
    if (chosen < 0) chosen = 0;
    if (chosen >= static_cast<int>(tiles.size())) chosen = static_cast<int>(tiles.size()) - 1;
    dirty = true;
}

void TerminalLine::toggle() {
    // Ticks are frozen once the line runs, which is why ticked needs no lock.
    if (running || tiles.empty()) return;
    Tile& t = *tiles[static_cast<size_t>(chosen)];
    if (!t.port.problem.empty()) return;
    t.ticked = !t.ticked;
    dirty = true;
}

void TerminalLine::ended(Tile& t, Outcome outcome) {
    const std::lock_guard<std::mutex> g(t.turn);
    // Must be read before the run is cleared below. A run that fails at 42 leaves the bar at 42,
    // an updated one shows 100, and an end with no run registered shows 0.
    t.shown = outcome == Outcome::Updated ? kFullBar
              : t.run != nullptr          ? t.run->progress.load()
                                          : 0;
    t.run = nullptr;
    switch (countOf(outcome)) {
        case Count::Updated:
            t.updated++;
            break;
        case Count::Failed:
            t.failed++;
            break;
        case Count::Skipped:
            t.skipped++;
            break;
        case Count::None:
            break;
    }
    dirty = true;
}

void TerminalLine::station(void* arg) {
    Tile& t = *static_cast<Tile*>(arg);
    TerminalLine& line = *t.line;
    station::Hooks hooks;
    hooks.newRun = [&t, &line] {
        std::unique_ptr<Run> run(new Run(t.view.get()));
        RunOptions& o = run->options;
        o.stop = line.stop;
        o.atEnd = line.atEnd;
        o.atEndContext = line.atEndContext;
        o.cacheFolder = defaultCacheFolder();
        o.offline = line.offline;
        // Taken only once the options are filled in. Returning the pointer moves ownership but not
        // the Run, so the address stored in the tile stays good.
        const std::lock_guard<std::mutex> g(t.turn);
        t.run = run.get();
        t.shown = 0;
        return run;
    };
    hooks.ended = [&t, &line](const Run&, Outcome outcome) { line.ended(t, outcome); };
    station::runStation(t.port, line.stop, *t.log, hooks);
    line.stations--;
    line.dirty = true;
    endThread();
}

bool TerminalLine::start() {
    if (running) return false;
    // Stays set even when no thread starts, so a second call does nothing and returns false.
    running = true;
    // The stations take no stop signals and no resize notices: they are the
    // main loop's.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) sigaddset(&block, sig);
    // A new thread inherits its creator's signal mask, so the block must be in place before the
    // first startThread. The old mask is put back afterwards, which keeps blocked whatever was
    // blocked before.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    for (const std::unique_ptr<Tile>& t : tiles) {
        if (!t->ticked) {
            // A port that cannot be opened keeps its problem as its status.
            if (t->port.problem.empty()) {
                const std::lock_guard<std::mutex> g(t->turn);
                t->status = text(Text::LineUnticked);
            }
            continue;
        }
        // Counted before the thread exists, because the station takes itself off at its end.
        // Counting afterwards could let a quick station bring the number below zero.
        stations++;
        if (!startThread(station, t.get())) stations--;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    dirty = true;
    return stations.load() > 0;
}

// Changes only the key line; raising the stop event is left to the caller.
void TerminalLine::stopping() {
    stopped = true;
    dirty = true;
}

// Reads and clears in one step, so a change made meanwhile is either reported now or left for the
// next call.
bool TerminalLine::takeDirty() { return dirty.exchange(false); }

void TerminalLine::draw() {
    erase();
    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    mvaddnstr(0, 0, (std::string(kCaption) + " - " + text(Text::LineTitle)).c_str(), cols);
    mvaddnstr(1, 0, text(stopped ? Text::LineStopping : Text::LineKeys), cols);
    for (size_t i = 0; i < tiles.size(); i++) {
        Tile& t = *tiles[i];
        const int y = kHeadRows + static_cast<int>(i) * kTileRows;
        // A tile is drawn only if its three text rows fit; its blank row may fall off. With 24
        // rows, five tiles fit, the last starting at row 19.
        if (y + kTileRows - 1 > rows) break;
        std::string status;
        int bar;
        unsigned updated, failed, skipped;
        {
            // Held only for the copy, so a station does not wait on terminal output.
            const std::lock_guard<std::mutex> g(t.turn);
            status = t.status;
            bar = t.run != nullptr ? t.run->progress.load() : t.shown;
            updated = t.updated;
            failed = t.failed;
            skipped = t.skipped;
        }
        const bool mark = !running && static_cast<int>(i) == chosen;
        const std::string head =
            std::string(mark ? "> " : "  ") + (t.ticked ? "[x] " : "[ ] ") + t.name + "  " + status;
        mvaddnstr(y, 0, head.c_str(), cols);
        // Both string lengths below are cast to size_t, so a value out of range would ask for an
        // enormous string.
        if (bar < 0) bar = 0;
        if (bar > kProgressMax) bar = kProgressMax;
        // What is left after the indent, two brackets and the percentage: 80 columns give 80 - 6 -
        // 2 - 5 = 67. A window too narrow for one cell gets no bar.
        const int width = cols - kIndent - 2 - kPercentCols;
        if (width > 0) {
            const int filled = width * bar / kProgressMax;
            std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                               std::string(static_cast<size_t>(width - filled), '-') + "]";
            char percent[16];
            std::snprintf(percent, sizeof percent, " %3d%%", bar);
            mvaddnstr(y + 1, kIndent, (line + percent).c_str(), cols - kIndent);
        }
        const std::string counts =
            fillText(Text::LineCounts,
                     {std::to_string(updated), std::to_string(failed), std::to_string(skipped)});
        mvaddnstr(y + 2, kIndent, counts.c_str(), cols - kIndent);
    }
}
