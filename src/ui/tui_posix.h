// The main window in a terminal: the same controls as the Win32 dialog (the
// button, the port list, the status log, the version and size boxes and the
// progress bar), kept as plain data and drawn with ncurses.
//
// The worker changes the window from its own thread; every UpdateView call
// copies its text under the lock and returns, and only the main thread draws.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "status/view.h"
#include "text/text.h"

// The window's caption, as the Win32 dialog has it (the other texts are in
// src/text, in the chosen language).
constexpr const char* kCaption = "VMC COM updater - Sylvo";

// The progress bar's range, as the Win32 progress bar's default.
constexpr int kProgressMax = 100;

class TerminalView : public UpdateView {
public:
    // Worker side.
    // Index of the selected entry of the port list; -1 while the list is empty.
    int selectedPort();
    void logAdd(const char* text) override;
    void logDelete(int index) override;
    void logInsert(int index, const char* text) override;
    void showVersion(const char* text) override;
    void showSize(const char* text) override;
    void enableButton(const char* caption) override;

    // Main thread: the port list, filled by the port search. An entry with a
    // problem (a port that exists but cannot be opened) is shown with it and
    // can never be selected; the first entry without one is selected.
    void addPort(const char* name, const std::string& device, const std::string& stableName = "",
                 const std::string& problem = "");
    // Moves to the next selectable entry in the direction of delta, as many
    // times as delta says; stays at the last one that can be reached.
    void moveSelection(int delta);

    // Main thread: the button. A disabled button takes no press, as in the
    // dialog; the worker enables it again at the end of its run.
    bool buttonEnabled();
    void disableButton(const char* caption);

    // Main thread: scrolls the status log by pages (negative: back to older
    // lines); at the bottom it follows the newest line again.
    void scrollLog(int pages);

    // True once since the last draw when the worker changed something.
    bool takeDirty();

    // Draws the whole window into stdscr for the current terminal size;
    // the caller refreshes.
    void draw(int progressValue);

private:
    struct Port {
        std::string name, device, stableName, problem;
    };

    std::mutex m;
    std::vector<Port> ports;
    int selected = -1;
    std::vector<std::string> log;       // the status list, oldest first
    std::vector<std::string> fw, size;  // the two boxes; entry 0 is shown
    // Empty until the worker or the main thread gives a caption: the first
    // one, "Aktualizuj", is the chosen language's, which the start picks after
    // this window is made.
    std::string button;
    bool enabled = true;
    bool dirty = true;
    bool logFollow = true;  // the newest line stays in view
    int logTop = 0;         // first shown line while not following
    int logRows = 1;        // lines the log showed at the last draw (page size)
};
