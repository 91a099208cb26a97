#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cli/console.h"

namespace {
WakeEvent* stopFlag = nullptr;
volatile sig_atomic_t hungUp = 0;

void onStop(int sig) {
    if (sig == SIGHUP) hungUp = 1;
    if (stopFlag != nullptr) stopFlag->raise();
}
}  // namespace

bool inputIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool outputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool stoppedByHangUp() { return hungUp != 0; }

void installStopHandler(WakeEvent* stop, const std::atomic<int>*) {
    stopFlag = stop;
    // The sockets report a closed connection as an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onStop;
    // No SA_RESTART: a wait for the answer to the question ends at once.
    // SA_RESETHAND: a second signal takes its default course and ends the program.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal is a stop too, with its record.
    sigaction(SIGHUP, &sa, nullptr);
}

bool readAnswerLine(std::string& line) {
    line.clear();
    for (;;) {
        // The stop may reach another thread than this one: it wakes the wait.
        if (waitFor(STDIN_FILENO, false, kWaitForever, stopFlag) != WaitResult::ready) return false;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0) return false;
        if (n == 0) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}
