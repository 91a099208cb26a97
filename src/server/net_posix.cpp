// BSD sockets half of the socket prelude.
#include "server/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/wake.h"

namespace {
// Undoes the widening to netSocket. kNoSocket comes back as -1, which socket calls reject as a bad
// descriptor.
int fd(netSocket s) { return static_cast<int>(s); }
}  // namespace

int netStartup() { return 0; }

void netCleanup() {}

// Blocks in getaddrinfo until the system resolver answers. *address is written only when the
// result is ok.
NetResolve netResolve(const char* host, std::uint32_t* address, long* error) {
    *error = 0;
    // The fields left at zero matter: getaddrinfo requires that of the hints it does not use.
    // Naming SOCK_STREAM keeps it from listing the same address once per socket type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        switch (rc) {
            case EAI_NONAME:
                *error = rc;
                return NetResolve::hostNotFound;
#ifdef EAI_NODATA
            case EAI_NODATA:
                *error = rc;
                return NetResolve::noData;
#endif
#ifdef EAI_ADDRFAMILY
            // The name is known but has no IPv4 address: the same case as no data.
            case EAI_ADDRFAMILY:
                *error = rc;
                return NetResolve::noData;
#endif
            // Here the real cause is in errno, not in rc. Falling back to rc keeps *error from
            // reading 0 on a failure.
            case EAI_SYSTEM:
                *error = errno != 0 ? errno : rc;
                return NetResolve::failed;
            default:
                *error = rc;
                return NetResolve::failed;
        }
    }
    // Only the first address is tried.
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr &&
            a->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(list);
            return NetResolve::ok;
        }
    }
    // The list is freed on this path too, and *error is still the 0 set at the start.
    freeaddrinfo(list);
    return NetResolve::noEntry;
}

// Read it right after the failed call, since any later library call may overwrite errno.
long netLastError() { return errno; }

netSocket netOpenTcp() {
    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return kNoSocket;
    return static_cast<netSocket>(s);
}

// The original flags come back only on success; after a -1 the socket may still be non-blocking.
int netConnect(netSocket s, std::uint32_t address, unsigned short port, unsigned long timeoutMs,
               const WakeEvent* stop) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;

    // Non-blocking for the connection only, so that the wait has a bound.
    int flags = fcntl(fd(s), F_GETFL, 0);
    if (flags < 0 || fcntl(fd(s), F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = connect(fd(s), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The attempt goes on in the background. A connection made at once skips the wait, and any
    // other error falls through to the -1 below.
    if (rc != 0 && errno == EINPROGRESS) {
        switch (waitFor(static_cast<intptr_t>(fd(s)), true, timeoutMs, stop)) {
            case WaitResult::ready:
                break;
            case WaitResult::timedOut:
                errno = ETIMEDOUT;
                return -1;
            case WaitResult::stopped:
                // Negative, so it cannot be mistaken for a system error number, which is positive.
                errno = static_cast<int>(kNetStopped);
                return -1;
            case WaitResult::failed:
                return -1;
        }
        // Readiness tells only that the attempt ended, not how. SO_ERROR holds the outcome; a
        // refusal gives ECONNREFUSED, which goes into errno so that netFailureOf can map it to
        // refused.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        rc = 0;
    }
    if (rc != 0) return -1;
    if (fcntl(fd(s), F_SETFL, flags) < 0) return -1;
    return 0;
}

long netReceiveWithin(netSocket s, char* data, std::size_t length, unsigned long timeoutMs,
                      const WakeEvent* stop) {
    for (;;) {
        switch (waitFor(static_cast<intptr_t>(fd(s)), false, timeoutMs, stop)) {
            case WaitResult::ready:
                break;
            case WaitResult::timedOut:
                errno = ETIMEDOUT;
                return -1;
            case WaitResult::stopped:
                errno = static_cast<int>(kNetStopped);
                return -1;
            case WaitResult::failed:
                return -1;
        }
        // Readiness can prove false by the time of the read. MSG_DONTWAIT then gives EAGAIN and
        // the loop waits again, where a blocking recv would hang beyond the reach of both
        // timeoutMs and stop.
        const ssize_t n = recv(fd(s), data, length, MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
}

NetFailure netFailureOf(long error) {
    if (error == kNetStopped) return NetFailure::stopped;
    if (error == ECONNREFUSED) return NetFailure::refused;
    if (error == ETIMEDOUT) return NetFailure::timedOut;
    return NetFailure::other;
}

void netSetReceiveTimeout(netSocket s, unsigned long timeoutMs) {
    // Splits milliseconds into whole seconds and microseconds: 2500 becomes 2 s and 500000 us. A
    // zero value means no limit to the system.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Only an interrupted call is repeated; after a short count the caller must send the rest itself.
long netSend(netSocket s, const char* data, std::size_t length) {
    ssize_t n;
    do {
        // A peer that has gone must give an error, not end the process.
        n = send(fd(s), data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long netReceive(netSocket s, char* data, std::size_t length) {
    ssize_t n;
    do {
        // A signal that interrupts the wait is not a failure, so the receive starts over. A 0
        // leaves the loop as the peer's close.
        n = recv(fd(s), data, length, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

void netClose(netSocket s) { close(fd(s)); }

netSocket netListenLoopback(unsigned short* port) {
    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return kNoSocket;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays 0, which lets bind pick a free port; getsockname then reads the choice back
    // into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return kNoSocket;
    }
    *port = ntohs(a.sin_port);
    return static_cast<netSocket>(s);
}

netSocket netAccept(netSocket listener, unsigned long timeoutMs) {
    pollfd p{fd(listener), POLLIN, 0};
    // poll takes an int and waits forever on a negative one. Without the cap, 3000000000 would
    // turn negative; with it, the wait is 2147483647 ms.
    int timeout = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    // Waiting here first bounds the accept below, which has no time limit of its own. A time-out
    // (0) and a poll error (-1) both read as no connection.
    if (poll(&p, 1, timeout) <= 0) return kNoSocket;
    int c = accept(fd(listener), nullptr, nullptr);
    return c < 0 ? kNoSocket : static_cast<netSocket>(c);
}
