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

int netConnect(netSocket s, std::uint32_t address, unsigned short port, unsigned long timeoutMs) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;

    // Non-blocking for the connection only, so that the wait has a bound.
    u_long on = 1;
    if (ioctlsocket(sock(s), FIONBIO, &on) != 0) return -1;
    int rc = connect(sock(s), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock(s), &writable);
        FD_SET(sock(s), &failed);
        timeval tv{};
        tv.tv_sec = static_cast<long>(timeoutMs / 1000);
        tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
        int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready == 0) {
            WSASetLastError(WSAETIMEDOUT);
            return -1;
        }
        if (ready == SOCKET_ERROR) return -1;
        if (FD_ISSET(sock(s), &failed)) {
            int err = 0;
            int len = sizeof err;
            getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
            WSASetLastError(err != 0 ? err : WSAECONNREFUSED);
            return -1;
        }
        rc = 0;
    }
    if (rc != 0) return -1;
    u_long off = 0;
    if (ioctlsocket(sock(s), FIONBIO, &off) != 0) return -1;
    return 0;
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
