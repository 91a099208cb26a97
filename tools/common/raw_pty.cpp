/*
 * Opens and closes a raw pty pair, with -1 marking a closed descriptor so that closeRawPty() can
 * run twice or after a failed open.
 */
#include "raw_pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

bool openRawPty(RawPty& pty, bool nonBlockingMaster, std::string& error) {
    termios raw{};
    cfmakeraw(&raw);
    char name[256];
    if (openpty(&pty.master, &pty.slave, name, &raw, nullptr) != 0) {
        error = sysError("openpty");
        pty.master = pty.slave = -1;
        return false;
    }
    // The master side raw as well: its own settings would translate the host's bytes.
    termios masterTio{};
    // The comma operator makes the settings raw between reading and writing them; the first
    // failing step skips the rest. O_NONBLOCK is added to the flags already set.
    if (tcgetattr(pty.master, &masterTio) != 0 ||
        (cfmakeraw(&masterTio), tcsetattr(pty.master, TCSANOW, &masterTio)) != 0 ||
        (nonBlockingMaster &&
         fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK) != 0)) {
        // Taken before closeRawPty(), whose close() calls may change errno.
        error = sysError("pty settings");
        closeRawPty(pty);
        return false;
    }
    pty.slaveName = name;
    return true;
}

void closeRawPty(RawPty& pty) {
    if (pty.master >= 0) ::close(pty.master);
    if (pty.slave >= 0) ::close(pty.slave);
    pty.master = pty.slave = -1;
}
