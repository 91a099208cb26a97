// The command line of vmc-flash, read strictly: anything it does not know is
// bad usage, and nothing runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/address.h"
#include "text/text.h"

struct FlashOptions {
    bool help = false;
    bool version = false;
    bool listPorts = false;
    bool yes = false;                // erase without asking
    std::string port;                // "COMn" or a device path: the first --port
    std::vector<std::string> ports;  // every --port, in the order given
    bool allPorts = false;           // every port that can be opened
    bool loop = false;               // VMC after VMC on each port until stopped
    bool uniqueIds = false;          // --loop: identities are unique per unit
    bool haveServer = false;         // --server given; else the settings file's or the built-in
    ServerAddress server{};
    uint32_t attempts = 0;        // 0: no bound
    std::string log;              // empty: runs.jsonl in the state folder
    std::string firmware;         // a package or raw image to flash; empty: the server's
    bool offline = false;         // the firmware from the cache
    bool allowDowngrade = false;  // a keyed build takes a release below the one taken before
    bool listCache = false;
    bool sync = false;          // fill the cache from the server's catalogue
    bool noReport = false;      // send no record to the server
    bool haveLanguage = false;  // --lang given: it wins over the settings file and the system
    Language language = Language::pl;
};

// The language a valid --lang among argv[1..argc-1] names (the last one),
// looked for before the options are read so that their errors and --help
// come in it. False, language untouched, when there is none.
bool languageOfArguments(int argc, const char* const* argv, Language* language);

// Reads argv[1..argc-1] into options. False with error set on bad usage.
bool parseFlashOptions(int argc, const char* const* argv, FlashOptions& options,
                       std::string& error);

// "COMn" with n from 1 up: n; 0 for anything else (a device path).
int comNumber(const std::string& name);
