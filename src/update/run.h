// What a caller sets for one update run, and what the run reports back for
// its record. The window passes default options: no bound, no question, no
// stop; the command-line program sets all three.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "sys/wake.h"
#include "update/outcome.h"

struct RunReport;

struct RunOptions {
    // Download attempts at most; 0: no bound (ask until the sum matches).
    uint32_t maxAttempts = 0;
    // Asked once the image is known to be fit, before the erase: true goes
    // on. version is VER, bytes the image's size. None: go on.
    bool (*confirmErase)(const char* version, uint32_t bytes, void* context) = nullptr;
    void* confirmContext = nullptr;
    // Raised from outside (a signal, Ctrl-C, the window's close) to stop the
    // run: it wakes every wait of the run (pauses, name look-up, connection,
    // receive, serial reads), and each stage ends at once, without a command
    // that would harm the VMC.
    const WakeEvent* stop = nullptr;
    // Called at the end of the run, before the window is told it has ended.
    void (*atEnd)(const RunReport& report, void* context) = nullptr;
    void* atEndContext = nullptr;
    // A firmware file (a .vmcfw package, or a raw .hex/.bin image) to take
    // instead of asking the update server; empty: the server.
    std::string firmwareFile;
    // The firmware cache's folder: a firmware from the server, once accepted,
    // is kept there; empty: none is kept.
    std::string cacheFolder;
    // Take the firmware from the cache instead of the server.
    bool offline = false;
};

// Where a run's firmware came from, as the record names it.
constexpr const char* kSourceServer = "server";
constexpr const char* kSourceCache = "cache";
constexpr const char* kSourceFile = "file";

// Filled in by the stages as the run goes.
struct RunReport {
    std::chrono::system_clock::time_point start, end;
    std::string port;                // "COMn", or the device path given
    std::string device;              // what was opened
    std::string vmcId;               // the device identity string; empty when not read
    uint32_t attempts = 0;           // download attempts made
    int httpStatus = 0;              // status code of the last reply; 0 when none came
    std::string type, version, sum;  // TYPE, VER, SUM of the last reply taken
    std::string source;              // kSourceServer, kSourceCache or kSourceFile
    uint32_t size = 0;               // SIZE: characters of image text
    uint32_t blocks = 0;             // block loads sent
    uint32_t missedAcks = 0;         // commands not acknowledged
    Outcome outcome = Outcome::NoVmc;
};

// True once stop is raised.
inline bool stopRequested(const WakeEvent* stop) { return stop != nullptr && stop->raised(); }
