#include <windows.h>

#include "sys/sys.h"
#include "update/cache.h"

namespace {
// Windows refuses to replace a file while another writer is replacing the
// same name (several ports keeping one firmware at once): access denied or a
// sharing violation that passes within milliseconds. Tried again this often,
// this far apart, before it counts as a failure.
constexpr int kReplaceTries = 40;
constexpr unsigned long kReplacePauseMs = 25;

// MoveFileEx onto path, again while another writer holds the name.
DWORD replaceWith(const std::string& temp, const std::string& path) {
    for (int attempt = 1;; attempt++) {
        if (MoveFileExA(temp.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        const DWORD failure = GetLastError();
        if ((failure != ERROR_ACCESS_DENIED && failure != ERROR_SHARING_VIOLATION) ||
            attempt == kReplaceTries)
            return failure;
        sleepMs(kReplacePauseMs);
    }
}

}  // namespace

bool writeWhole(const std::string& folder, const std::string& name, const std::string& data,
                std::string& error) {
    const std::string path = folder + "\\" + name;
    for (size_t sep = path.find_first_of("\\/", 3); sep != std::string::npos;
         sep = path.find_first_of("\\/", sep + 1))
        CreateDirectoryA(path.substr(0, sep).c_str(), nullptr);
    const std::string temp = folder + "\\." + name + "." + std::to_string(GetCurrentProcessId()) +
                             "." + std::to_string(GetCurrentThreadId()) + ".tmp";
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = temp + ": " + systemErrorText(GetLastError());
        return false;
    }
    DWORD failure = 0;
    size_t done = 0;
    while (done < data.size() && failure == 0) {
        DWORD written = 0;
        if (!WriteFile(file, data.data() + done, static_cast<DWORD>(data.size() - done), &written,
                       nullptr) ||
            written == 0)
            failure = GetLastError() != 0 ? GetLastError() : ERROR_DISK_FULL;
        done += written;
    }
    if (failure == 0 && !FlushFileBuffers(file)) failure = GetLastError();
    CloseHandle(file);
    if (failure == 0) failure = replaceWith(temp, path);
    if (failure != 0) {
        DeleteFileA(temp.c_str());
        error = path + ": " + systemErrorText(failure);
        return false;
    }
    return true;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (found.cFileName[0] != '.' && !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return names;
}

std::intptr_t lockStateFolder(const std::string& folder) {
    if (folder.empty()) return -1;
    // Not through a reparse point; other programs open it the same way.
    const HANDLE file = CreateFileA((folder + "\\.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED at = {};
    // Waits for the other program's read and write: a few milliseconds.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        CloseHandle(file);
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(file);
}

void unlockStateFolder(std::intptr_t handle) {
    if (handle == -1) return;
    const HANDLE file = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED at = {};
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
}
