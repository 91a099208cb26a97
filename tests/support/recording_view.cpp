/*
 * Keeps what a status log shows, as a list of lines, the texts of two boxes and a button caption,
 * next to a trace of the changes to the list. One mutex guards all of it, and the readers return
 * copies, so a test can look while another thread writes. A deletion leaves no trace entry of its
 * own: it sets a flag, and the next insertion is then traced as a replacement.
 */
#include "recording_view.h"

void RecordingView::logAdd(const char* text) {
    std::lock_guard<std::mutex> g(m);
    list.emplace_back(text);
    trace.push_back(std::string("add:") + text);
}

void RecordingView::logDelete(int index) {
    std::lock_guard<std::mutex> g(m);
    // An index outside the list is ignored and does not set the flag.
    if (index >= 0 && static_cast<size_t>(index) < list.size()) {
        list.erase(list.begin() + index);
        pendingDelete = true;
    }
}

void RecordingView::logInsert(int index, const char* text) {
    std::lock_guard<std::mutex> g(m);
    // LB_INSERTSTRING with -1, or past the end, appends.
    if (index < 0 || static_cast<size_t>(index) > list.size())
        index = static_cast<int>(list.size());
    // cUpdate replaces the newest line; an older line replaced says which.
    const bool newest = static_cast<size_t>(index) == list.size();
    list.insert(list.begin() + index, text);
    // With lines A and B, deleting 1 and inserting C at 1 gives "replace:C"; deleting 0 and
    // inserting D at 0 then gives "replace 0:D".
    trace.push_back(
        (pendingDelete ? newest ? std::string("replace:") : "replace " + std::to_string(index) + ":"
                       : std::string("insert:")) +
        text);
    pendingDelete = false;
}

void RecordingView::showVersion(const char* text) {
    std::lock_guard<std::mutex> g(m);
    // The newest text goes to the front, so element 0 is what the box shows now.
    version.insert(version.begin(), text);
}

void RecordingView::showSize(const char* text) {
    std::lock_guard<std::mutex> g(m);
    size.insert(size.begin(), text);
}

void RecordingView::enableButton(const char* c) {
    std::lock_guard<std::mutex> g(m);
    caption = c;
}

std::vector<std::string> RecordingView::lines() const {
    std::lock_guard<std::mutex> g(m);
    return list;
}
std::vector<std::string> RecordingView::actions() const {
    std::lock_guard<std::mutex> g(m);
    return trace;
}
std::vector<std::string> RecordingView::versions() const {
    std::lock_guard<std::mutex> g(m);
    return version;
}
std::vector<std::string> RecordingView::sizes() const {
    std::lock_guard<std::mutex> g(m);
    return size;
}
std::string RecordingView::button() const {
    std::lock_guard<std::mutex> g(m);
    return caption;
}

void RecordingView::clear() {
    std::lock_guard<std::mutex> g(m);
    list.clear();
    trace.clear();
    version.clear();
    size.clear();
    caption.clear();
    pendingDelete = false;
}

// The old view is saved before it is overwritten. Nested scopes on one log must end in reverse
// order, and the cursor is not put back at the end.
ScopedView::ScopedView(StatusLog& l, UpdateView* v) : log(l), previous(l.view) {
    log.view = v;
    log.iConsoleCount = -1;
}

ScopedView::~ScopedView() { log.view = previous; }
