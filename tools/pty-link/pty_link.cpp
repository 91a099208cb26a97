// pty-link: two ptys joined like the two ends of a serial cable, with each
// direction paced at the line's speed (10 bits a byte: start, 8 data, stop).
//   pty-link [--baud N] [--latency-ms N] [--unpaced] [--noise-b HEX] [--b-out LINK]
//            LINK_A LINK_B
// --latency-ms holds each byte back that long before its time on the line
// starts, as a USB serial adapter's latency timer does (0 by default).
// --unpaced hands every byte over at once, as a bare pty pair does.
// --noise-b sends the given bytes (hex pairs, e.g. 41FF18) to B once, ahead
// of anything else, as soon as the program at B first writes: line noise
// that reaches B before any answer from A can.
// --b-out gives the program at B a tty of its own to write to (LINK, another
// symlink); it reads LINK_B. On a serial line a byte handed to the driver is
// on its way once tcdrain() returns, and a flush afterwards cannot take it
// back; on a pty, tcdrain() returns at once and a flush of the slave (lrzsz
// flushes both queues as it exits) throws away what this program has not
// read yet from the master: the last answer of a program that then exits.
// With its answers on a tty of their own, its flushes reach only its input.
// What it still writes to LINK_B goes to A all the same.
// LINK_A and LINK_B become symlinks to the two slave devices. All slaves are
// held open here, so a program at either end may close and reopen its end
// without losing what is still on its way. Ends on SIGTERM or SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "raw_pty.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kBitsPerByte = 10;      // 8N1 on the wire
constexpr size_t kQueueLimit = 4096;  // about a driver's buffer: beyond it the writer waits
constexpr size_t kBurstBytes = 16;    // handed over at once: about 1.4 ms at 115200
constexpr long kDefaultBaud = 115200;

volatile sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

struct End {
    int master = -1;
    int slave = -1;
    std::string link;
};

struct Direction {
    int from, to;
    std::deque<unsigned char> queue;
    std::deque<Clock::time_point> arrived;  // when each queued byte came
    Clock::time_point lineFreeAt = Clock::now();
};

