#include <io.h>
#include <windows.h>

#include <cstdio>

#include "cli/console.h"
#include "update/worker.h"

namespace {
std::atomic<bool>* stopFlag = nullptr;

// A closed console window ends the process as soon as the handler returns,
// and Windows waits about 5 s for it: long enough for the run to stop at its
// next safe point (one unanswered command, 4000 ms) and write its record.
constexpr DWORD kCloseGraceMs = 4500;
constexpr DWORD kCloseTickMs = 10;

// Runs on a thread of its own. The first Ctrl-C or Ctrl-Break asks the run
// to stop; a second one takes the default course and ends the program.
BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    if (stopFlag == nullptr || stopFlag->exchange(true)) return FALSE;
    if (type == CTRL_CLOSE_EVENT) {
        for (DWORD waited = 0; finished.load() == 0 && waited < kCloseGraceMs;
             waited += kCloseTickMs)
            Sleep(kCloseTickMs);
    }
    return TRUE;
}
}  // namespace

bool inputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
bool outputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void installStopHandler(std::atomic<bool>* stop) {
    stopFlag = stop;
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool readAnswerLine(std::string& line) {
    line.clear();
    for (;;) {
        if (stopFlag != nullptr && stopFlag->load()) return false;
        const int c = std::fgetc(stdin);
        if (stopFlag != nullptr && stopFlag->load()) return false;
        if (c == EOF) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += static_cast<char>(c);
    }
}
