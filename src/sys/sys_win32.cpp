#include "sys/sys.h"

#include <process.h>
#include <windows.h>

#include <cstdlib>

#include "text/text.h"

namespace {
// The worker keeps the 300000-byte byte image on its stack; the default
// stack of 1 MiB reserved by the linker holds it, this makes it explicit.
constexpr unsigned kWorkerStackBytes = 4u * 1024u * 1024u;
// Room for the longest of the system's messages.
constexpr DWORD kErrorTextBytes = 512;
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

std::string systemErrorText(unsigned long code) {
    char text[kErrorTextBytes];
    const WORD chosen = ::textLanguage == Language::en ? LANG_ENGLISH : LANG_POLISH;
    // The chosen language first; a system without its messages (Wine often
    // has English only) answers in its default language (0).
    const DWORD languages[] = {MAKELANGID(chosen, SUBLANG_DEFAULT), 0};
    DWORD n = 0;
    for (const DWORD language : languages) {
        n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), language, text, sizeof text, nullptr);
        if (n > 0) break;
    }
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
    if (n == 0) return fillText(Text::ReasonSystemError, {std::to_string(code)});
    return std::string(text, n);
}
