// vmc-updater on POSIX: the main window in the terminal, with the dialog's
// controls, texts and states (ready, updating, done, closed).
//
// Keys: Up and Down choose the port; Enter presses the button (command 1);
// Escape and Ctrl-C close at once, in any state (command 2); Page Up and
// Page Down scroll the status log. With --line the window is the production
// line instead (line_posix.h, runLineWindow below).
//
// Exit status: the run's outcome (0 only for a successful update, the values
// of vmc-flash), 130 when the window is closed before a run has ended, and
// 128 + the signal after a stop signal. Every run leaves its record: a close
// stops the run (within 2 s) and waits for it; a second close while it waits
// ends at once, without it.
#include <curses.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/options.h"
#include "record/record.h"
#include "serial/ports.h"
#include "server/settings.h"
#include "sys/sys.h"
#include "text/text.h"
#include "ui/line_posix.h"
#include "ui/tui_posix.h"
#include "update/worker.h"

namespace {
// The dialog's timer ticks every 5 ms so that the bar follows the worker
// closely; the key wait doubles as that tick.
constexpr int kTickMs = 5;
// How long a lone Escape waits for the rest of a key sequence; the default
// second would make Escape feel stuck.
constexpr int kEscDelayMs = 25;
constexpr int kKeyCtrlC = 3;  // a plain byte in raw mode, not a signal
constexpr int kKeyEscape = 27;
// Exit status when there is no terminal to draw on.
constexpr int kExitNoTerminal = 2;
// Exit status after a stop signal: 128 + the signal, as a shell reports it.
constexpr int kExitSignalBase = 128;
// How long a close during a run waits for the run to stop at its next safe
// point and write its record: one unanswered command (4000 ms) and a margin.
constexpr int kStopGraceMs = 4500;

TerminalView window;

// The terminal's own descriptor; standard output is taken away from it while
// the window is up.
int ttyFd = -1;

// Set by the stop signals; the main loop ends the program at its next tick.
volatile sig_atomic_t stopSignal = 0;

// For a crash: the terminal's settings from before the window, and the
// sequence that leaves the window's screen, ready for a signal handler.
termios savedTty;
bool haveSavedTty = false;
char leaveScreen[128];
size_t leaveScreenLen = 0;

void onStopSignal(int sig) { stopSignal = sig; }

void onCrashSignal(int sig) {
    if (leaveScreenLen > 0) {
        ssize_t ignored = write(ttyFd, leaveScreen, leaveScreenLen);
        (void)ignored;
    }
    if (haveSavedTty) tcsetattr(STDIN_FILENO, TCSANOW, &savedTty);
    raise(sig);  // the handler was reset: the default action follows
}

void appendCapability(const char* name) {
    char* seq = tigetstr(const_cast<char*>(name));
    if (seq == nullptr || seq == reinterpret_cast<char*>(-1)) return;
    size_t len = std::strlen(seq);
    if (leaveScreenLen + len >= sizeof leaveScreen) return;
    std::memcpy(leaveScreen + leaveScreenLen, seq, len);
    leaveScreenLen += len;
}

void installSignals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onStopSignal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);

    appendCapability("rmcup");
    appendCapability("cnorm");
    sa.sa_handler = onCrashSignal;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

// Ends the program: the terminal gets its settings back and the process ends
// at once, with a worker that may still be running, as the dialog's process
// does. Static destructors are not run: the worker may still be using what
// they would tear down.
[[noreturn]] void quit(int status) {
    if (!isendwin()) endwin();
    std::_Exit(status);
}

void restoreAtExit() {
    if (!isendwin()) endwin();
}

void addPortEntry(const char* name, const ComPortEntry& entry, void*) {
    window.addPort(name, entry.device, entry.stableName, entry.problem);
}

// Entries of the port list, as the search filled them.
ComPortEntry coms[kComsEntries];
int portCount = 0;

// The run of this window (made at the start, never freed: quit does not wait
// for a worker that may still use it), its stop, its record and its outcome.
Run* run = nullptr;
WakeEvent stopRun;
// The exit status a close during the run will end with; 0 before.
std::atomic<int> closingWith{0};
RecordTarget record{"", "vmc-updater", &stopRun};
bool offline = false;  // set at the start: the firmware from the firmware cache
std::atomic<int> runOutcome{static_cast<int>(Outcome::Interrupted)};

