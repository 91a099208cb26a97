// The serial port on POSIX: termios for the line, poll for the time-out rule.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "serial/comport.h"
#include "serial/portmap.h"
#include "sys/wake.h"

namespace {
using Clock = std::chrono::steady_clock;

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

// The rates termios can name; any other rate is refused, as a driver refuses
// a rate it cannot make.
bool speedFor(unsigned long baud, speed_t* speed) {
    struct Rate {
        unsigned long baud;
        speed_t speed;
    };
    static constexpr Rate kRates[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const Rate& r : kRates) {
        if (r.baud == baud) {
            *speed = r.speed;
            return true;
        }
    }
    return false;
}

// 8N1, raw bytes both ways, no flow control of any kind, no hang-up on close
// (DTR is held off anyway), reads that never block in the driver: poll does
// the waiting.
bool setLine(int fd, unsigned long baud) {
    speed_t speed;
    if (!speedFor(baud, &speed)) return false;
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return false;  // not a tty
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;

    // tcsetattr succeeds when any part of the change took; check the parts
    // that matter.
    termios now;
    if (tcgetattr(fd, &now) != 0) return false;
    if (cfgetospeed(&now) != speed || (now.c_cflag & CSIZE) != CS8 ||
        (now.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0 || (now.c_iflag & (IXON | IXOFF)) != 0) {
        return false;
    }

    // DTR and RTS off. A pty, and some USB adapters, have no modem lines at
    // all; they answer ENOTTY or EINVAL, which is no fault of the settings.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return false;
    return true;
}

// Asks the driver to pass each received byte on at once: a USB adapter
// otherwise holds a short answer up to 16 ms, and a run waits for thousands
// of them. A driver without the setting (a pty) refuses; nothing changes then.
void askLowLatency(int fd) {
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0) return;
    info.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &info);
}

// Milliseconds from now until t, rounded up so that a poll never wakes early;
// 0 when t has passed.
int msUntil(Clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    if (left <= 0) return 0;
    // poll takes an int; a longer wait is simply taken in several polls.
    constexpr long long kLongestPollMs = 1000000;
    return static_cast<int>(left < kLongestPollMs ? left : kLongestPollMs);
}
// Errors by which a tty says that its device has gone: a hung-up line (a
// pty whose far end closed, a USB adapter pulled) answers EIO, a removed
// device ENXIO or ENODEV.
bool deviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// Poll results that no byte can follow: the line hung up, failed, or the
// descriptor is no longer one.
constexpr short kLineDownEvents = POLLHUP | POLLERR | POLLNVAL;

// A read that gave nothing although poll said there was something: a
// hung-up tty reads end of file. A tty that is still there answers its
// settings; one that hung up refuses them with EIO.
bool hungUp(int fd) {
    termios tio;
    return tcgetattr(fd, &tio) != 0 && deviceGone(errno);
}

// Why open(2) of a port's device failed.
OpenFailure openFailureOf(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            return OpenFailure::Missing;
        case EACCES:
        case EPERM:
            return OpenFailure::NoPermission;
        case EBUSY:  // a tty opened exclusively (TIOCEXCL) refuses everyone else
            return OpenFailure::Held;
        default:
            return OpenFailure::Other;
    }
}

// The exclusive mode belongs to the tty, not to this descriptor: it outlives
// the close while any other descriptor keeps the tty open (a pty's far end),
// so it is taken back first. Harmless when it was never set.
void releaseExclusive(int fd) { ioctl(fd, TIOCNXCL); }
}  // namespace

ComPort::ComPort() : handle(kInvalidHandle) {}

ComPort::~ComPort() { close(); }

int ComPort::open(const char* name, unsigned long baud, unsigned long t) {
    if (handle != kInvalidHandle) return 0;
    failure = OpenFailure::Missing;
    std::string path = portDevice(name);
    if (path.empty()) return 0;

    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure = openFailureOf(errno);
        return 0;
    }
    // No sharing: a port that another program (or another ComPort) holds
    // does not open. flock keeps out programs that lock too; TIOCEXCL keeps
    // out every further open(2) of the tty (root's excepted, as the kernel has it).
    // The mode is taken back only by the open that set it: a refused open
    // must not lift the holder's.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        failure = errno == EWOULDBLOCK ? OpenFailure::Held : OpenFailure::Other;
        ::close(fd);
        return 0;
    }
    if (!setLine(fd, baud)) {
        failure = OpenFailure::NotSerial;
        releaseExclusive(fd);
        ::close(fd);
        return 0;
    }
    // A port starts with empty queues, as a freshly opened Windows port does:
    // bytes that sat in the tty before the open are not part of this session.
    tcflush(fd, TCIOFLUSH);
    askLowLatency(fd);

    handle = fd;
    lineBaud = baud;
    if (!setTimeOut(t)) {
        close();
        failure = OpenFailure::Other;
        return 0;
    }
    failure = OpenFailure::None;
    return 1;
}

