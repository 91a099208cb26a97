/*
 * Provides threads, sleeps, the state folder's path and error texts through POSIX and C library
 * calls. startThread passes its function and argument to trampoline in a heap-made Start, since
 * pthread_create takes a function of another shape.
 */
#include "sys/sys.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {
// The worker keeps the 300000-byte byte image on its stack.
constexpr size_t kWorkerStackBytes = 4u * 1024u * 1024u;

struct Start {
    void (*fn)(void*);
    void* arg;
};

// Copies the Start and frees it before the call, so nothing is left to release if fn does not
// return.
void* trampoline(void* p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    s.fn(s.arg);
    return nullptr;
}
}  // namespace

void sleepMs(unsigned long ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep puts the time still to go into ts when a signal interrupts it, so the loop sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool startThread(void (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    auto* s = new Start{fn, arg};
    int rc = pthread_create(&tid, &attr, trampoline, s);
    pthread_attr_destroy(&attr);
    // No thread took the Start over, so it is freed here; on success it belongs to trampoline and
    // must not be touched.
    if (rc != 0) {
        delete s;
        return false;
    }
    return true;
}

void endThread() {}

const char kPathSeparator = '/';

std::string stateFolder() {
    // A relative XDG_STATE_HOME is ignored, as the base directory convention asks.
    const char* xdg = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return "";
        base = std::string(home) + "/.local/state";
    }
    return base + "/vmc-updater";
}

bool terminalTakesUtf8() {
    // The environment's locale, for the character type only: nothing else of
    // the program (number formats) changes.
    std::setlocale(LC_CTYPE, "");
    // Reads the locale set just above, so the order matters.
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

std::string systemErrorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }
