#include "cli/console_view.h"

#include <cstdlib>
#include <cstring>

#include "update/bootloader.h"

#include "status/printable.h"
#include "text/text.h"

namespace {
// The percentage line comes right before each full block goes out.
constexpr size_t kBarCells = 24;  // fits an 80-column line with the status text
constexpr long kSecondsPerMinute = 60;

constexpr const char* kValuePlace = "{1}";
constexpr const char* kEllipsis = "... ";

bool isPercentLine(const std::string& text) {
    const std::string prefix = ConsoleView::percentPrefix();
    return text.compare(0, prefix.size(), prefix) == 0 && !text.empty() && text.back() == '%';
}
}  // namespace

std::string ConsoleView::percentPrefix() {
    const std::string pattern = text(Text::ProgrammingPercent);
    return pattern.substr(0, pattern.find(kValuePlace));
}

std::string ConsoleView::barLabel() {
    std::string label = percentPrefix();
    const size_t ellipsis = label.rfind(kEllipsis);
    if (ellipsis != std::string::npos && ellipsis + std::strlen(kEllipsis) == label.size())
        label.replace(ellipsis, std::strlen(kEllipsis), " ");
    return label;
}

ConsoleView::ConsoleView(std::FILE* out, bool terminal) : out(out), terminal(terminal) {}

std::string ConsoleView::bar(uint32_t done, uint32_t total, long secondsLeft) {
    const size_t filled =
        total == 0 ? kBarCells : static_cast<size_t>(uint64_t{done} * kBarCells / total);
    std::string text = "[" + std::string(filled, '#') + std::string(kBarCells - filled, '-') +
                       "] " + std::to_string(done) + "/" + std::to_string(total) + " B";
    if (secondsLeft >= 0) {
        char left[32];
        std::snprintf(left, sizeof left, "%ld:%02ld", secondsLeft / kSecondsPerMinute,
                      secondsLeft % kSecondsPerMinute);
        text += fillText(Text::BarTimeLeft, {left});
    }
    return text;
}

void ConsoleView::show(const std::string& raw, bool replace) {
    // Some texts end with a line feed of their own; the line end is ours.
    // The rest is shown printable: a server's text (VER, an answer) may hold
    // any byte, and none of them reaches the terminal as a command.
    std::string text = raw;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text = printable(text);

    if (isPercentLine(text) && replace) {
        if (blocksStarted == 0) firstBlock = std::chrono::steady_clock::now();
        blocksStarted++;
    }

    if (!terminal) {
        if (replace && text == lastLine) return;
        std::fprintf(out, "%s\n", text.c_str());
        std::fflush(out);
        lastLine = text;
        return;
    }

    std::string shown = text;
    if (isPercentLine(text) && imageBytes > 0) {
        // Blocks before this one are written; time left from their pace.
        const uint32_t done =
            std::min<uint64_t>(uint64_t{blocksStarted - 1} * bootloader::kBlockBytes, imageBytes);
        long left = -1;
        if (done > 0) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - firstBlock)
                    .count();
            left = static_cast<long>(elapsed * (imageBytes - done) / done + 0.5);
        }
        shown += "  " + bar(done, imageBytes, left);
    }
    if (replace && lineOpen) {
        std::fputc('\r', out);
    } else if (lineOpen) {
        std::fputc('\n', out);
    }
    std::fputs(shown.c_str(), out);
    // Blanks over the rest of a longer line that this one replaces.
    if (replace && lineOpen && shownChars > shown.size())
        std::fputs(std::string(shownChars - shown.size(), ' ').c_str(), out);
    shownChars = shown.size();
    lineOpen = true;
    std::fflush(out);
}

void ConsoleView::finishLine() {
    if (terminal && lineOpen) {
        std::fputc('\n', out);
        std::fflush(out);
    }
    lineOpen = false;
    shownChars = 0;
}

void ConsoleView::logAdd(const char* text) { show(text, false); }

// The status log replaces its newest line as a deletion and an insertion at
// the same index; the insertion carries the new text.
void ConsoleView::logDelete(int) {}

void ConsoleView::logInsert(int, const char* text) { show(text, true); }

void ConsoleView::showVersion(const char* text) {
    show(std::string(::text(Text::FwVersionLabel)) + " " + text, false);
}

void ConsoleView::showSize(const char* text) {
    imageBytes = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    show(std::string(::text(Text::FwSizeLabel)) + " " + text, false);
}

void ConsoleView::enableButton(const char*) { finishLine(); }
