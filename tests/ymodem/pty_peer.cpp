/*
 * Opens a raw pty pair, optionally puts comPort on the slave, and moves raw bytes through the
 * master for the test. Sending loops until all bytes are written. Reading polls the master and
 * returns what came, ending either at a count or deadline, or at a silence.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "raw_pty.h"
#include "serial/comport.h"
#include "serial/portmap.h"
#include "ymodem/ymodem.h"

PtyPeer::PtyPeer(bool openComPort) : ownsComPort(openComPort) {
    RawPty pty;
    std::string error;
    if (!openRawPty(pty, true, error)) throw std::runtime_error(error);
    master = pty.master;
    slave = pty.slave;
    slaveName = pty.slaveName;
    if (ownsComPort && !comPort->open(slaveName.c_str(), baudrate, 20))
        throw std::runtime_error("comPort->open " + slaveName);
}

PtyPeer::~PtyPeer() {
    if (ownsComPort) comPort->close();
    ::close(slave);
    ::close(master);
}

void PtyPeer::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            // When nothing was written, waits up to 10 ms for room, then retries from the same
            // offset.
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

Bytes PtyPeer::read(size_t n, int timeoutMs) {
    Bytes got;
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < n) {
        // The deadline covers the whole call, so each pass waits only for the time left.
        long left = timeoutMs - msSince(t0);
        if (left <= 0) break;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buf[2048];
        // Never asks for more than is still missing, so later bytes stay for the next read.
        size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        ssize_t r = ::read(master, buf, want);
        if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
}

Bytes PtyPeer::readQuiet(int quietMs) {
    Bytes got;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // The quiet period restarts after each chunk.
        if (poll(&p, 1, quietMs) <= 0) return got;
        uint8_t buf[2048];
        ssize_t r = ::read(master, buf, sizeof buf);
        if (r <= 0) return got;
        got.insert(got.end(), buf, buf + r);
    }
}
