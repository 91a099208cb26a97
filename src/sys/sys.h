// Threads, sleeps and the state folder: the little of the operating system
// that the update worker, the record and the cache need besides the serial
// port and sockets.
#pragma once

#include <string>

// Pauses the calling thread; 0 only yields the processor (Sleep(0)).
void sleepMs(unsigned long ms);

// Starts fn(arg) on a new detached thread with a stack large enough for the
// update worker's 300000-byte image. Returns false when no thread could be made.
bool startThread(void (*fn)(void*), void* arg);

// The program's state folder, where it keeps what outlives a run (the record
// of its runs, the firmware cache): %LOCALAPPDATA%\vmc-updater on Windows,
// ${XDG_STATE_HOME:-~/.local/state}/vmc-updater on POSIX. Empty when the
// system names no such folder.
std::string stateFolder();

// Between a folder and a name in a path.
extern const char kPathSeparator;

// Ends the calling worker thread the platform's way (_endthread on Windows);
// on POSIX the thread function simply returns after this.
void endThread();

// True when the terminal's encoding, as the locale names it (LC_CTYPE from the
// environment), is UTF-8. A Windows console shows the program's own code page
// as it is: false there. On POSIX it sets LC_CTYPE from the environment, so
// call it at the program's start, before any thread.
bool terminalTakesUtf8();

// The operating system's own text for one of its error codes (errno on POSIX,
// GetLastError's on Windows), without a line end: on Windows in the language
// of the texts when the system has it, else in its default one; "system error
// N" in the language of the texts when it has none at all.
std::string systemErrorText(unsigned long code);
