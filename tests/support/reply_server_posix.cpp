/*
 * Answers loopback connections one at a time with canned replies, using POSIX sockets directly.
 * The constructor binds and listens before it starts the serving thread, so a client can connect
 * as soon as construction succeeds. The thread polls with a time limit in order to notice the stop
 * flag, and shares the received requests with the test under the mutex.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "reply_server.h"

namespace {
// How long the server waits for the rest of a request before it answers.
constexpr int kRequestWaitMs = 2000;
constexpr int kAcceptPollMs = 50;
}  // namespace

ReplyServer::ReplyServer(std::vector<std::string> r) : replies(std::move(r)) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname() below tells which.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        std::perror("ReplyServer");
        ::close(fd);
        return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    listenPort = ntohs(a.sin_port);
    listener = fd;
    // Last, because serve() reads the listener set just above.
    thread = std::thread([this] { serve(); });
}

ReplyServer::~ReplyServer() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (listener >= 0) ::close(static_cast<int>(listener));
}

std::vector<std::string> ReplyServer::requests() const {
    std::lock_guard<std::mutex> g(m);
    return received;
}

void ReplyServer::serve() {
    size_t next = 0;
    while (!stopping) {
        pollfd p{static_cast<int>(listener), POLLIN, 0};
        // An idle server looks at the stop flag again after at most 50 ms.
        if (poll(&p, 1, kAcceptPollMs) <= 0) continue;
        int c = ::accept(static_cast<int>(listener), nullptr, nullptr);
        if (c < 0) continue;
        // The request ends with an empty line.
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            // The limit holds for each wait, not for the whole request: a client that keeps
            // sending pieces is not cut off.
            if (poll(&q, 1, kRequestWaitMs) <= 0) break;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> g(m);
            received.push_back(request);
        }
        const std::string& reply = replies.empty() ? std::string() : replies[next];
        // The index stops at the last reply, which then serves all further connections.
        if (next + 1 < replies.size()) next++;
        size_t off = 0;
        while (off < reply.size()) {
            // MSG_NOSIGNAL turns a client that has already hung up into an error here, where
            // SIGPIPE would end the test program.
            ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(c);
    }
}
