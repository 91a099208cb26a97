// Files that come from outside the program: the one a user names
// (--firmware) and those lying in the state folder (records that wait, cache
// entries). Any of them may be a FIFO that nobody writes, a device that never
// ends, a link to someone's private key or a sparse file of many gigabytes,
// so each is taken the same careful way: opened without blocking, only when
// it is a regular file, its size judged from the file (64 bits) before a byte
// is read, and read within a bound beside a stop. One file per platform.
#pragma once

#include <cstdint>
#include <string>

#include "sys/wake.h"

// How taking a file ended.
enum class FileResult {
    ok,          // read whole (or, for checkFile, fit to be read)
    missing,     // nothing at the path
    notRegular,  // a folder, a FIFO, a device, a socket: not read
    link,        // a link in the path's last part where none is followed
    notOwn,      // not the user's own, or others may write it (POSIX)
    tooLarge,    // larger than the bound: not read (its size is given)
    stopped,     // the stop was raised while it was read
    failed,      // the system refused it (the error says how)
};

// What the caller asks of a file.
struct FileRules {
    // False: a symbolic link (a reparse point on Windows) in the path's last
    // part is refused, never followed.
    bool followLinks = true;
    // The user's own regular file that no other user may write (POSIX; on
    // Windows a file under %LOCALAPPDATA% has the user's own ACL).
    bool ownOnly = false;
};

// Checks the file at path as rules say, without reading it: ok when it is a
// regular file that opens for reading. *size (may be null) gets its size when
// it is known. *error (may be null) gets "PATH: why" when not ok.
FileResult checkFile(const std::string& path, const FileRules& rules, std::uint64_t* size,
                     std::string* error);

// Reads the whole file at path into data when checkFile holds for it and it
// is at most maxBytes long (one that grows past it while read is tooLarge
// too); the stop (may be null) ends the reading between pieces. *size and
// *error as for checkFile.
FileResult readFileBounded(const std::string& path, const FileRules& rules, std::uint64_t maxBytes,
                           std::string& data, std::uint64_t* size, std::string* error,
                           const WakeEvent* stop);

// A folder of the program's state folder, the user's own: made when missing
// and create is set (its missing parents too; 0700 on POSIX), and checked when
// there: a folder and not a link, the user's, that no other user may write,
// in a parent where no other user can rename it away (as a world-writable
// folder without the sticky bit, or another user's, would allow); its mode
// is then tightened to 0700. False, with error saying why, when it is
// refused. A missing folder that is not to be made is fine: nothing is in it.
bool ownFolder(const std::string& folder, bool create, std::string& error);

// ownFolder for folder and, when it lies in the state folder (stateFolder in
// sys.h), for each folder from the state folder down to it: no level that
// another user could write or swap. The same for a folder elsewhere (a test's).
bool ownStateFolder(const std::string& folder, bool create, std::string& error);
