/*
 * Judges and reads files through one Win32 handle, and makes or checks folders by path. checkFile
 * and readFileBounded both go through openChecked, where a refusal becomes a FileResult and a
 * message by way of fail; the handle closes when the caller's Handle leaves scope. readFileBounded
 * then reads in pieces, looking at the stop before each one and at the bound after it. ownFolder
 * keeps no handle: it tries to create the levels, then judges the outcome by the attributes of the
 * last.
 */
#include <windows.h>

#include "sys/files.h"
#include "sys/sys.h"
#include "text/text.h"

namespace {
constexpr DWORD kPieceBytes = 65536;  // one read; any size would do

FileResult fail(FileResult result, const std::string& path, const std::string& why,
                std::string* error) {
    if (error != nullptr) *error = path + ": " + why;
    return result;
}

// A name the system calls invalid counts as missing too, since no file can lie under it.
bool isMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
           code == ERROR_INVALID_NAME;
}

// Closes on every early return of the functions below. CreateFileA reports failure as
// INVALID_HANDLE_VALUE, not null, hence the test.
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
    // A failed look is not judged here: the open below is tried anyway, and its error code tells
    // missing from refused.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!rules.followLinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return fail(FileResult::link, path, text(Text::ReasonLink), error);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return fail(FileResult::notRegular, path, text(Text::ReasonNotRegular), error);
    }
    f.h = CreateFileA(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | (rules.followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (f.h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (isMissing(code)) return fail(FileResult::missing, path, systemErrorText(code), error);
        return fail(FileResult::failed, path, systemErrorText(code), error);
    }
    if (GetFileType(f.h) != FILE_TYPE_DISK)
        return fail(FileResult::notRegular, path, text(Text::ReasonNotRegular), error);
    BY_HANDLE_FILE_INFORMATION info;
    // The path may have been swapped since the look at its attributes, so the link and folder
    // tests are made again on what was opened.
    if (!GetFileInformationByHandle(f.h, &info))
        return fail(FileResult::failed, path, systemErrorText(GetLastError()), error);
    if (!rules.followLinks && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(FileResult::link, path, text(Text::ReasonLink), error);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(FileResult::notRegular, path, text(Text::ReasonNotRegular), error);
    // High 1 and low 5 give 4294967301 bytes. The cast comes first because a 32-bit DWORD cannot
    // be shifted by 32.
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
    // Given before the bound is judged, so that a caller told tooLarge still learns the size.
    if (size != nullptr) *size = length;
    if (length > maxBytes)
        return fail(FileResult::tooLarge, path, text(Text::ReasonTooLarge), error);
    // Reserved only after the bound is checked, or a sparse file could ask for its whole length in
    // memory.
    data.reserve(static_cast<std::size_t>(length));
    char piece[kPieceBytes];
    for (;;) {
        if (stop != nullptr && stop->raised()) {
            data.clear();
            return fail(FileResult::stopped, path, text(Text::ReasonStopped), error);
        }
        DWORD got = 0;
        if (!ReadFile(f.h, piece, sizeof piece, &got, nullptr)) {
            // Taken before anything else runs, as a later system call may replace the thread's
            // last error.
            const DWORD code = GetLastError();
            data.clear();
            return fail(FileResult::failed, path, systemErrorText(code), error);
        }
        if (got == 0) break;
        data.append(piece, got);
        // With maxBytes 100000 and full pieces, 65536 bytes pass and 131072 do not, so data
        // exceeds the bound by one piece at most.
        if (data.size() > maxBytes) {  // it grew while read
            if (size != nullptr) *size = data.size();
            data.clear();
            return fail(FileResult::tooLarge, path, text(Text::ReasonTooLarge), error);
        }
    }
    if (size != nullptr) *size = data.size();
    return FileResult::ok;
}

bool ownFolder(const std::string& folder, bool create, std::string& error) {
    // %LOCALAPPDATA% and what is made in it carry the user's own ACL: no mode
    // to check or tighten here.
    if (create) {
        // Starting at index 3 passes over a drive's root: in C:\a\b the first separator found is
        // the one after a, so C:\a is made first. Results are ignored because a level already
        // there makes the call fail too.
        for (std::size_t sep = folder.find_first_of("\\/", 3); sep != std::string::npos;
             sep = folder.find_first_of("\\/", sep + 1))
            CreateDirectoryA(folder.substr(0, sep).c_str(), nullptr);
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        // After a create, a folder still missing means that making it failed, so it is an error
        // then.
        if (isMissing(code) && !create) return true;
        error = folder + ": " + systemErrorText(code);
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = fillText(Text::FolderNotFolder, {folder});
        return false;
    }
    return true;
}