// At the end of the run, before the button can close the window: the outcome
// is known to the main loop and the record is written.
// A run that a closed terminal stopped is recorded as such, as vmc-flash does.
void endOfRun(Run& r, void*) {
    if (r.report.outcome == Outcome::Interrupted && closingWith.load() == kExitSignalBase + SIGHUP)
        r.report.outcome = Outcome::HungUp;
    runOutcome = static_cast<int>(r.report.outcome);
    writeRunRecord(r, &record);
}

void runThread(void* port) {
    RunOptions& options = run->options;
    options.stop = &stopRun;
    options.atEnd = endOfRun;
    options.cacheFolder = defaultCacheFolder();
    // The window holds to the releases taken before, with no way around them.
    options.releaseFolder = defaultReleaseFolder();
    options.offline = offline;
    runUpdate(*run, static_cast<const ComPortEntry*>(port));
    endThread();
}

// The worker takes no stop signals and no resize notices: they are the main
// loop's, and would only break its waits on the serial line.
bool startWorker() {
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // The port is taken from the list now, once: the run opens the device
    // shown for it. No selection (an empty list, or only ports that cannot be
    // opened) runs with no port; a port with a problem never reaches a run.
    const int index = window.selectedPort();
    ComPortEntry* chosen = index >= 0 && index < portCount ? &coms[index] : nullptr;
    if (chosen != nullptr && !chosen->problem.empty()) chosen = nullptr;
    bool started = startThread(runThread, chosen);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

bool workerStarted = false;

// Closes the window before its run has ended: the stop wakes whatever the run
// waits for, and the run ends within 2 s with its record written. Meanwhile a
// second Escape, Ctrl-C or stop signal ends the program at once, without the
// record (as a second Ctrl-C does in vmc-flash): the window never stays up
// against its user.
[[noreturn]] void closeEarly(int status) {
    if (workerStarted) {
        closingWith = status;
        stopRun.raise();
        stopSignal = 0;
        while (run->finished.load() == 0) {
            if (stopSignal != 0) quit(kExitSignalBase + stopSignal);
            const int key = getch();  // the tick
            if (key == kKeyEscape || key == kKeyCtrlC) quit(status);
        }
    }
    quit(status);
}

// Command 1, the button. A disabled button takes no press; after the run it
// closes the window; before, it starts the one run of this process.
void pressButton() {
    if (!window.buttonEnabled()) return;
    if (run->finished.load() == 1) quit(runOutcome.load());
    if (workerStarted) return;
    workerStarted = true;
    window.disableButton(text(Text::RunningCaption));
    // A worker that cannot start leaves the button disabled; Escape still closes.
    startWorker();
}

// Standard output leads to /dev/null while the window is up: the HTTP
// transport writes its diagnostics there, and they would run over the
// screen (the Windows build, a GUI program, has no console for them either).
// The window draws on a descriptor of its own. Returns that stream.
FILE* takeTerminal() {
    ttyFd = dup(STDOUT_FILENO);
    if (ttyFd < 0) return nullptr;
    FILE* out = fdopen(ttyFd, "w");
    if (out == nullptr) return nullptr;
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        std::fflush(stdout);
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
    return out;
}

// The line's bars follow their runs at this many ticks (the stations' own
// changes are drawn at the next tick).
constexpr int kLineBarTicks = 20;

// The end of each run of the line: its record, which after a closed
// terminal tells so, as the one run's does.
void endOfLineRun(Run& r, void*) {
    if (r.report.outcome == Outcome::Interrupted && closingWith.load() == kExitSignalBase + SIGHUP)
        r.report.outcome = Outcome::HungUp;
    writeRunRecord(r, &record);
}

// The production line (--line): Up and Down choose a tile, Space ticks it in
// or out, Enter starts every ticked port. Escape, Ctrl-C or a stop signal
// stops every station at once; the window ends once each has ended, its
// records written: status 0 (128 + the signal after one). Pressed again
// meanwhile, it ends at once, without the records of runs still ending.

[[noreturn]] void runLineWindow() {
    static std::mutex recordTurn;
    record.turn = &recordTurn;
    TerminalLine* line =
        new TerminalLine(coms, portCount, &stopRun, endOfLineRun, nullptr, offline);
    bool stopping = false, redraw = true;
    int status = 0, ticks = 0;
    auto stop = [&](int with) {
        if (stopping) quit(kExitSignalBase + SIGINT);
        stopping = true;
        status = with;
        closingWith = with;
        stopSignal = 0;
        stopRun.raise();
        line->stopping();
    };
    for (;;) {
        if (stopSignal != 0) stop(kExitSignalBase + stopSignal);
        const int key = getch();
        switch (key) {
            case KEY_UP:
                line->move(-1);
                break;
            case KEY_DOWN:
                line->move(1);
                break;
            case ' ':
                line->toggle();
                break;
            case '\r':
            case '\n':
            case KEY_ENTER:
                if (!stopping) line->start();
                break;
            case kKeyEscape:
            case kKeyCtrlC:
                stop(0);
                break;
            case KEY_RESIZE:
                clearok(curscr, TRUE);
                redraw = true;
                break;
            default:
                break;
        }
        if (stopping && line->going() == 0) quit(status);
        if (line->started() && ++ticks % kLineBarTicks == 0) redraw = true;
        if (line->takeDirty() || redraw) {
            line->draw();
            refresh();
            redraw = false;
        }
    }
}
}  // namespace

