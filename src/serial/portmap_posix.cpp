#include "serial/portmap.h"

#include "serial/portinfo_posix.h"
#include "serial/ports.h"
#include "text/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The device paths devDir/<prefix>N, in rising number.
std::vector<std::string> numbered(const std::string& devDir, const char* prefix) {
    std::vector<std::pair<long, std::string>> found;
    DIR* dev = opendir(devDir.c_str());
    if (!dev) return {};
    const size_t len = std::strlen(prefix);
    while (dirent* e = readdir(dev)) {
        if (std::strncmp(e->d_name, prefix, len) != 0 || e->d_name[len] == '\0') continue;
        char* end = nullptr;
        long n = std::strtol(e->d_name + len, &end, 10);
        if (*end == '\0') found.emplace_back(n, devDir + "/" + e->d_name);
    }
    closedir(dev);
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(f.second);
    return paths;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first line of a small sysfs file, without its line feed; empty when
// the file is not there.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The kernel makes ttyS nodes for UARTs that are not there (the 8250 driver
// as many as it is built for, whatever the board has). What the serial core found is in sysfs,
// readable by anyone and whoever holds the port: its port type, where 0 is PORT_UNKNOWN, no UART. A
// tty without a device in sysfs is a stale node; a driver outside the serial core shows no type,
// its device is the UART.
bool hasUartIn(const std::string& device, const std::string& sysClassTtyDir) {
    const std::string tty = sysClassTtyDir + "/" + baseName(device);
    struct stat st;
    if (stat((tty + "/device").c_str(), &st) != 0) return false;
    const std::string type = firstLine(tty + "/type");
    if (type.empty()) return true;
    char* end = nullptr;
    const long n = std::strtol(type.c_str(), &end, 10);
    return end != type.c_str() && n != PORT_UNKNOWN;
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

std::vector<std::string> machinePortsIn(const std::string& devDir,
                                        const std::string& sysClassTtyDir) {
    std::vector<std::string> ports = numbered(devDir, "ttyUSB");
    for (auto& p : numbered(devDir, "ttyACM")) ports.push_back(p);
    for (auto& p : numbered(devDir, "ttyS"))
        if (hasUartIn(p, sysClassTtyDir)) ports.push_back(p);
    for (auto& p : numbered(devDir, "ttyAMA")) ports.push_back(p);
    return ports;
}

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
    std::vector<std::string> ports = machinePortsIn(kDevDir, kSysClassTtyDir);
    if (n < 1 || static_cast<size_t>(n) > ports.size()) return "";
    return ports[static_cast<size_t>(n) - 1];
}

namespace {

std::string resolved(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string out = real;
    std::free(real);
    return out;
}
}  // namespace

std::string stableNameIn(const std::string& device, const std::string& byIdDir) {
    if (device.empty()) return "";
    DIR* dir = opendir(byIdDir.c_str());
    if (!dir) return "";
    // The links sorted, so that a device with two of them always shows the same.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string link = byIdDir + "/" + n;
        if (resolved(link) == device) return link;
    }
    return "";
}

std::string usbIdentityIn(const std::string& device, const std::string& sysClassTtyDir) {
    const size_t slash = device.rfind('/');
    const std::string tty = slash == std::string::npos ? device : device.substr(slash + 1);
    if (tty.empty()) return "";
    // The tty's device, then up the tree to the first node that carries USB
    // ids: the adapter itself, above its interface.
    std::string node = resolved(sysClassTtyDir + "/" + tty + "/device");
    while (!node.empty() && node != "/") {
        const std::string vendor = firstLine(node + "/idVendor");
        const std::string product = firstLine(node + "/idProduct");
        if (!vendor.empty() && !product.empty()) {
            std::string identity = vendor + ":" + product;
            const std::string name = firstLine(node + "/product");
            if (!name.empty()) identity += " " + name;
            return identity;
        }
        node = node.substr(0, node.rfind('/'));
    }
    return "";
}

std::vector<int> listedComPorts() { return {}; }

bool samePort(const std::string& a, const std::string& b) {
    const std::string ra = resolved(a), rb = resolved(b);
    return (ra.empty() ? a : ra) == (rb.empty() ? b : rb);
}

std::string stableName(const std::string& device) { return stableNameIn(device, kSerialByIdDir); }

std::string usbIdentity(const std::string& device) {
    return usbIdentityIn(device, kSysClassTtyDir);
}

bool tryPort(const std::string& device, std::string* problem) {
    problem->clear();
    if (device.empty()) return false;
    // Opened without its line settings, modem lines or queues touched, and
    // closed again: a port that is only tried may carry another program's
    // terminal session. What the kernel itself does at an open (DTR and RTS
    // raised unless the speed is 0) and at the last close (dropped again when
    // HUPCL is set) it does for any program that opens a tty.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) *problem = text(Text::PortNoPermission);
        // A tty opened exclusively (TIOCEXCL) refuses everyone else.
        if (errno == EBUSY) *problem = text(Text::PortHeld);
        return false;
    }
    // Only a terminal device can be a serial line.
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return false;
    }
    // Programs that hold a port take its lock, as ComPort does; the lock is
    // dropped with the descriptor.
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) *problem = text(Text::PortHeld);
    return !held;
}

std::string portProblem(const std::string& device) {
    std::string problem;
    tryPort(device, &problem);
    return problem;
}
