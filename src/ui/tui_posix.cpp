#include "ui/tui_posix.h"

#include <curses.h>

#include <algorithm>
#include <cstring>

#include "status/printable.h"
#include "text/text.h"

namespace {
// Screen layout, in character cells. Everything sits inside the window's
// frame, two cells from its left edge.
constexpr int kMargin = 2;
constexpr int kVersionRow = 1;  // "v. 2.0 PL", top right as in the dialog
constexpr int kButtonRow = 2;   // the button, with the port list beside it
// The button keeps the width of its longest caption, so that the port list
// does not move when the caption changes.
constexpr int kButtonWidth = 23;  // "[ Aktualizacja w toku ]", longer than the English
constexpr int kPortColumn = kMargin + kButtonWidth + 2;
constexpr int kPortNameWidth = 5;  // "COM1" and a space
constexpr int kGap = 2;            // between the device and what follows it
// Narrower than this a device path or stable name says nothing; the device of
// an unopenable port keeps this much beside its reason, the stable name is
// left out.
constexpr int kDeviceMinWidth = 8;
constexpr int kStableNameMinWidth = 12;
// Rows below the port list: a blank row, the log's frame and one line of it,
// a blank row, the boxes' row, the bar and the window's frame.
constexpr int kRowsBelowPorts = 8;
// The longest version text the worker shows, and the size text's room.
constexpr int kFwBoxMax = 31;
constexpr int kSizeBoxMax = 12;
constexpr int kPercentWidth = 5;  // " 100%" after the bar

// A line as the terminal can show it in one row: a trailing line feed (some
// messages end with one) is dropped, the rest shown printable (control bytes
// and bytes outside ASCII, which the terminal's encoding might not take, a '?').
std::string shownInRow(const std::string& text) {
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return printable(out);
}

// A path that does not fit keeps its end, where the device's own name is:
// "...ports/COM1".
std::string elideFront(const std::string& text, int width) {
    static const std::string kEllipsis = "...";
    if (width <= 0) return "";
    if (static_cast<int>(text.size()) <= width) return text;
    if (width <= static_cast<int>(kEllipsis.size())) return text.substr(text.size() - width);
    return kEllipsis + text.substr(text.size() - (width - kEllipsis.size()));
}

// Writes at most width cells of text at (row, col); nothing outside the
// screen or left of the frame.
void put(int row, int col, const std::string& text, int width) {
    if (row < 0 || row >= LINES || col < 0 || col >= COLS || width <= 0) return;
    width = std::min(width, COLS - col);
    mvaddnstr(row, col, text.c_str(), width);
}

// A one-line box: "[text      ]" with an inner width of width cells.
void putBox(int row, int col, const std::string& text, int width) {
    if (width < 1) return;
    std::string inner = shownInRow(text);
    inner.resize(static_cast<size_t>(width), ' ');
    put(row, col, "[" + inner + "]", width + 2);
}

// A frame with ncurses' line-drawing characters, clipped to the screen.
void frame(int top, int left, int bottom, int right) {
    if (bottom <= top || right <= left) return;
    mvhline(top, left + 1, ACS_HLINE, right - left - 1);
    mvhline(bottom, left + 1, ACS_HLINE, right - left - 1);
    mvvline(top + 1, left, ACS_VLINE, bottom - top - 1);
    mvvline(top + 1, right, ACS_VLINE, bottom - top - 1);
    mvaddch(top, left, ACS_ULCORNER);
    mvaddch(top, right, ACS_URCORNER);
    mvaddch(bottom, left, ACS_LLCORNER);
    mvaddch(bottom, right, ACS_LRCORNER);
}
}  // namespace

int TerminalView::selectedPort() {
    std::lock_guard<std::mutex> lock(m);
    return selected;
}

void TerminalView::logAdd(const char* text) {
    std::lock_guard<std::mutex> lock(m);
    log.emplace_back(text);
    dirty = true;
}

// As a list box: an index that names no entry changes nothing.
void TerminalView::logDelete(int index) {
    std::lock_guard<std::mutex> lock(m);
    if (index < 0 || index >= static_cast<int>(log.size())) return;
    log.erase(log.begin() + index);
    dirty = true;
}

