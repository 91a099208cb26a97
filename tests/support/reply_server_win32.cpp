/*
 * Answers loopback connections one at a time with canned replies, using Winsock directly. Winsock
 * is started on first use and shared by all servers in the process, so a server closes its sockets
 * but leaves the library running. The serving thread polls with a time limit to notice the stop
 * flag, and hands the received requests to the test under the mutex.
 */
#include <winsock2.h>

#include <cstdio>

#include "reply_server.h"

namespace {
// How long the server waits for the rest of a request before it answers.
constexpr int kRequestWaitMs = 2000;
constexpr int kAcceptPollMs = 50;
}  // namespace

namespace {
// Winsock needs starting once per process; the test program never stops it.
bool startWinsock() {
    // A local static is initialised once even if several threads arrive together, and a failed
    // start is remembered too, not tried again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
}  // namespace

ReplyServer::ReplyServer(std::vector<std::string> r) : replies(std::move(r)) {
    // Without Winsock no thread runs and port() stays 0.
    if (!startWinsock()) return;
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
    char one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname() reads back.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "ReplyServer: %d\n", WSAGetLastError());
        ::closesocket(fd);
        return;
    }
    int len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    listenPort = ntohs(a.sin_port);
    listener = static_cast<std::intptr_t>(fd);
    thread = std::thread([this] { serve(); });
}

ReplyServer::~ReplyServer() {
    stopping = true;
    // The destructor may wait here for a connection in progress: the flag is looked at only
    // between connections.
    if (thread.joinable()) thread.join();
    if (listener >= 0) ::closesocket(static_cast<SOCKET>(listener));
}

std::vector<std::string> ReplyServer::requests() const {
    std::lock_guard<std::mutex> g(m);
    return received;
}

void ReplyServer::serve() {
    size_t next = 0;
    while (!stopping) {
        WSAPOLLFD p{static_cast<SOCKET>(listener), POLLRDNORM, 0};
        if (WSAPoll(&p, 1, kAcceptPollMs) <= 0) continue;
        SOCKET c = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
        // SOCKET is unsigned, so failure shows as INVALID_SOCKET and not as a negative number.
        if (c == INVALID_SOCKET) continue;
        // The request ends with an empty line.
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            WSAPOLLFD q{c, POLLRDNORM, 0};
            // Each wait gets the full 2000 ms; when one runs out, the request is recorded and
            // answered as far as it came.
            if (WSAPoll(&q, 1, kRequestWaitMs) <= 0) break;
            int n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> g(m);
            received.push_back(request);
        }
        // An empty list still accepts and records requests, then closes without sending anything.
        const std::string& reply = replies.empty() ? std::string() : replies[next];
        if (next + 1 < replies.size()) next++;
        size_t off = 0;
        while (off < reply.size()) {
            // Winsock takes the length as an int, and may send less than asked; the loop goes on
            // from off.
            int n = ::send(c, reply.data() + off, static_cast<int>(reply.size() - off), 0);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::closesocket(c);
    }
}