int main(int argc, char** argv) {
    // --help and --version need no terminal; a bad server stops before the window.
    Start start = startUpdater(argc, argv, settingsFilePath());
    if (start.action == StartAction::done) {
        std::fputs(start.out.c_str(), stdout);
        return kExitOk;
    }
    if (start.action == StartAction::fail) {
        std::fputs(start.err.c_str(), stderr);
        return kExitUsage;
    }
    offline = start.offline;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "vmc-updater: %s\n", text(Text::UpdaterNeedsTerminal));
        return kExitNoTerminal;
    }
    // The worker's sockets report a closed connection as an error, not a signal.
    signal(SIGPIPE, SIG_IGN);

    // The port search runs before the window is shown, as in the dialog.
    portCount = DetectComPorts(coms, addPortEntry, nullptr);
    run = new Run(&window);

    haveSavedTty = tcgetattr(STDIN_FILENO, &savedTty) == 0;
    FILE* out = takeTerminal();
    std::setlocale(LC_CTYPE, "");  // line drawing in the terminal's encoding
    if (out == nullptr || newterm(nullptr, out, stdin) == nullptr) {
        const char* term = std::getenv("TERM");
        std::fprintf(stderr, "vmc-updater: %s\n",
                     fillText(Text::UpdaterCannotDraw, {term ? term : ""}).c_str());
        return kExitNoTerminal;
    }
    std::atexit(restoreAtExit);
    installSignals();
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    curs_set(0);
    set_escdelay(kEscDelayMs);
    timeout(kTickMs);

    if (start.line) runLineWindow();

    int shownProgress = -1;
    bool redraw = true;
    for (;;) {
        if (stopSignal != 0) closeEarly(kExitSignalBase + stopSignal);
        const int key = getch();
        switch (key) {
            case KEY_UP:
                window.moveSelection(-1);
                break;
            case KEY_DOWN:
                window.moveSelection(1);
                break;
            case KEY_PPAGE:
                window.scrollLog(-1);
                break;
            case KEY_NPAGE:
                window.scrollLog(1);
                break;
            case '\r':
            case '\n':
            case KEY_ENTER:
                pressButton();
                break;
            case kKeyEscape:
            case kKeyCtrlC:
                if (run->finished.load() == 1) quit(runOutcome.load());
                closeEarly(static_cast<int>(Outcome::Interrupted));
            case KEY_RESIZE:
                // ncurses has taken the new size; lay the window out again.
                clearok(curscr, TRUE);
                redraw = true;
                break;
            default:
                break;
        }
        const int now = run->progress.load();
        if (window.takeDirty() || redraw || now != shownProgress) {
            window.draw(now);
            refresh();
            shownProgress = now;
            redraw = false;
        }
    }
}