// As a list box: -1 appends; an index past the end changes nothing.
void TerminalView::logInsert(int index, const char* text) {
    std::lock_guard<std::mutex> lock(m);
    if (index == -1) index = static_cast<int>(log.size());
    if (index < 0 || index > static_cast<int>(log.size())) return;
    log.emplace(log.begin() + index, text);
    dirty = true;
}

void TerminalView::showVersion(const char* text) {
    std::lock_guard<std::mutex> lock(m);
    fw.emplace(fw.begin(), text);
    dirty = true;
}

void TerminalView::showSize(const char* text) {
    std::lock_guard<std::mutex> lock(m);
    size.emplace(size.begin(), text);
    dirty = true;
}

void TerminalView::enableButton(const char* caption) {
    std::lock_guard<std::mutex> lock(m);
    button = caption;
    enabled = true;
    dirty = true;
}

void TerminalView::addPort(const char* name, const std::string& device,
                           const std::string& stableName, const std::string& problem) {
    std::lock_guard<std::mutex> lock(m);
    ports.push_back(Port{name, device, stableName, problem});
    if (selected < 0 && problem.empty()) selected = static_cast<int>(ports.size()) - 1;
    dirty = true;
}

void TerminalView::moveSelection(int delta) {
    std::lock_guard<std::mutex> lock(m);
    if (selected < 0) return;  // nothing can be selected
    const int step = delta < 0 ? -1 : 1;
    for (int left = delta < 0 ? -delta : delta; left > 0; left--) {
        int n = selected + step;
        while (n >= 0 && n < static_cast<int>(ports.size()) && !ports[n].problem.empty()) n += step;
        if (n < 0 || n >= static_cast<int>(ports.size())) break;
        selected = n;
    }
    dirty = true;
}

bool TerminalView::buttonEnabled() {
    std::lock_guard<std::mutex> lock(m);
    return enabled;
}

void TerminalView::disableButton(const char* caption) {
    std::lock_guard<std::mutex> lock(m);
    button = caption;
    enabled = false;
    dirty = true;
}

void TerminalView::scrollLog(int pages) {
    std::lock_guard<std::mutex> lock(m);
    const int lines = static_cast<int>(log.size());
    const int lastTop = std::max(0, lines - logRows);
    const int step = std::max(1, logRows - 1);  // keep one line of the old page
    int top = logFollow ? lastTop : logTop;
    top = std::clamp(top + pages * step, 0, lastTop);
    logFollow = top == lastTop;
    logTop = top;
    dirty = true;
}

bool TerminalView::takeDirty() {
    std::lock_guard<std::mutex> lock(m);
    bool was = dirty;
    dirty = false;
    return was;
}

