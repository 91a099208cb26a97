// The ports folder a test puts its simulated VMCs in: COMn opens the link
// <folder>/COMn. Natively each test gets a private folder (the port names are
// looked up on every open); under Wine the COM ports were mapped to
// ${XDG_CONFIG_HOME}/vmc-updater/ports before the program started.
#pragma once

#include <filesystem>
#include <string>

std::filesystem::path openPortsFolder();
void closePortsFolder(const std::filesystem::path& ports);

// A path of the Unix file system as this program sees it (drive Z: under Wine).
std::filesystem::path hostPath(const std::string& unixPath);
