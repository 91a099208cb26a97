// The settings file on Windows: vmc-updater.ini in the program's own folder,
// so that a technician's copy of the program carries its settings along.
#include <windows.h>

#include "server/settings.h"

namespace {
// GetModuleFileNameA's area; a path that does not fit gives no settings file.
constexpr DWORD kPathChars = MAX_PATH * 4;
constexpr const char* kSettingsName = "vmc-updater.ini";
}  // namespace

std::string settingsFilePath() {
    char path[kPathChars];
    DWORD n = GetModuleFileNameA(nullptr, path, kPathChars);
    if (n == 0 || n >= kPathChars) return "";
    std::string folder(path, n);
    std::string::size_type slash = folder.find_last_of("\\/");
    folder.erase(slash == std::string::npos ? 0 : slash + 1);
    return folder + kSettingsName;
}