void TerminalView::draw(int progressValue) {
    std::lock_guard<std::mutex> lock(m);
    erase();
    const int rows = LINES, cols = COLS;
    const int right = cols - 1 - kMargin;  // last column for text
    const int width = right - kMargin + 1;

    // The window's frame and caption.
    box(stdscr, 0, 0);
    put(0, kMargin, std::string(" ") + kCaption + " ", cols - 2 * kMargin);
    const char* versionLabel = text(Text::VersionLabel);
    put(kVersionRow, std::max(kMargin, right + 1 - static_cast<int>(std::strlen(versionLabel))),
        versionLabel, width);

    // The button: highlighted while it takes Enter, dim while disabled.
    std::string label = button.empty() ? text(Text::UpdateCaption) : button;
    const int inner = kButtonWidth - 4;
    if (static_cast<int>(label.size()) < inner) {
        const size_t pad = static_cast<size_t>(inner) - label.size();
        label = std::string(pad / 2, ' ') + label + std::string(pad - pad / 2, ' ');
    }
    attrset(enabled ? (A_REVERSE | A_BOLD) : A_DIM);
    put(kButtonRow, kMargin, "[ " + label + " ]", width);
    attrset(A_NORMAL);

    // The port list, open: every entry with the device its name leads to and
    // its stable name, the selected one marked; a port that cannot be opened
    // dim, with the reason instead of the stable name. On a short screen a
    // window of it that holds the selection.
    const int portCount = static_cast<int>(ports.size());
    const int portRows = std::max(1, std::min(portCount, rows - kButtonRow - kRowsBelowPorts));
    const int firstPort = std::clamp(selected - portRows + 1, 0, std::max(0, portCount - portRows));
    const int portWidth = right + 1 - kPortColumn;
    for (int i = 0; i < portRows && firstPort + i < portCount; i++) {
        const int n = firstPort + i;
        std::string name = shownInRow(ports[n].name);
        name.resize(std::max(name.size(), static_cast<size_t>(kPortNameWidth)), ' ');
        std::string entry = (n == selected ? "> " : "  ") + name + " ";
        const int room = portWidth - static_cast<int>(entry.size());
        const std::string device = shownInRow(ports[n].device);
        const std::string& problem = ports[n].problem;
        if (!problem.empty()) {
            // The reason comes first: the device gives way to it.
            const int deviceRoom =
                std::max(kDeviceMinWidth, room - kGap - static_cast<int>(problem.size()));
            entry += elideFront(device, deviceRoom) + std::string(kGap, ' ') + shownInRow(problem);
        } else {
            entry += elideFront(device, room);
            const int left = room - static_cast<int>(device.size()) - kGap;
            if (!ports[n].stableName.empty() && left >= kStableNameMinWidth)
                entry += std::string(kGap, ' ') + elideFront(shownInRow(ports[n].stableName), left);
        }
        entry.resize(static_cast<size_t>(std::max(0, portWidth)), ' ');
        if (n == selected) attrset(A_REVERSE);
        if (!problem.empty()) attrset(A_DIM);
        put(kButtonRow + i, kPortColumn, entry, portWidth);
        attrset(A_NORMAL);
    }

    // The progress bar and the two boxes, at the bottom of the window.
    const int barRow = rows - 2;
    const int boxRow = rows - 3;
    const int value = std::clamp(progressValue, 0, kProgressMax);
    const int barWidth = width - 2 - kPercentWidth;
    if (barWidth > 0) {
        const int filled = barWidth * value / kProgressMax;
        std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                          std::string(static_cast<size_t>(barWidth - filled), ' ') + "]";
        char percent[8];
        std::snprintf(percent, sizeof percent, " %3d%%", value);
        put(barRow, kMargin, bar + percent, width);
    }
    const char* fwLabelText = text(Text::FwVersionLabel);
    const char* sizeLabelText = text(Text::FwSizeLabel);
    const int fwLabel = static_cast<int>(std::strlen(fwLabelText));
    const int sizeLabel = static_cast<int>(std::strlen(sizeLabelText));
    const int boxesRoom = std::max(0, width - fwLabel - sizeLabel - 2 * 3 - 3);
    const int fwWidth = std::min(kFwBoxMax, boxesRoom * 3 / 5);
    const int sizeWidth = std::min(kSizeBoxMax, boxesRoom - fwWidth);
    int col = kMargin;
    put(boxRow, col, fwLabelText, width);
    col += fwLabel + 1;
    putBox(boxRow, col, fw.empty() ? "" : fw.front(), fwWidth);
    col += fwWidth + 2 + 3;
    put(boxRow, col, sizeLabelText, right + 1 - col);
    col += sizeLabel + 1;
    putBox(boxRow, col, size.empty() ? "" : size.front(), sizeWidth);

    // The status log fills the rows between; its newest line stays in view
    // unless the user has scrolled back.
    const int logTopRow = kButtonRow + portRows + 1;
    const int logBottomRow = boxRow - 2;
    logRows = std::max(1, logBottomRow - logTopRow - 1);
    if (logBottomRow - logTopRow >= 2) {
        frame(logTopRow, kMargin, logBottomRow, right);
        const int lines = static_cast<int>(log.size());
        const int lastTop = std::max(0, lines - logRows);
        if (logFollow || logTop > lastTop) {
            logTop = lastTop;
            logFollow = true;
        }
        // One cell of room on either side of the text, inside the frame.
        const int textWidth = right - kMargin - 3;
        for (int i = 0; i < logRows && logTop + i < lines; i++)
            put(logTopRow + 1 + i, kMargin + 2, shownInRow(log[logTop + i]), textWidth);
        // Arrows on the frame say that there is more above or below.
        if (logTop > 0) mvaddch(logTopRow + 1, right, ACS_UARROW);
        if (logTop < lastTop) mvaddch(logBottomRow - 1, right, ACS_DARROW);
    }
}