bool makeEnd(End& e, const char* link) {
    RawPty pty;
    std::string error;
    if (!openRawPty(pty, true, error)) {
        std::fprintf(stderr, "pty-link: %s\n", error.c_str());
        return false;
    }
    // The line speed each end reports: what the programs on it set and see.
    termios tio{};
    tcgetattr(pty.slave, &tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(pty.slave, TCSANOW, &tio);
    e.master = pty.master;
    e.slave = pty.slave;
    unlink(link);
    if (symlink(pty.slaveName.c_str(), link) != 0) return false;
    e.link = link;
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    long baud = kDefaultBaud;
    long latencyMs = 0;
    bool unpaced = false;
    std::deque<unsigned char> noise;
    bool badNoise = false;
    const char* bOutLink = nullptr;
    int argi = 1;
    while (argc - argi > 2) {
        if (std::strcmp(argv[argi], "--unpaced") == 0) {
            unpaced = true;
            argi += 1;
            continue;
        }
        if (std::strcmp(argv[argi], "--noise-b") == 0) {
            const char* hex = argv[argi + 1];
            size_t n = std::strlen(hex);
            badNoise = n % 2 != 0 || std::strspn(hex, "0123456789abcdefABCDEF") != n;
            for (size_t i = 0; !badNoise && i < n; i += 2)
                noise.push_back(static_cast<unsigned char>(
                    std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
        } else if (std::strcmp(argv[argi], "--b-out") == 0) {
            bOutLink = argv[argi + 1];
        } else if (std::strcmp(argv[argi], "--baud") == 0) {
            baud = std::atol(argv[argi + 1]);
        } else if (std::strcmp(argv[argi], "--latency-ms") == 0) {
            latencyMs = std::atol(argv[argi + 1]);
        } else {
            break;
        }
        argi += 2;
    }
    if (argc - argi != 2 || baud <= 0 || badNoise) {
        std::fprintf(stderr,
                     "usage: pty-link [--baud N] [--latency-ms N] [--unpaced] [--noise-b HEX] "
                     "[--b-out LINK] LINK_A LINK_B\n");
        return 2;
    }
    End a, b, bOut;
    if (!makeEnd(a, argv[argi]) || !makeEnd(b, argv[argi + 1]) ||
        (bOutLink && !makeEnd(bOut, bOutLink))) {
        std::perror("pty-link");
        return 1;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGPIPE, SIG_IGN);

    const auto latency = std::chrono::milliseconds(unpaced ? 0 : latencyMs);
    const auto byteTime =
        std::chrono::nanoseconds(unpaced ? 0 : 1000000000LL * kBitsPerByte / baud);
    Direction dirs[2];
    dirs[0].from = dirs[1].to = a.master;
    dirs[0].to = dirs[1].from = b.master;
    // With --b-out, B's answers come from there; LINK_B's own are read too.
    const int bExtra = bOutLink ? b.master : -1;
    if (bOutLink) dirs[1].from = bOut.master;

    while (!stop) {
        pollfd fds[3];
        auto now = Clock::now();
        std::chrono::nanoseconds wait = std::chrono::milliseconds(100);
        for (int i = 0; i < 2; i++) {
            Direction& d = dirs[i];
            fds[i] = {d.from, static_cast<short>(d.queue.size() < kQueueLimit ? POLLIN : 0), 0};
            if (!d.queue.empty()) {
                auto start = d.arrived.front() + latency;
                if (start < d.lineFreeAt) start = d.lineFreeAt;
                auto left = start - now;
                if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
                if (left < wait) wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
            }
        }
        fds[2] = {bExtra, static_cast<short>(dirs[1].queue.size() < kQueueLimit ? POLLIN : 0), 0};
        auto ns = wait.count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (ppoll(fds, bExtra >= 0 ? 3 : 2, &ts, nullptr) < 0 && errno != EINTR) break;

        for (int i = 0; i < 2; i++) {
            Direction& d = dirs[i];
            // Towards A, B's answers may come from two ttys (--b-out).
            const int sources[2] = {i, i == 1 && bExtra >= 0 ? 2 : -1};
            for (int k : sources) {
                if (k < 0 || !(fds[k].revents & POLLIN)) continue;
                unsigned char buf[1024];
                size_t room = kQueueLimit - d.queue.size();
                if (room == 0) continue;
                ssize_t n = read(fds[k].fd, buf, room < sizeof buf ? room : sizeof buf);
                if (n > 0) {
                    d.queue.insert(d.queue.end(), buf, buf + n);
                    d.arrived.insert(d.arrived.end(), static_cast<size_t>(n), Clock::now());
                    if (i == 1 && !noise.empty()) {
                        // B has spoken: its noise goes out first, towards B.
                        Direction& toB = dirs[0];
                        toB.queue.insert(toB.queue.begin(), noise.begin(), noise.end());
                        toB.arrived.insert(toB.arrived.begin(), noise.size(), Clock::now());
                        noise.clear();
                    }
                }
            }
            now = Clock::now();
            if (d.queue.empty()) continue;
            if (d.lineFreeAt < now - byteTime * kBurstBytes)
                d.lineFreeAt = now - byteTime * kBurstBytes;
            // Hand over the bytes whose time on the line has come.
            size_t due = 0;
            while (due < d.queue.size() && due < kQueueLimit &&
                   d.lineFreeAt + byteTime * static_cast<long>(due) <= now &&
                   d.arrived[due] + latency <= now)
                due++;
            if (due == 0) continue;
            unsigned char out[kQueueLimit];
            for (size_t k = 0; k < due; k++) out[k] = d.queue[k];
            ssize_t w = write(d.to, out, due);
            if (w > 0) {
                d.queue.erase(d.queue.begin(), d.queue.begin() + w);
                d.arrived.erase(d.arrived.begin(), d.arrived.begin() + w);
                d.lineFreeAt += byteTime * static_cast<long>(w);
            }
        }
    }
    unlink(a.link.c_str());
    unlink(b.link.c_str());
    if (bOutLink) unlink(bOut.link.c_str());
    return 0;
}
