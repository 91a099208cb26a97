#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cli/console.h"

namespace {
std::atomic<bool>* stopFlag = nullptr;

void onStop(int) {
    if (stopFlag != nullptr) stopFlag->store(true);
}
}  // namespace

bool inputIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool outputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void installStopHandler(std::atomic<bool>* stop) {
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
}

bool readAnswerLine(std::string& line) {
    line.clear();
    for (;;) {
        if (stopFlag != nullptr && stopFlag->load()) return false;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0) return false;  // EINTR included: a stop came
        if (n == 0) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}
