#include <windows.h>

#include "sys/files.h"

namespace {
constexpr DWORD kPieceBytes = 65536;  // one read; any size would do

constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kLink = "a symbolic link: not followed";
constexpr const char* kTooLarge = "too large";
constexpr const char* kStopped = "stopped";

// The system's text for an error code, without its line end.
std::string errorText(DWORD code) {
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
    if (n == 0) return "error " + std::to_string(code);
    return std::string(text, n);
}

FileResult fail(FileResult result, const std::string& path, const std::string& why,
                std::string* error) {
    if (error != nullptr) *error = path + ": " + why;
    return result;
}

bool isMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
           code == ERROR_INVALID_NAME;
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Opens path for reading as rules say, into f, with its size. A folder is
// known by its attributes before any open; a device, a pipe or a console by
// the handle's type, before a byte is read; a reparse point (a link) is
// opened as itself when links are not followed, and refused.
FileResult openChecked(const std::string& path, const FileRules& rules, Handle& f,
                       std::uint64_t& size, std::string* error) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!rules.followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return fail(FileResult::link, path, kLink, error);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return fail(FileResult::notRegular, path, kNotRegular, error);
    }
    f.h = CreateFileA(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | (rules.followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (f.h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (isMissing(code)) return fail(FileResult::missing, path, errorText(code), error);
        return fail(FileResult::failed, path, errorText(code), error);
    }
    if (GetFileType(f.h) != FILE_TYPE_DISK)
        return fail(FileResult::notRegular, path, kNotRegular, error);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f.h, &info))
        return fail(FileResult::failed, path, errorText(GetLastError()), error);
    if (!rules.followLinks && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(FileResult::link, path, kLink, error);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(FileResult::notRegular, path, kNotRegular, error);
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return FileResult::ok;
}
}  // namespace

FileResult checkFile(const std::string& path, const FileRules& rules, std::uint64_t* size,
                     std::string* error) {
    Handle f;
    std::uint64_t length = 0;
    const FileResult r = openChecked(path, rules, f, length, error);
    if (r == FileResult::ok && size != nullptr) *size = length;
    return r;
}

FileResult readFileBounded(const std::string& path, const FileRules& rules, std::uint64_t maxBytes,
                           std::string& data, std::uint64_t* size, std::string* error,
                           const WakeEvent* stop) {
    data.clear();
    Handle f;
    std::uint64_t length = 0;
    const FileResult r = openChecked(path, rules, f, length, error);
    if (r != FileResult::ok) return r;
    if (size != nullptr) *size = length;
    if (length > maxBytes) return fail(FileResult::tooLarge, path, kTooLarge, error);
    data.reserve(static_cast<std::size_t>(length));
    char piece[kPieceBytes];
    for (;;) {
        if (stop != nullptr && stop->raised()) {
            data.clear();
            return fail(FileResult::stopped, path, kStopped, error);
        }
        DWORD got = 0;
        if (!ReadFile(f.h, piece, sizeof piece, &got, nullptr)) {
            const DWORD code = GetLastError();
            data.clear();
            return fail(FileResult::failed, path, errorText(code), error);
        }
        if (got == 0) break;
        data.append(piece, got);
        if (data.size() > maxBytes) {  // it grew while read
            if (size != nullptr) *size = data.size();
            data.clear();
            return fail(FileResult::tooLarge, path, kTooLarge, error);
        }
    }
    if (size != nullptr) *size = data.size();
    return FileResult::ok;
}

bool ownFolder(const std::string& folder, bool create, std::string& error) {
    // %LOCALAPPDATA% and what is made in it carry the user's own ACL: no mode
    // to check or tighten here.
    if (create) {
        for (std::size_t sep = folder.find_first_of("\\/", 3); sep != std::string::npos;
             sep = folder.find_first_of("\\/", sep + 1))
            CreateDirectoryA(folder.substr(0, sep).c_str(), nullptr);
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (isMissing(code) && !create) return true;
        error = folder + ": " + errorText(code);
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = folder + ": not a folder: refused";
        return false;
    }
    return true;
}
