#include <cstdlib>

#include "test_ports.h"

namespace fs = std::filesystem;

fs::path openPortsFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (!xdg) return {};
    fs::path ports = hostPath(xdg) / "vmc-updater" / "ports";
    fs::create_directories(ports);
    return ports;
}

void closePortsFolder(const fs::path&) {}

fs::path hostPath(const std::string& unixPath) { return "Z:" + unixPath; }
