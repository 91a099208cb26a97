/*
 * Answers loopback connections one at a time from a list of canned replies, on a thread of its
 * own, and builds such replies for the update script. The constructor starts the socket library,
 * then listens, then starts the thread; the destructor undoes whatever part of that succeeded.
 * Only the list of received requests is shared under the mutex, and the stop flag is atomic.
 */
#include <cstdio>

#include "digest/md5.h"
#include "reply_server.h"
#include "server/net.h"

namespace {
// How long the server waits for the rest of a request before it answers.
constexpr unsigned long kRequestWaitMs = 2000;
// How often the serving thread looks whether it is to stop.
constexpr unsigned long kAcceptWaitMs = 50;
constexpr size_t kReceiveBytes = 4096;
}  // namespace

ReplyServer::ReplyServer(std::vector<std::string> r) : replies(std::move(r)), listener(kNoSocket) {
    if (netStartup() != 0) {
        std::fprintf(stderr, "ReplyServer: the socket library did not start\n");
        return;
    }
    // From here on the destructor owes a netCleanup(), even when listening fails.
    started = true;
    listener = netListenLoopback(&listenPort);
    if (listener == kNoSocket) {
        std::fprintf(stderr, "ReplyServer: cannot listen: %ld\n", netLastError());
        return;
    }
    thread = std::thread([this] { serve(); });
}

ReplyServer::~ReplyServer() {
    stopping = true;
    // The thread is joined before the listener closes, because serve() keeps using that socket
    // until it sees the flag.
    if (thread.joinable()) thread.join();
    if (listener != kNoSocket) netClose(listener);
    if (started) netCleanup();
}

std::vector<std::string> ReplyServer::requests() const {
    std::lock_guard<std::mutex> g(m);
    return received;
}

void ReplyServer::serve() {
    size_t next = 0;
    while (!stopping) {
        netSocket c = netAccept(listener, kAcceptWaitMs);
        if (c == kNoSocket) continue;
        // The request ends with an empty line.
        netSetReceiveTimeout(c, kRequestWaitMs);
        std::string request;
        char buf[kReceiveBytes];
        // The empty line may be split between two receives, so the whole text so far is searched.
        // A receive that brings nothing ends the wait, and the part that came is still recorded
        // and answered.
        while (request.find("\r\n\r\n") == std::string::npos) {
            long n = netReceive(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> g(m);
            received.push_back(request);
        }
        // The conditional yields a copy, which the reference keeps alive until the end of this
        // pass.
        const std::string& reply = replies.empty() ? std::string() : replies[next];
        // Two replies serve the connections as 0, 1, 1 and so on.
        if (next + 1 < replies.size()) next++;
        size_t off = 0;
        // One send may take only part of the reply, so the rest is offered again from off.
        while (off < reply.size()) {
            long n = netSend(c, reply.data() + off, reply.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        netClose(c);
    }
}

std::string hexText(const std::vector<unsigned char>& bytes, bool upper) {
    std::string s;
    // Two digits and the zero byte.
    char pair[3];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", b);
        s += pair;
    }
    return s;
}

std::string makeReply(const FirmwareReply& r) {
    // A given sum or size goes out unchecked, so a test can announce wrong ones.
    std::string body = "TYPE:" + r.type + "\r\nDESC:" + r.desc + "\r\nVER:" + r.version +
                       "\r\nSUM:" + (r.sum.empty() ? md5(r.file) : r.sum) + "\r\nSIZE:" +
                       std::to_string(r.size < 0 ? static_cast<long>(r.file.size()) : r.size) +
                       "\r\nFILE:" + r.file + "\r\n";
    std::string out =
        "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    size_t off = 0;
    char line[32];
    auto chunk = [&](size_t n) {
        // Chunk lengths are hexadecimal: 255 bytes are announced as "ff".
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line;
        out.append(body, off, n);
        out += "\r\n";
        off += n;
    };
    // A size that would run past the body is skipped, and later ones still count: a body of 100
    // with sizes 60, 50, 30 goes out as 60, 30 and a last 10. Sizes must be above 0, as a chunk of
    // length 0 ends the body.
    for (size_t n : r.chunks)
        if (off + n <= body.size()) chunk(n);
    if (off < body.size()) chunk(body.size() - off);
    out += "0\r\n\r\n";
    return out;
}
