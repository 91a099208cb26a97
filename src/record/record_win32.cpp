#include <windows.h>

#include "record/record.h"
#include "sys/sys.h"
#include "text/text.h"

namespace {
// Another program appending holds the lock for one short write; one that
// holds it longer is stuck, and the run's end must not wait on it.
constexpr unsigned long kLockWaitMs = 2000;
// How often the lock is tried again while another writer holds it.
constexpr unsigned long kLockRetryMs = 10;
// The byte that writers lock: far beyond any record file's end, so that the
// lock never keeps a reader from the records themselves.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// Closes the handle on every way out.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

OVERLAPPED lockPlace() {
    OVERLAPPED place = {};
    place.OffsetHigh = kLockOffsetHigh;
    return place;
}

// Waits for this writer's turn; false when another holds the lock past
// waitMs. A file system without locks gives every writer its turn at once.
bool takeTurn(HANDLE file, unsigned long waitMs) {
    for (unsigned long waited = 0;; waited += kLockRetryMs) {
        OVERLAPPED place = lockPlace();
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place))
            return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION) return true;
        if (waited >= waitMs) return false;
        sleepMs(kLockRetryMs);
    }
}

// Writes all of data at the file pointer; false with the error code (0 for
// a write that took nothing) when it could not.
bool writeAll(HANDLE file, const char* data, size_t length, DWORD* code) {
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, static_cast<DWORD>(length), &written, nullptr)) {
            *code = GetLastError();
            return false;
        }
        if (written == 0) {
            *code = 0;
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}
}  // namespace

bool appendRecord(const std::string& path, const std::string& line, std::string& error) {
    // The folders on the way, each made if missing; a failure shows at the open.
    for (size_t sep = path.find_first_of("\\/", 3); sep != std::string::npos;
         sep = path.find_first_of("\\/", sep + 1))
        CreateDirectoryA(path.substr(0, sep).c_str(), nullptr);

    // Write access (not append alone): a cut line is taken back by setting
    // the file's end, which needs it. Every write goes to the end under the lock.
    Handle file{CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) {
        error = path + ": " + systemErrorText(GetLastError());
        return false;
    }
    // A pipe, a console or a port is no record file.
    if (GetFileType(file.h) != FILE_TYPE_DISK) {
        error = path + ": " + text(Text::ReasonNotRegular);
        return false;
    }
    // One writer at a time, so that the end found below is where this line
    // begins and a cut line can be taken back without touching another's.
    if (!takeTurn(file.h, kLockWaitMs)) {
        error = path + ": " + text(Text::ReasonLocked);
        return false;
    }
    LARGE_INTEGER before = {}, none = {};
    if (!SetFilePointerEx(file.h, none, &before, FILE_END)) {
        error = path + ": " + systemErrorText(GetLastError());
        return false;
    }
    DWORD code = 0;
    if (!writeAll(file.h, line.data(), line.size(), &code)) {
        // A full disk cut the line: the file goes back to its size before
        // it, so that no fragment is left for the next record to be glued onto.
        FILE_END_OF_FILE_INFO end = {};
        end.EndOfFile = before;
        const bool cut =
            SetFileInformationByHandle(file.h, FileEndOfFileInfo, &end, sizeof end) != 0;
        const DWORD cutCode = GetLastError();
        error = path + ": " + (code != 0 ? systemErrorText(code) : text(Text::ReasonShortWrite));
        if (!cut) error = fillText(Text::ReasonNotTakenBack, {error, systemErrorText(cutCode)});
        return false;
    }
    OVERLAPPED place = lockPlace();
    UnlockFileEx(file.h, 0, 1, 0, &place);
    const HANDLE h = file.h;
    file.h = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) {
        error = path + ": " + systemErrorText(GetLastError());
        return false;
    }
    return true;
}
