#include <windows.h>

#include <cstdlib>

#include "record/record.h"

namespace {
// The system's text for an error code, without its line end.
std::string errorText(DWORD code) {
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
    if (n == 0) return "error " + std::to_string(code);
    return std::string(text, n);
}
}  // namespace

std::string defaultRecordPath() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local == nullptr || local[0] == '\0') return "";
    return std::string(local) + "\\vmc-updater\\runs.jsonl";
}

bool appendRecord(const std::string& path, const std::string& line, std::string& error) {
    // The folders on the way, each made if missing; a failure shows at the open.
    for (size_t sep = path.find_first_of("\\/", 3); sep != std::string::npos;
         sep = path.find_first_of("\\/", sep + 1))
        CreateDirectoryA(path.substr(0, sep).c_str(), nullptr);

    // FILE_APPEND_DATA alone: every write goes to the end, as O_APPEND.
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = path + ": " + errorText(GetLastError());
        return false;
    }
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok || written != line.size()) {
        error = path + ": " + (ok ? std::string("short write") : errorText(code));
        return false;
    }
    return true;
}
