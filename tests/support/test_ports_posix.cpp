#include <stdlib.h>

#include "test_ports.h"

namespace fs = std::filesystem;

fs::path openPortsFolder() {
    char tmpl[] = "/tmp/vmc-ports-XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    setenv("XDG_CONFIG_HOME", tmpl, 1);
    fs::path ports = fs::path(tmpl) / "vmc-updater" / "ports";
    fs::create_directories(ports);
    return ports;
}

void closePortsFolder(const fs::path& ports) {
    unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    if (!ports.empty()) fs::remove_all(ports.parent_path().parent_path(), ec);
}

fs::path hostPath(const std::string& unixPath) { return unixPath; }
