// The production line in the terminal window: one tile per port the search
// found, each with its port (ticked: it takes part), its status line, its
// bar and its counts, and one start and one stop for all. Every ticked port
// is a station of the line (update/station.h) on a thread of its own, as in
// vmc-flash --loop: VMC after VMC until the stop, each run with its record.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serial/ports.h"
#include "status/statuslog.h"
#include "update/outcome.h"

struct Run;
class WakeEvent;

class TerminalLine {
public:
    // Every run of the line ends with atEnd(run, atEndContext): its record.
    TerminalLine(const ComPortEntry* ports, int count, const WakeEvent* stop,
                 void (*atEnd)(Run&, void*), void* atEndContext, bool offline);
    ~TerminalLine();
    TerminalLine(const TerminalLine&) = delete;
    TerminalLine& operator=(const TerminalLine&) = delete;

    // Main thread, before the start: the tile chosen, and its tick.
    void move(int delta);
    void toggle();
    // Starts a station on every ticked port; false when none started.
    bool start();
    bool started() const { return running; }
    // Stations whose thread has not ended yet.
    int going() const { return stations.load(); }
    void stopping();

    // True once since the last draw when a station changed something.
    bool takeDirty();
    // Draws the line into stdscr; the caller refreshes.
    void draw();

private:
    struct Tile;
    class TileView;
    static void station(void* tile);
    void ended(Tile& t, Outcome outcome);

    std::vector<std::unique_ptr<Tile>> tiles;
    const WakeEvent* stop;
    void (*atEnd)(Run&, void*);
    void* atEndContext;
    bool offline;
    int chosen = 0;
    bool running = false, stopped = false;
    std::atomic<int> stations{0};
    std::atomic<bool> dirty{true};
};
