// One way to open a pseudo-terminal pair for the stand-ins and the tests:
// both ends raw, so bytes pass as they are in both directions (the line
// discipline sits on the slave side and would otherwise echo or translate
// what the far end sends before the host sets its own modes).
#pragma once

#include <string>

struct RawPty {
    int master = -1;
    int slave = -1;         // kept open, so the line stays up between the host's opens
    std::string slaveName;  // what the host opens (/dev/pts/N)
};

// Opens a pair, the master non-blocking when asked. False, with error saying
// what failed, when it could not; nothing stays open then.
bool openRawPty(RawPty& pty, bool nonBlockingMaster, std::string& error);

// Closes what is open; harmless twice.
void closeRawPty(RawPty& pty);
