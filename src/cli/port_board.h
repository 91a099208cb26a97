// The status of several runs at once, one VMC per port. On a terminal one
// line per port, rewritten in place: the port, its newest status line (with
// a bar while the flash is written) and, once its run has ended, the
// outcome. Elsewhere every status line of every run is a line of its own,
// once, prefixed with its port ("COM3: Kasowanie VMC..."), written whole so
// that lines of runs side by side never mix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "status/view.h"

class PortBoard {
public:
    PortBoard(std::FILE* out, bool terminal, const std::vector<std::string>& ports);
    ~PortBoard();
    PortBoard(const PortBoard&) = delete;
    PortBoard& operator=(const PortBoard&) = delete;

    // The window of the run on port index: its status lines go to that
    // port's line.
    UpdateView* view(size_t index);

    // The run on port index has ended with text (e.g. "0 updated"); it stays
    // beside the port's status until the next run on it begins.
    void finish(size_t index, const std::string& text);
    void begin(size_t index);

    // Ends the board: the cursor below its last line.
    void close();

    // One port's line on a terminal: port, status, outcome, in columns.
    static std::string row(const std::string& port, const std::string& status,
                           const std::string& outcome);

private:
    class PortView;
    struct Port {
        std::string name;
        std::string status;   // the newest status line, as shown
        std::string outcome;  // empty while the run goes
        std::string last;     // plain output: the last line written for it
        uint32_t imageBytes = 0;
    };
    void show(size_t index, const std::string& text, bool replace);
    void setSize(size_t index, uint32_t bytes);
    void drawLocked();

    std::FILE* out;
    bool terminal;
    std::mutex m;
    std::vector<Port> ports;
    std::vector<std::unique_ptr<PortView>> views;
    bool drawn = false;
};
