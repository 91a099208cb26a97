#include <io.h>
#include <windows.h>

#include <cstdio>

#include "cli/console.h"

namespace {
WakeEvent* stopFlag = nullptr;
const std::atomic<int>* runsLeft = nullptr;

// A closed console window ends the process as soon as the handler returns
// (and Windows gives it about 5 s): the handler waits until the run, which a
// stop ends within 2 s, has written its record.
constexpr DWORD kCloseTickMs = 10;

// Runs on a thread of its own. The first Ctrl-C or Ctrl-Break asks the run
// to stop; a second one takes the default course and ends the program.
BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    if (stopFlag == nullptr || stopFlag->raised()) return FALSE;
    stopFlag->raise();
    if (type == CTRL_CLOSE_EVENT) {
        while (runsLeft != nullptr && runsLeft->load() > 0) Sleep(kCloseTickMs);
    }
    return TRUE;
}
}  // namespace

bool inputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
bool outputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool stoppedByHangUp() { return false; }

void installStopHandler(WakeEvent* stop, const std::atomic<int>* runsGoing) {
    stopFlag = stop;
    runsLeft = runsGoing;
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool readAnswerLine(std::string& line) {
    line.clear();
    for (;;) {
        if (stopFlag != nullptr && stopFlag->raised()) return false;
        const int c = std::fgetc(stdin);
        if (stopFlag != nullptr && stopFlag->raised()) return false;
        if (c == EOF) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += static_cast<char>(c);
    }
}
