/*
 * Plays the far end of a serial cable with a pseudo-terminal whose slave is linked as COM1 in a
 * temporary ports folder. setUp must come first: it fills the shared descriptors and paths and
 * points XDG_CONFIG_HOME at the folder. send, receive and drain then work on the master, until
 * pull closes it or tearDown closes what is still open and deletes the folder.
 */
#include "far_end.h"
#include "raw_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace far_end {
namespace {
int master = -1;
int slaveKeeper = -1;  // keeps the pty alive between the tests' opens
std::string ports;
std::string top;  // the private folder that holds the ports folder
}  // namespace

bool setUp(std::string* why) {
    char tmpl[] = "/tmp/vmc-serial-test.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) {
        *why = "mkdtemp failed";
        return false;
    }
    // Set before the steps that can fail, so tearDown can remove a half-made folder.
    top = dir;
    std::string config = std::string(dir) + "/config";
    ports = config + "/vmc-updater/ports";
    if (mkdir(config.c_str(), 0700) != 0 || mkdir((config + "/vmc-updater").c_str(), 0700) != 0 ||
        mkdir(ports.c_str(), 0700) != 0) {
        *why = "cannot make " + ports;
        return false;
    }
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    RawPty pty;
    if (!openRawPty(pty, true, *why)) return false;
    // Stored before the link is tried, so tearDown closes both ends even if symlink fails.
    master = pty.master;
    slaveKeeper = pty.slave;
    if (symlink(pty.slaveName.c_str(), (ports + "/COM1").c_str()) != 0) {
        *why = "cannot link COM1";
        return false;
    }
    return true;
}

void tearDown() {
    if (master >= 0) close(master);
    if (slaveKeeper >= 0) close(slaveKeeper);
    master = slaveKeeper = -1;
    std::error_code ec;
    if (!top.empty()) std::filesystem::remove_all(top, ec);
}

bool send(const unsigned char* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        // A write may take only part: if 6 of 10 bytes go, the next pass sends 4 from data + 6.
        ssize_t n = write(master, data + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

size_t receive(unsigned char* data, size_t max, unsigned long waitMs) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
    size_t got = 0;
    while (got < max) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // One deadline covers all chunks: with waitMs 20 and a first chunk after 5 ms, about 15 ms
        // remain for the rest.
        if (left.count() <= 0) break;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(master, data + got, max - got);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return got;
}

bool pull() {
    if (master < 0) return false;
    close(master);
    // Keeps tearDown from closing the number again; poll ignores a negative descriptor, so a later
    // receive waits out its time and returns 0.
    master = -1;
    return true;
}

void drain() {
    unsigned char sink[4096];
    // Ends when read gives zero or an error, so an empty line stops it only if master is
    // non-blocking.
    while (read(master, sink, sizeof sink) > 0) {
    }
}

bool makePlainFile(const char* name) {
    std::ofstream f(ports + "/" + name);
    f << "not a tty\n";
    return static_cast<bool>(f);
}

const char* sharedOpenAllowed() { return nullptr; }

}  // namespace far_end