int ComPort::setTimeOut(unsigned long t) {
    if (handle == kInvalidHandle) return 0;
    timeoutMs = t;
    return 1;
}

int ComPort::read(unsigned char* data, unsigned long count) {
    if (handle == kInvalidHandle || gone) return 0;
    const int fd = fdOf(handle);
    // A value of 0 sets no time limit at all: the read waits for every byte,
    // as zero COMMTIMEOUTS do.
    const bool limited = timeoutMs != 0;
    const auto t = std::chrono::milliseconds(timeoutMs);
    // t * n + t, in a width that cannot overflow for any count and value.
    const auto total =
        std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeoutMs) *
                                  (static_cast<std::chrono::milliseconds::rep>(count) + 1));
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + total;
    Clock::time_point lastByte{};

    unsigned long got = 0;
    while (got < count) {
        int waitMs = -1;
        if (limited) {
            Clock::time_point until = deadline;
            // Once bytes flow, a gap longer than t also ends the read.
            if (got > 0 && lastByte + t < until) until = lastByte + t;
            if (Clock::now() >= until) break;
            waitMs = msUntil(until);
        }
        const WaitResult rc = waitFor(
            fd, false, limited ? static_cast<unsigned long>(waitMs) : kWaitForever, stopEvent);
        if (rc == WaitResult::stopped || rc == WaitResult::failed) return 0;
        if (rc == WaitResult::timedOut) continue;  // the loop head decides whether time is up
        ssize_t n = ::read(fd, data + got, count - got);
        if (n > 0) {
            got += static_cast<unsigned long>(n);
            lastByte = Clock::now();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The device went away: a hung-up tty reads end of file or EIO,
            // and polls as hung up.
            const int err = errno;
            pollfd p{fd, POLLIN, 0};
            const bool down = poll(&p, 1, 0) > 0 && (p.revents & kLineDownEvents) != 0;
            gone = n < 0 ? deviceGone(err) : down || hungUp(fd);
            return 0;
        }
    }
    return got == count ? 1 : 0;
}

int ComPort::write(const unsigned char* data, unsigned long count) {
    if (handle == kInvalidHandle || gone) return 0;
    const int fd = fdOf(handle);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(writeTimeoutMs(count, lineBaud));
    unsigned long done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, data + done, count - done);
        if (n > 0) {
            done += static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The driver's queue is full: wait until it drains, but not past
            // the time these bytes may take on the wire.
            const int waitMs = msUntil(deadline);
            if (waitMs == 0) break;
            pollfd p{fd, POLLOUT, 0};
            int rc = poll(&p, 1, waitMs);
            if (rc < 0 && errno != EINTR) return 0;
            if (rc > 0 && (p.revents & kLineDownEvents)) {
                gone = true;
                return 0;
            }
            continue;
        }
        gone = n < 0 && deviceGone(errno);
        return 0;
    }
    if (done < count) {
        // The line stopped taking bytes. What is still queued must not reach
        // the VMC later as part of something else, nor hold up the close.
        tcflush(fd, TCOFLUSH);
        return 0;
    }
    return 1;
}

int ComPort::flush() {
    if (handle == kInvalidHandle || gone) return 0;
    return tcflush(fdOf(handle), TCIOFLUSH) == 0 ? 1 : 0;
}

int ComPort::clearReceived() {
    if (handle == kInvalidHandle || gone) return 0;
    return tcflush(fdOf(handle), TCIFLUSH) == 0 ? 1 : 0;
}

int ComPort::close() {
    if (handle != kInvalidHandle) {
        releaseExclusive(fdOf(handle));
        ::close(fdOf(handle));  // also drops the flock
        handle = kInvalidHandle;
    }
    gone = false;
    return 1;
}
