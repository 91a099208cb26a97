#include "sys/sys.h"

#include <process.h>
#include <windows.h>

#include <cstdlib>

namespace {
// The worker keeps the 300000-byte byte image on its stack; the default
// stack of 1 MiB reserved by the linker holds it, this makes it explicit.
constexpr unsigned kWorkerStackBytes = 4u * 1024u * 1024u;
}  // namespace

void sleepMs(unsigned long ms) { Sleep(ms); }

bool startThread(void (*fn)(void*), void* arg) {
    return _beginthread(fn, kWorkerStackBytes, arg) != static_cast<uintptr_t>(-1L);
}

void endThread() { _endthread(); }

const char kPathSeparator = '\\';

std::string stateFolder() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local == nullptr || local[0] == '\0') return "";
    return std::string(local) + "\\vmc-updater";
}

bool terminalTakesUtf8() { return false; }
