#include "cli/port_board.h"

#include <cstdlib>
#include <cstring>

#include "cli/console_view.h"
#include "status/printable.h"
#include "text/text.h"

namespace {
// Columns of a terminal line: the port names a USB adapter's device path at
// most this wide, the status fits an 80-column line beside it.
constexpr size_t kPortColumn = 14;
constexpr size_t kStatusColumn = 44;
constexpr int kPercent = 100;

// "Programowanie VMC... 51%": 51; -1 for any other line.
int percentOf(const std::string& text) {
    const std::string prefix = ConsoleView::percentPrefix();
    if (text.compare(0, prefix.size(), prefix) != 0 || text.empty() || text.back() != '%')
        return -1;
    return std::atoi(text.c_str() + prefix.size());
}

std::string padded(std::string text, size_t width) {
    if (text.size() > width) text.resize(width);
    return text + std::string(width - text.size(), ' ');
}
}  // namespace

// The window of one run: its calls go to its port's line.
class PortBoard::PortView : public UpdateView {
public:
    PortView(PortBoard& board, size_t index) : board(board), index(index) {}
    void logAdd(const char* text) override { board.show(index, text, false); }
    // A replacement of the newest line is a deletion and an insertion; the
    // insertion carries the text.
    void logDelete(int) override {}
    void logInsert(int, const char* text) override { board.show(index, text, true); }
    void showVersion(const char* text) override {
        board.show(index, std::string(::text(Text::FwVersionLabel)) + " " + text, false);
    }
    void showSize(const char* text) override {
        board.setSize(index, static_cast<uint32_t>(std::strtoul(text, nullptr, 10)));
        board.show(index, std::string(::text(Text::FwSizeLabel)) + " " + text, false);
    }
    void enableButton(const char*) override {}

private:
    PortBoard& board;
    size_t index;
};

PortBoard::PortBoard(std::FILE* out, bool terminal, const std::vector<std::string>& names)
    : out(out), terminal(terminal) {
    for (size_t i = 0; i < names.size(); i++) {
        Port p;
        p.name = printable(names[i]);
        ports.push_back(p);
        views.emplace_back(new PortView(*this, i));
    }
}

PortBoard::~PortBoard() = default;

UpdateView* PortBoard::view(size_t index) { return views.at(index).get(); }

std::string PortBoard::row(const std::string& port, const std::string& status,
                           const std::string& outcome) {
    std::string line = padded(port, kPortColumn) + " " + padded(status, kStatusColumn);
    if (!outcome.empty()) line += " " + outcome;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

void PortBoard::setSize(size_t index, uint32_t bytes) {
    std::lock_guard<std::mutex> g(m);
    ports.at(index).imageBytes = bytes;
}

void PortBoard::show(size_t index, const std::string& raw, bool replace) {
    // Some texts end with a line feed of their own; the line end is ours.
    // The rest is shown printable: a server's text (VER, an answer) may hold
    // any byte, and none of them reaches the terminal as a command.
    std::string text = raw;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text = printable(text);
    std::lock_guard<std::mutex> g(m);
    Port& p = ports.at(index);
    if (!terminal) {
        if (replace && text == p.last) return;
        std::fprintf(out, "%s: %s\n", p.name.c_str(), text.c_str());
        std::fflush(out);
        p.last = text;
        return;
    }
    const int percent = percentOf(text);
    if (percent >= 0 && p.imageBytes > 0) {
        // The percentage comes before its block goes out: the blocks before it are written.
        const uint32_t done =
            static_cast<uint32_t>(uint64_t{p.imageBytes} *
                                  static_cast<uint32_t>(percent > 0 ? percent - 1 : 0) / kPercent);
        text = ConsoleView::barLabel() + ConsoleView::bar(done, p.imageBytes, -1);
    }
    p.status = text;
    drawLocked();
}

void PortBoard::finish(size_t index, const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    Port& p = ports.at(index);
    if (!terminal) {
        std::fprintf(out, "%s: -> %s\n", p.name.c_str(), printable(text).c_str());
        std::fflush(out);
        p.last.clear();
        return;
    }
    p.outcome = "-> " + printable(text);
    drawLocked();
}

void PortBoard::begin(size_t index) {
    std::lock_guard<std::mutex> g(m);
    ports.at(index).outcome.clear();
}

void PortBoard::drawLocked() {
    // Back to the board's first line, then every line anew.
    if (drawn) std::fprintf(out, "\r\033[%zuA", ports.size());
    for (const Port& p : ports)
        std::fprintf(out, "\r%s\033[K\n", row(p.name, p.status, p.outcome).c_str());
    drawn = true;
    std::fflush(out);
}

void PortBoard::close() {
    std::lock_guard<std::mutex> g(m);
    if (terminal && !drawn) drawLocked();
}
