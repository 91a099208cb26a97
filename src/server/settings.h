// The settings file: the update server's address at run time, beside the
// built-in one, and where the window takes firmware from. One setting a
// line, `server=HOST[:PORT]`, `source=server|cache`, `report=on|off` or
// `language=pl|en`; blank lines and
// lines starting with '#' or ';' are comments.
#pragma once

#include <string>

#include "server/address.h"
#include "text/text.h"

// Where the settings file is, one rule per platform (settings_posix.cpp:
// ${XDG_CONFIG_HOME:-$HOME/.config}/vmc-updater/config; settings_win32.cpp:
// vmc-updater.ini beside the program). Empty when there is no such place.
std::string settingsFilePath();

// How reading the settings file ended.
enum class SettingsResult {
    none,    // no file: nothing set
    ok,      // read; *server holds its server when *haveServer
    failed,  // unreadable or not well formed; *message says where and why
};

// Reads the file at path. A line that is no setting, an unknown key, a bad
// address or source, or a key given twice ends the reading with a message
// naming the line; nothing of the file is used then. *offline (when given) is
// set when the file says source=cache: the window takes its firmware from the
// firmware cache. *report (when given) is cleared when the file says
// report=off: runs are not sent to the server. *language (when given) is set
// when the file names the language texts are shown in, and left as it is
// when it does not.
SettingsResult readSettingsFile(const std::string& path, ServerAddress* server, bool* haveServer,
                                std::string* message, bool* offline = nullptr,
                                bool* report = nullptr, Language* language = nullptr);

// Whether each run's record goes to the update server after the run: on
// unless the settings file (report=off) or the command line (--no-report)
// turns it off.
extern bool reportRuns;
