// One update run as a value: what a caller sets for it, the link it talks
// on, the VMC's identity, its download buffers and reply stores, its
// progress, its report and the status log its lines go to. The stages take a
// Run and nothing else, so several runs can go side by side, each on its own
// port. The window passes default options: no bound, no question, no stop;
// the command-line program sets all three.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <memory>

#include "serial/link.h"
#include "server/query.h"
#include "status/statuslog.h"
#include "sys/wake.h"
#include "update/outcome.h"

struct Run;
class ComPort;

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
    // Called at the end of the run, before the window is told it has ended;
    // it may log through run.log.
    void (*atEnd)(Run& run, void* context) = nullptr;
    void* atEndContext = nullptr;
    // A firmware file (a .vmcfw package, or a raw .hex/.bin image) to take
    // instead of asking the update server; empty: the server.
    std::string firmwareFile;
    // The firmware cache's folder: a firmware from the server, once accepted,
    // is kept there; empty: none is kept.
    std::string cacheFolder;
    // Take the firmware from the cache instead of the server.
    bool offline = false;
    // The folder whose releases file holds the highest release taken per
    // prefix (update/release.h); empty: none is kept or read.
    std::string releaseFolder;
    // A keyed build takes a release below that floor only when this is set.
    bool allowDowngrade = false;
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
    std::string refused;             // why a signed firmware was refused by its release line
    uint32_t size = 0;               // SIZE: characters of image text
    uint32_t blocks = 0;             // block loads sent
    uint32_t missedAcks = 0;         // commands not acknowledged
    Outcome outcome = Outcome::NoVmc;
};

// True once stop is raised.
inline bool stopRequested(const WakeEvent* stop) { return stop != nullptr && stop->raised(); }

// Device identity string: "05" and 58 identity bytes as upper-case hex.
constexpr int kIdBytes = 200;

// One update run. About 1.4 MB of buffers: make it with new (or as a static
// object), never on a thread's stack.
struct Run {
    explicit Run(UpdateView* window = nullptr);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    RunOptions options;
    RunReport report;
    // The status log of this run: its lines go to its own window.
    StatusLog log;

    // The run's own port; the stages talk on link, which is the port unless
    // a test puts a scripted link in its place. (Held by pointer: the
    // terminal front end sees this header beside curses, which has a
    // `baudrate` of its own.)
    const std::unique_ptr<ComPort> comPort;
    Link* link = nullptr;

    // The identity read from the VMC, as the server is asked for it.
    char id[kIdBytes] = {};

    // Download buffers, filled by HTTP_QUERY_MD5 on every attempt (or from a
    // package or the cache).
    unsigned char obraz[kImageTextBytes] = {};  // image text: two hex digits per byte
    char typ[kTypeBytes] = {};
    char wersja[kVersionBytes] = {};
    char info[kDescBytes] = {};
    uint32_t xmega_image_size = 0;  // SIZE: characters of image text
    // What judged firmware in the download buffers may be kept for in the
    // cache: every VMC under meantForPrefix when meantForAll, else only the
    // identity it was judged for. Set by acceptFirmware (update/accept.h).
    bool meantForAll = false;
    std::string meantForPrefix;

    // The server's reply as stored and decoded, and the transport's state.
    ReplyStore server;

    // The share of the flash written, in percent: written by the run, read
    // by the window's timer; one writer, no lock beyond atomicity.
    std::atomic<int32_t> progress{0};
    // Set to 1 when the run has ended; never cleared (one run per object).
    std::atomic<uint8_t> finished{0};
};
