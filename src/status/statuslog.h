// The status log: the running list of one-line messages in a run's window.
// Each run has its own, pointing at the window it writes to.
#pragma once

class UpdateView;

class StatusLog {
public:
    explicit StatusLog(UpdateView* window = nullptr) : view(window) {}

    // Appends a line.
    void cLog(const char* text);

    // Replaces the newest line (at least one cLog must have come first).
    void cUpdate(const char* text);

    // Replaces line index (0 is the first) in place; the newest line stays newest.
    void cReplace(int index, const char* text);

    // Index of the newest line; -1 while the log is empty.
    int iConsoleCount = -1;

    // The window the lines go to; set before the run starts.
    UpdateView* view = nullptr;
};
