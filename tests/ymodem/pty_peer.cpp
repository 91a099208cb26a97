#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "serial/comport.h"
#include "serial/portmap.h"
#include "ymodem/ymodem.h"

PtyPeer::PtyPeer() {
    char name[256];
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty");
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if (!comPort->open(name, baudrate, 20))
        throw std::runtime_error(std::string("comPort->open ") + name);
}

PtyPeer::~PtyPeer() {
    comPort->close();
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
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

Bytes PtyPeer::read(size_t n, int timeoutMs) {
    Bytes got;
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < n) {
        long left = timeoutMs - msSince(t0);
        if (left <= 0) break;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buf[2048];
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
        if (poll(&p, 1, quietMs) <= 0) return got;
        uint8_t buf[2048];
        ssize_t r = ::read(master, buf, sizeof buf);
        if (r <= 0) return got;
        got.insert(got.end(), buf, buf + r);
    }
}

Bytes packet(int blockNo, const Bytes& data) {
    Bytes p{data.size() == 128 ? ymodem::SOH : ymodem::STX, static_cast<uint8_t>(blockNo),
            static_cast<uint8_t>(255 - (blockNo & 0xFF))};
    p.insert(p.end(), data.begin(), data.end());
    // CRC-16/XMODEM written out here, apart from the facility's own.
    uint16_t crc = 0;
    for (uint8_t b : data) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    p.push_back(static_cast<uint8_t>(crc >> 8));
    p.push_back(static_cast<uint8_t>(crc));
    return p;
}

Bytes header(const std::string& name, const std::string& sizeField, size_t blockBytes) {
    Bytes d(name.begin(), name.end());
    d.push_back(0);
    d.insert(d.end(), sizeField.begin(), sizeField.end());
    d.resize(blockBytes, 0);
    return packet(0, d);
}

Bytes emptyHeader() { return packet(0, Bytes(128, 0)); }

Bytes dataOf(size_t n, uint32_t seed) {
    Bytes d(n);
    for (auto& b : d) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return d;
}

Bytes pad(const Bytes& data, size_t n, uint8_t filler) {
    Bytes d = data;
    d.resize(n, filler);
    return d;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
