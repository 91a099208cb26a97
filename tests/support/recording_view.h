// A window double for the worker and the status log: it keeps the status
// list, the two boxes and the button as a list box would, and records every call.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "status/statuslog.h"
#include "status/view.h"

class RecordingView : public UpdateView {
public:
    void logAdd(const char* text) override;
    void logDelete(int index) override;
    void logInsert(int index, const char* text) override;
    void showVersion(const char* text) override;
    void showSize(const char* text) override;
    void enableButton(const char* caption) override;

    // Snapshots, safe while a worker thread writes.
    std::vector<std::string> lines() const;
    std::vector<std::string> actions() const;  // "add:...", "replace:..." (the newest line),
                                               // "replace N:..." (line N) as the log did
    std::vector<std::string> versions() const;
    std::vector<std::string> sizes() const;
    std::string button() const;  // caption given by enableButton, "" before

    // Empties the window for a new run (a new run brings a new log cursor).
    void clear();

private:
    mutable std::mutex m;
    std::vector<std::string> list, trace, version, size;
    std::string caption;
    bool pendingDelete = false;
};

// Points a status log at a view for the life of a scope and resets its cursor.
class ScopedView {
public:
    ScopedView(StatusLog& log, UpdateView* v);
    ~ScopedView();

private:
    StatusLog& log;
    UpdateView* previous;
};
