// The settings file on POSIX: in the user's configuration folder, beside the
// ports folder.
#include <cstdlib>

#include "server/settings.h"

std::string settingsFilePath() {
    // ${XDG_CONFIG_HOME:-$HOME/.config}; a relative XDG_CONFIG_HOME is ignored,
    // as the base directory convention asks.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/vmc-updater/config";
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::string(home) + "/.config/vmc-updater/config";
    return "";
}
