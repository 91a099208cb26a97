#include "serial/portmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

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
// The device numbers of /dev/<prefix>N, in rising order.
std::vector<std::string> numbered(const char* prefix) {
    std::vector<std::pair<long, std::string>> found;
    DIR* dev = opendir("/dev");
    if (!dev) return {};
    const size_t len = std::strlen(prefix);
    while (dirent* e = readdir(dev)) {
        if (std::strncmp(e->d_name, prefix, len) != 0 || e->d_name[len] == '\0') continue;
        char* end = nullptr;
        long n = std::strtol(e->d_name + len, &end, 10);
        if (*end == '\0') found.emplace_back(n, std::string("/dev/") + e->d_name);
    }
    closedir(dev);
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(f.second);
    return paths;
}

// The kernel makes ttyS nodes for UARTs that are not there; only those with a
// UART behind them count.
bool hasUart(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    serial_struct info{};
    bool present = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return present;
}

// The machine's serial devices in the order COM1, COM2, ... take them: USB
// adapters first (ttyUSB, then ttyACM, each by number), then on-board UARTs
// (ttyS with a UART, then ttyAMA).
std::vector<std::string> machinePorts() {
    std::vector<std::string> ports = numbered("ttyUSB");
    for (auto& p : numbered("ttyACM")) ports.push_back(p);
    for (auto& p : numbered("ttyS"))
        if (hasUart(p)) ports.push_back(p);
    for (auto& p : numbered("ttyAMA")) ports.push_back(p);
    return ports;
}

enum class Folder { absent, usable, unusable };

// Whether there is a ports folder. Anything under its name, or a name that
// cannot even be looked at, counts as one: a folder that cannot be read, or
// is no folder, must not let COMn fall through to some other serial device.
Folder portsFolder(const std::string& folder) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Folder::absent : Folder::unusable;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Folder::unusable;
    return Folder::usable;
}

}  // namespace

std::string portDevice(const char* name) {
    if (!name || name[0] == '\0') return "";
    // Anything that is not a COM name is taken as a device path.
    if (!isComName(name)) return name;
    // A ports folder, when there is one, is the whole map: COMn is its link
    // COMn or nothing. Without one, COMn is the machine's n-th serial device.
    std::string base = configHome();
    if (!base.empty()) {
        std::string folder = base + "/vmc-updater/ports";
        switch (portsFolder(folder)) {
            case Folder::absent:
                break;
            case Folder::unusable:
                return "";
            case Folder::usable: {
                std::string path = folder + "/" + name;
                // The device itself, not the link: the link may be pointed elsewhere
                // between the search and the run. Absent, or a link to nothing: no port.
                char* device = realpath(path.c_str(), nullptr);
                if (device == nullptr) return "";
                std::string resolved = device;
                std::free(device);
                return resolved;
            }
        }
    }
    long n = std::strtol(name + 3, nullptr, 10);
    std::vector<std::string> ports = machinePorts();
    if (n < 1 || static_cast<size_t>(n) > ports.size()) return "";
    return ports[static_cast<size_t>(n) - 1];
}
