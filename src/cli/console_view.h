// The window as vmc-flash shows it: the status lines on standard output as
// they happen. On a terminal the newest line is rewritten in place, as the
// window's list replaces its newest entry, and while the flash is written it
// carries a bar with the bytes written and the time left. Elsewhere every
// line, each replacement included, is a line of its own, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "status/view.h"

class ConsoleView : public UpdateView {
public:
    ConsoleView(std::FILE* out, bool terminal);

    void logAdd(const char* text) override;
    void logDelete(int index) override;
    void logInsert(int index, const char* text) override;
    void showVersion(const char* text) override;
    void showSize(const char* text) override;
    void enableButton(const char* caption) override;

    // Ends the newest line, so that other output (a question) starts on a
    // line of its own.
    void finishLine();

    // The bar of the newest line: "[#####-----] 2048/51200 B, 0:07 left".
    static std::string bar(uint32_t done, uint32_t total, long secondsLeft);

    // What a programming line's percentage follows ("Programowanie VMC... "),
    // and the label a bar stands behind ("Programowanie VMC "), in the chosen
    // language.
    static std::string percentPrefix();
    static std::string barLabel();

private:
    void show(const std::string& text, bool replace);

    std::FILE* out;
    bool terminal;
    bool lineOpen = false;    // a terminal line waits for its end (or its replacement)
    size_t shownChars = 0;    // characters of that line, to blank a longer one
    std::string lastLine;     // plain output: the last line written
    uint32_t imageBytes = 0;  // from the size box
    uint32_t blocksStarted = 0;
    std::chrono::steady_clock::time_point firstBlock;
};
