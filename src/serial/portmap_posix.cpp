#include "serial/portmap.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {
// "COM" followed by digits only: the names the port search and the worker make.
bool isComName(const char* name) {
    if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0') return false;
    for (const char* p = name + 3; *p; p++) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// ${XDG_CONFIG_HOME:-$HOME/.config}; a relative XDG_CONFIG_HOME is ignored, as
// the base directory convention asks. Empty when neither gives a place.
std::string configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::string(home) + "/.config";
    return "";
}
}  // namespace

std::string portDevice(const char* name) {
    if (!name || name[0] == '\0') return "";
    // Anything that is not a COM name is taken as a device path.
    if (!isComName(name)) return name;
    std::string base = configHome();
    if (base.empty()) return "";
    std::string path = base + "/vmc-updater/ports/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";  // absent, or a link to nothing
    return path;
}
