#include "pty_link.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// How often drain() looks at the slave's input queue.
constexpr long kDrainStepNs = 5 * 1000 * 1000;

bool makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PtyLink::~PtyLink() {
    unpublish();
    close();
}

bool PtyLink::open(std::string& error) {
    masterFd = posix_openpt(O_RDWR | O_NOCTTY);
    if (masterFd < 0) {
        error = sysError("posix_openpt");
        return false;
    }
    if (grantpt(masterFd) != 0 || unlockpt(masterFd) != 0) {
        error = sysError("grantpt/unlockpt");
        close();
        return false;
    }
    const char* name = ptsname(masterFd);
    if (!name) {
        error = sysError("ptsname");
        close();
        return false;
    }
    slave = name;
    slaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (slaveFd < 0) {
        error = sysError(slave.c_str());
        close();
        return false;
    }
    // The line discipline sits on the slave side: without this, bytes sent
    // before the host sets its own modes would be echoed or translated.
    if (!makeRaw(slaveFd) || !makeRaw(masterFd)) {
        error = sysError("tcsetattr");
        close();
        return false;
    }
    return true;
}

bool PtyLink::publish(const std::string& linkPath, std::string& error) {
    const std::string temp = linkPath + ".vmc-sim." + std::to_string(getpid());
    ::unlink(temp.c_str());
    if (::symlink(slave.c_str(), temp.c_str()) != 0) {
        error = sysError(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), linkPath.c_str()) != 0) {
        error = sysError(linkPath.c_str());
        ::unlink(temp.c_str());
        return false;
    }
    link = linkPath;
    return true;
}

void PtyLink::unpublish() {
    if (link.empty()) return;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<size_t>(n)) == slave) ::unlink(link.c_str());
    link.clear();
}

void PtyLink::drain(unsigned long ms) const {
    if (slaveFd < 0) return;
    const timespec step{0, kDrainStepNs};
    for (unsigned long waited = 0; waited < ms; waited += kDrainStepNs / 1000000) {
        int pending = 0;
        if (ioctl(slaveFd, FIONREAD, &pending) != 0 || pending == 0) return;
        nanosleep(&step, nullptr);
    }
}

void PtyLink::close() {
    if (slaveFd >= 0) ::close(slaveFd);
    if (masterFd >= 0) ::close(masterFd);
    slaveFd = masterFd = -1;
}
