// Winsock half of the socket prelude.
// winsock2.h must come before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include "server/net.h"

#include <cstring>

namespace {
// The library version asked for: 2.2.
constexpr WORD kWinsockVersion = MAKEWORD(2, 2);
// Resolution errors that the transport tells apart.
constexpr int kHostNotFound = WSAHOST_NOT_FOUND;  // 11001
constexpr int kNoData = WSANO_DATA;               // 11004

SOCKET sock(netSocket s) { return static_cast<SOCKET>(s); }
}  // namespace

int netStartup() {
    WSADATA data;
    return WSAStartup(kWinsockVersion, &data);
}

void netCleanup() { WSACleanup(); }

NetResolve netResolve(const char* host, std::uint32_t* address, long* error) {
    *error = 0;
    hostent* entry = gethostbyname(host);
    if (entry == nullptr) {
        int err = WSAGetLastError();
        *error = err;
        if (err == kHostNotFound) return NetResolve::hostNotFound;
        if (err == kNoData) return NetResolve::noData;
        if (err == 0) return NetResolve::noEntry;
        return NetResolve::failed;
    }
    // Only the first address is tried, and only an IPv4 one.
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr)
        return NetResolve::noEntry;
    std::uint32_t a;
    memcpy(&a, entry->h_addr_list[0], sizeof a);
    *address = a;
    return NetResolve::ok;
}

long netLastError() { return WSAGetLastError(); }

netSocket netOpenTcp() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    return static_cast<netSocket>(s);
}

namespace {
// While a socket waits, its events (FD_CONNECT, or FD_READ and FD_CLOSE) set
// an event object that the stop's wait can watch beside the stop. The socket
// is non-blocking meanwhile, and blocking again afterwards.
class SocketEvents {
public:
    SocketEvents(SOCKET s, long events) : s(s), event(WSACreateEvent()) {
        armed = event != WSA_INVALID_EVENT && WSAEventSelect(s, event, events) == 0;
    }
    ~SocketEvents() {
        if (event == WSA_INVALID_EVENT) return;
        const int error = WSAGetLastError();
        WSAEventSelect(s, nullptr, 0);
        u_long off = 0;
        ioctlsocket(s, FIONBIO, &off);
        WSACloseEvent(event);
        WSASetLastError(error);
    }
    bool ok() const { return armed; }
    // ready, or the failure with the last error set.
    WaitResult wait(unsigned long ms, const WakeEvent* stop) {
        const WaitResult r = waitFor(reinterpret_cast<intptr_t>(event), false, ms, stop);
        if (r == WaitResult::timedOut) WSASetLastError(WSAETIMEDOUT);
        if (r == WaitResult::stopped) WSASetLastError(static_cast<int>(kNetStopped));
        return r;
    }
    // The events that came since the last look; the event object is reset.
    WSANETWORKEVENTS take() {
        WSANETWORKEVENTS happened{};
        WSAEnumNetworkEvents(s, event, &happened);
        return happened;
    }

private:
    SOCKET s;
    WSAEVENT event;
    bool armed = false;
};
}  // namespace

int netConnect(netSocket s, std::uint32_t address, unsigned short port, unsigned long timeoutMs,
               const WakeEvent* stop) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;

    SocketEvents events(sock(s), FD_CONNECT);
    if (!events.ok()) return -1;
    int rc = connect(sock(s), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        if (events.wait(timeoutMs, stop) != WaitResult::ready) return -1;
        const WSANETWORKEVENTS happened = events.take();
        const int err = (happened.lNetworkEvents & FD_CONNECT) != 0
                            ? happened.iErrorCode[FD_CONNECT_BIT]
                            : WSAECONNREFUSED;
        if (err != 0) {
            WSASetLastError(err);
            return -1;
        }
        rc = 0;
    }
    return rc == 0 ? 0 : -1;
}

// An overlapped receive: the wait for it is the one a stop wakes, and a
// reset is told by the receive itself.
long netReceiveWithin(netSocket s, char* data, std::size_t length, unsigned long timeoutMs,
                      const WakeEvent* stop) {
    WSAOVERLAPPED ov{};
    ov.hEvent = WSACreateEvent();
    if (ov.hEvent == WSA_INVALID_EVENT) return -1;
    WSABUF buffer{static_cast<ULONG>(length > 0x7fffffff ? 0x7fffffff : length), data};
    DWORD got = 0, flags = 0;
    long result = -1;
    if (WSARecv(sock(s), &buffer, 1, nullptr, &flags, &ov, nullptr) == 0 ||
        WSAGetLastError() == WSA_IO_PENDING) {
        const WaitResult r = waitFor(reinterpret_cast<intptr_t>(ov.hEvent), false, timeoutMs, stop);
        if (r != WaitResult::ready) CancelIo(reinterpret_cast<HANDLE>(sock(s)));
        // Also after a cancel: the receive must be done with the buffer before it goes.
        const BOOL done = WSAGetOverlappedResult(sock(s), &ov, &got, TRUE, &flags);
        const int error = WSAGetLastError();
        if (r == WaitResult::ready && done) {
            result = static_cast<long>(got);
        } else {
            WSASetLastError(r == WaitResult::timedOut  ? WSAETIMEDOUT
                            : r == WaitResult::stopped ? static_cast<int>(kNetStopped)
                                                       : error);
        }
    }
    const int error = WSAGetLastError();
    WSACloseEvent(ov.hEvent);
    WSASetLastError(error);
    return result;
}

NetFailure netFailureOf(long error) {
    if (error == kNetStopped) return NetFailure::stopped;
    if (error == WSAECONNREFUSED) return NetFailure::refused;
    if (error == WSAETIMEDOUT) return NetFailure::timedOut;
    return NetFailure::other;
}

void netSetReceiveTimeout(netSocket s, unsigned long timeoutMs) {
    DWORD ms = timeoutMs;
    setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

long netSend(netSocket s, const char* data, std::size_t length) {
    int n = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    return send(sock(s), data, n, 0);
}

long netReceive(netSocket s, char* data, std::size_t length) {
    int n = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    return recv(sock(s), data, n, 0);
}

void netClose(netSocket s) { closesocket(sock(s)); }

netSocket netListenLoopback(unsigned short* port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSocket;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closesocket(s);
        return kNoSocket;
    }
    *port = ntohs(a.sin_port);
    return static_cast<netSocket>(s);
}

netSocket netAccept(netSocket listener, unsigned long timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(listener), &readable);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeoutMs / 1000);
    tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    if (select(0, &readable, nullptr, nullptr, &tv) <= 0) return kNoSocket;
    SOCKET c = accept(sock(listener), nullptr, nullptr);
    return c == INVALID_SOCKET ? kNoSocket : static_cast<netSocket>(c);
}
