// The programs' command line: --help, --version and, for the programs that
// talk to the update server, --server HOST[:PORT] beside the settings file.
#pragma once

#include <string>

#include "server/address.h"

// Exit statuses shared by the programs' start.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;  // a bad command line or settings file

// "<program> <version>" and a line break, the version being the project's.
std::string versionText(const char* program);

// What the program does once its start has been read.
enum class StartAction {
    run,   // go on; the server is set
    done,  // --help or --version: show `out`, exit kExitOk
    fail,  // show `err`, exit kExitUsage; nothing was set
};
struct Start {
    StartAction action;
    std::string out;
    std::string err;
    bool offline = false;  // --offline, or source=cache in the settings file
    bool line = false;     // --line: the window opens as a production line
};

// vmc-updater's start: reads argv (--help, --version, --server HOST[:PORT] or
// --server=HOST[:PORT], --lang pl|en) and the settings file at settingsPath,
// chooses the language of the texts (--lang, else the file's, else the
// system's), and makes the server the one that `http` talks to: the command line's, else the
// file's, else the built-in one. A bad value on either is a message, never a silent fall back to
// another server. --no-report (or report=off in the file) clears reportRuns. The file is read even
// when --server is given, so that a broken file shows at once rather than on a later run.
Start startUpdater(int argc, const char* const* argv, const std::string& settingsPath);

// Makes the update server that `http` talks to the command line's
// (commandLine, already read; null when none was given), else the settings
// file's, else the built-in one. The file is read even when the command line
// names a server, so that a broken file shows at once. reportRuns takes the
// file's report setting (on when it has none), and textLanguage the file's
// language when it names one. False, with message
// saying what is wrong in the file, when it cannot be used: nothing is set.
bool chooseServer(const ServerAddress* commandLine, const std::string& settingsPath,
                  std::string& message, bool* offline = nullptr);
