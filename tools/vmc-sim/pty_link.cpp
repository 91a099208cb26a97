#include "pty_link.h"

#include "raw_pty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Descriptors the keeper closes: all the simulator has open by then.
constexpr int kKeeperCloseFds = 256;
// How often drain() looks at the slave's input queue, and how many looks in
// a row must find it empty.
constexpr long kDrainStepNs = 5 * 1000 * 1000;
constexpr int kDrainEmptyChecks = 2;

std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PtyLink::~PtyLink() {
    unpublish();
    close();
}

bool PtyLink::open(std::string& error) {
    RawPty pty;
    if (!openRawPty(pty, false, error)) return false;
    masterFd = pty.master;
    slaveFd = pty.slave;  // ours, never locked: the host locks its own descriptor
    slave = pty.slaveName;
    startKeeper();
    return true;
}

// A pty becomes the controlling terminal of the first session leader without
// one that opens it. Wine's server is such a leader: it would take the line
// the first time the host opens it, and get SIGHUP when the line goes. A child
// in a session of its own takes the line first and holds it; the hang-up then
// ends that child alone.
void PtyLink::startKeeper() {
    int ready[2];
    if (pipe(ready) != 0) return;
    const pid_t child = fork();
    if (child != 0) {
        ::close(ready[1]);
        keeper = child;
        // The line is published only once it is held.
        char b;
        while (child > 0 && ::read(ready[0], &b, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        return;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int fd = 3; fd < kKeeperCloseFds; ++fd)
        if (fd != ready[1]) ::close(fd);
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_IGN);
    if (setsid() >= 0) {
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd >= 0) ioctl(fd, TIOCSCTTY, 0);
    }
    const char b = 0;
    ssize_t ignored = ::write(ready[1], &b, 1);
    (void)ignored;
    ::close(ready[1]);
    for (;;) pause();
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
    // What we wrote reaches the slave's queue a moment later (the kernel
    // hands it over on a work queue, late on a busy machine): an empty queue
    // counts only when it is still empty one step later.
    int emptyChecks = 0;
    for (unsigned long waited = 0; waited < ms; waited += kDrainStepNs / 1000000) {
        nanosleep(&step, nullptr);
        int pending = 0;
        if (ioctl(slaveFd, FIONREAD, &pending) != 0) return;
        emptyChecks = pending == 0 ? emptyChecks + 1 : 0;
        if (emptyChecks == kDrainEmptyChecks) return;
    }
}

void PtyLink::close() {
    if (keeper > 0) {
        ::kill(keeper, SIGKILL);
        waitpid(keeper, nullptr, 0);
        keeper = -1;
    }
    if (slaveFd >= 0) ::close(slaveFd);
    if (masterFd >= 0) ::close(masterFd);
    slaveFd = masterFd = -1;
}
