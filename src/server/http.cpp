// The HTTP transport: one GET exchange, the reply stored as received.
#include "server/http.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/address.h"
#include "server/net.h"
#include "sys/sys.h"
#include "sys/wake.h"

const char* updateServerHost = VMC_UPDATE_HOST;
unsigned short updateServerPort = VMC_UPDATE_PORT;

namespace {
// Pause after a failed resolution (other than "no data"): it sets the pace of
// the worker's attempts while the server's name cannot be resolved.
constexpr unsigned long kResolvePauseMs = 10000;
// A server that takes longer than this to accept, or to send the next piece
// of its reply, is taken as gone; the worker then simply tries again.
constexpr unsigned long kConnectTimeoutMs = 30000;
constexpr unsigned long kReceiveTimeoutMs = 30000;
// The whole reply: the largest one (the 512000-byte store) comes within it at
// 70 kbit/s, slower than any link that can carry an update in reasonable
// time; a server that trickles slower is a failed attempt, not a run that
// waits for hours.
constexpr unsigned long kReplyTimeoutMs = 60000;
// The request target: a slash, the query, a zero byte.
constexpr std::size_t kPathBytes = 1000;
// The Host field's value: a host name, a colon, five digits, a zero byte.
constexpr std::size_t kHostFieldBytes = kHostBytes + 6;
// The whole request text with its zero byte.
constexpr std::size_t kRequestBytes = 10000;
// The receive area; each receive asks for one byte less than it holds.
constexpr std::size_t kReceiveBytes = 10000;
constexpr std::size_t kReceiveAsk = kReceiveBytes - 1;

// Diagnostics on standard output.
constexpr const char* kMsgStartupFailed = "WSAStartup failed with error: %d\n";
constexpr const char* kMsgHostNotFound = "Host not found.\n";
constexpr const char* kMsgNoData = "No data record found.";  // puts adds the line break
constexpr const char* kMsgResolveFailed = "Function failed with error: %ld\n";
constexpr const char* kMsgSocketFailed = "Server: Error at socket(), error code: %ld\n";
constexpr const char* kMsgConnectFailed = "connect failed with error: %d\n";
constexpr const char* kMsgSendFailed = "send() failed with error: %d\n";
constexpr const char* kMsgRecvFailed = "recv failed with error: %d\n";
constexpr const char* kMsgRequestTooLong = "Request too long: %lu characters.\n";
constexpr const char* kMsgHostTooLong = "Host name too long: %lu characters.\n";
constexpr const char* kMsgReplyTooSlow = "Reply not whole within %lu s: dropped.\n";
constexpr const char* kMsgReplyTooLarge = "Reply larger than the %lu-byte store: dropped.\n";

/* The request, byte for byte:
 *   GET /<query> HTTP/1.1 CR LF
 *   Host: <updateServerHost>[:<updateServerPort> unless 80] CR LF
 *   User-Agent: Tarnwick firmware updater CR LF
 *   Accept-Encoding: none CR LF
 *   Connection: close CR LF
 *   CR LF
 * No body, no other field. */
constexpr const char* kPathFormat = "/%s";
// The Host field names the port only when it is not HTTP's own (RFC 7230 5.4).
constexpr const char* kHostWithPortFormat = "%s:%u";
constexpr const char* kRequestFormat =
    "GET %s HTTP/1.1\r\n"
    "Host: %s\r\n"
    "User-Agent: Tarnwick firmware updater\r\n"
    "Accept-Encoding: none\r\n"
    "Connection: close\r\n"
    "\r\n";

using Clock = std::chrono::steady_clock;

HttpFailure failedWith(HttpExchange& exchange, HttpFailure failure, unsigned long boundMs = 0) {
    exchange.failure = failure;
    exchange.boundMs = boundMs;
    return failure;
}

// What a failed connection or receive comes to; boundMs is the bound that a
// time-out ran out.
HttpFailure failureOf(HttpExchange& exchange, long error, unsigned long boundMs) {
    switch (netFailureOf(error)) {
        case NetFailure::refused:
            return failedWith(exchange, HttpFailure::refused);
        case NetFailure::timedOut:
            return failedWith(exchange, HttpFailure::noAnswer, boundMs);
        case NetFailure::stopped:
            return failedWith(exchange, HttpFailure::stopped);
        case NetFailure::other:
            break;
    }
    return failedWith(exchange, HttpFailure::other);
}

// One look-up, shared by the caller and the helper thread that runs it; the
// last of the two to let go frees it, so a caller that a stop takes away
// leaves the helper nothing of its own to touch.
struct LookUp {
    std::string host;
    std::uint32_t address = 0;
    long error = 0;
    NetResolve result = NetResolve::failed;
    WakeEvent done;
    std::atomic<int> holders{2};
};

void letGo(LookUp* l) {
    if (l->holders.fetch_sub(1) == 1) delete l;
}

void lookUpThread(void* p) {
    LookUp* l = static_cast<LookUp*>(p);
    // The helper's own start of the socket library: it may outlive the caller's.
    const bool started = netStartup() == 0;
    l->result = httpLookUp(l->host.c_str(), &l->address, &l->error);
    if (started) netCleanup();
    l->done.raise();
    letGo(l);
    endThread();
}

// Looks host up on a helper thread, waiting until it ends, the stop comes or
// waitMs passes. false when the stop or the time came first (the helper is
// left to end on its own).
bool lookUpWithin(const char* host, std::uint32_t* address, long* error, NetResolve* result,
                  const WakeEvent* stop, unsigned long waitMs) {
    LookUp* l = new LookUp;
    l->host = host;
    if (!startThread(lookUpThread, l)) {
        delete l;
        *result = httpLookUp(host, address, error);
        return stop == nullptr || !stop->raised();
    }
    const WaitResult waited = waitFor(l->done.waitable(), false, waitMs, stop);
    const bool ended = waited != WaitResult::stopped && waited != WaitResult::timedOut;
    const bool taken = ended || l->done.raised();
    if (taken) {
        *address = l->address;
        *error = l->error;
        *result = l->result;
    }
    letGo(l);
    return taken;
}

// Looks host up, waiting until it ends or the stop comes. false when the stop
// came first.
bool lookUpUnlessStopped(const char* host, std::uint32_t* address, long* error, NetResolve* result,
                         const WakeEvent* stop) {
    if (stop == nullptr) {
        *result = httpLookUp(host, address, error);
        return true;
    }
    return lookUpWithin(host, address, error, result, stop, kWaitForever);
}

// Sends all of data, piece by piece if the platform takes it in parts.
// false on failure, with netLastError() telling why.
bool sendAll(netSocket s, const char* data, std::size_t length) {
    while (length > 0) {
        long n = netSend(s, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}
/* A record sent to the server, byte for byte:
 *   POST <path> HTTP/1.1 CR LF
 *   Host: <updateServerHost>[:<updateServerPort> unless 80] CR LF
 *   User-Agent: Tarnwick firmware updater CR LF
 *   Content-Type: application/json CR LF
 *   Content-Length: <bytes of the body> CR LF
 *   Connection: close CR LF
 *   CR LF
 *   <body> */
constexpr const char* kPostFormat =
    "POST %s HTTP/1.1\r\n"
    "Host: %s\r\n"
    "User-Agent: Tarnwick firmware updater\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: %lu\r\n"
    "Connection: close\r\n"
    "\r\n";
// The part of a reply to a POST that is read: its status line and fields;
// the one-line body after them is not needed.
constexpr std::size_t kPostReplyBytes = 4096;

// The milliseconds left until deadline, 0 when it has passed.
unsigned long msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<unsigned long>(left);
}

// The status of a reply that begins "HTTP/1.x NNN ", or 0.
int replyStatus(const std::string& reply) {
    if (reply.size() < 13 || reply.compare(0, 7, "HTTP/1.") != 0 || reply[8] != ' ' ||
        reply[12] != ' ')
        return 0;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return 0;
        status = status * 10 + (reply[i] - '0');
    }
    return status >= 100 && status <= 599 ? status : 0;
}

// The status line and fields of a reply, or what came of them before the
// peer closed, the deadline passed or the stop came.
std::string receiveHead(netSocket s, Clock::time_point deadline, const WakeEvent* stop) {
    std::string reply;
    char piece[kPostReplyBytes];
    while (reply.size() < kPostReplyBytes && reply.find("\r\n\r\n") == std::string::npos) {
        const unsigned long waitMs = msLeft(deadline);
        if (waitMs == 0) break;
        const long n = netReceiveWithin(s, piece, kPostReplyBytes - reply.size(), waitMs, stop);
        if (n <= 0) break;
        reply.append(piece, static_cast<std::size_t>(n));
    }
    return reply;
}
}  // namespace

int httpPost(const char* path, const std::string& body, unsigned long boundMs,
             const WakeEvent* stop) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    char host[kHostFieldBytes] = {};
    const int hostLength = updateServerPort == kHttpPort
                               ? snprintf(host, sizeof host, "%s", updateServerHost)
                               : snprintf(host, sizeof host, kHostWithPortFormat, updateServerHost,
                                          static_cast<unsigned>(updateServerPort));
    if (hostLength < 0 || static_cast<std::size_t>(hostLength) >= sizeof host) return 0;
    char head[kRequestBytes] = {};
    const int headLength = snprintf(head, sizeof head, kPostFormat, path, host,
                                    static_cast<unsigned long>(body.size()));
    if (headLength < 0 || static_cast<std::size_t>(headLength) >= sizeof head) return 0;
    const std::string request = std::string(head, static_cast<std::size_t>(headLength)) + body;

    if (netStartup() != 0) return 0;
    std::uint32_t address = 0;
    long error = 0;
    NetResolve resolved = NetResolve::failed;
    int status = 0;
    if (lookUpWithin(updateServerHost, &address, &error, &resolved, stop, msLeft(deadline)) &&
        resolved == NetResolve::ok) {
        netSocket s = netOpenTcp();
        const unsigned long connectMs = msLeft(deadline);
        if (s != kNoSocket) {
            if (connectMs > 0 && netConnect(s, address, updateServerPort, connectMs, stop) == 0 &&
                sendAll(s, request.data(), request.size()))
                status = replyStatus(receiveHead(s, deadline, stop));
            netClose(s);
        }
    }
    netCleanup();
    return status;
}

int httpRequestText(char* out, std::size_t size, const char* path, const char* host,
                    unsigned short port) {
    char field[kHostFieldBytes] = {};
    int n = port == kHttpPort ? snprintf(field, sizeof field, "%s", host)
                              : snprintf(field, sizeof field, kHostWithPortFormat, host,
                                         static_cast<unsigned>(port));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof field) return -1;
    return snprintf(out, size, kRequestFormat, path, field);
}

unsigned long httpConnectTimeoutMs = kConnectTimeoutMs;
unsigned long httpReceiveTimeoutMs = kReceiveTimeoutMs;
unsigned long httpReplyTimeoutMs = kReplyTimeoutMs;
unsigned long httpResolvePauseMs = kResolvePauseMs;
NetResolve (*httpLookUp)(const char* host, std::uint32_t* address, long* error) = netResolve;

int http(unsigned char* store, char* query, unsigned long capacity, HttpExchange& exchange) {
    failedWith(exchange, HttpFailure::other);
    if (store == nullptr || capacity == 0 || query == nullptr) return kHttpFailed;
    // No reply until one arrives: an earlier attempt's reply is never read again.
    store[0] = 0;

    // The query goes behind a slash into the path area; one that does not fit
    // is refused rather than cut.
    char path[kPathBytes] = {};
    char request[kRequestBytes] = {};
    int pathLength = snprintf(path, sizeof path, kPathFormat, query);
    if (pathLength < 0 || static_cast<std::size_t>(pathLength) >= sizeof path) {
        printf(kMsgRequestTooLong, static_cast<unsigned long>(strlen(query)));
        return kHttpFailed;
    }
    int requestLength =
        httpRequestText(request, sizeof request, path, updateServerHost, updateServerPort);
    if (requestLength < 0) {
        // A host name longer than any DNS name: refused, not cut.
        printf(kMsgHostTooLong, static_cast<unsigned long>(strlen(updateServerHost)));
        return kHttpFailed;
    }
    if (static_cast<std::size_t>(requestLength) >= sizeof request) {
        printf(kMsgRequestTooLong, static_cast<unsigned long>(requestLength));
        return kHttpFailed;
    }

    int startup = netStartup();
    if (startup != 0) {
        printf(kMsgStartupFailed, startup);
        return kHttpStartupFailed;
    }

    std::uint32_t address = 0;
    long error = 0;
    NetResolve resolved = NetResolve::failed;
    if (!lookUpUnlessStopped(updateServerHost, &address, &error, &resolved, exchange.stop)) {
        failedWith(exchange, HttpFailure::stopped);
        netCleanup();
        return kHttpFailed;
    }
    switch (resolved) {
        case NetResolve::ok:
            break;
        case NetResolve::noData:
            puts(kMsgNoData);
            failedWith(exchange, HttpFailure::nameNotFound);
            netCleanup();
            return kHttpFailed;
        case NetResolve::hostNotFound:
        case NetResolve::noEntry:  // nothing to connect to: the same as an unknown name
            printf(kMsgHostNotFound);
            failedWith(exchange, HttpFailure::nameNotFound);
            netCleanup();
            if (!pauseUnlessStopped(httpResolvePauseMs, exchange.stop))
                failedWith(exchange, HttpFailure::stopped);
            return kHttpFailed;
        case NetResolve::failed:
            printf(kMsgResolveFailed, error);
            failedWith(exchange, HttpFailure::lookUpFailed);
            netCleanup();
            if (!pauseUnlessStopped(httpResolvePauseMs, exchange.stop))
                failedWith(exchange, HttpFailure::stopped);
            return kHttpFailed;
    }

    netSocket s = netOpenTcp();
    if (s == kNoSocket) {
        printf(kMsgSocketFailed, netLastError());
        netCleanup();
        return kHttpFailed;
    }

    if (netConnect(s, address, updateServerPort, httpConnectTimeoutMs, exchange.stop) != 0) {
        const long why = netLastError();
        if (failureOf(exchange, why, httpConnectTimeoutMs) != HttpFailure::stopped)
            printf(kMsgConnectFailed, static_cast<int>(why));
        netClose(s);
        netCleanup();
        return kHttpFailed;
    }

    if (!sendAll(s, request, static_cast<std::size_t>(requestLength))) {
        printf(kMsgSendFailed, static_cast<int>(netLastError()));
        failedWith(exchange, HttpFailure::broken);
        netClose(s);
        netCleanup();
        return kHttpFailed;
    }

    // Every piece goes right behind the previous one; a zero byte always ends
    // what is stored. One byte of the store is kept for that zero. Each piece
    // is awaited up to the receive bound, the whole reply up to its own.
    failedWith(exchange, HttpFailure::none);
    const Clock::time_point replyDeadline =
        Clock::now() + std::chrono::milliseconds(httpReplyTimeoutMs);
    char piece[kReceiveBytes] = {};
    unsigned long stored = 0;
    const unsigned long room = capacity - 1;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(replyDeadline - Clock::now()).count();
        const bool wholeReplyBound = left <= static_cast<long long>(httpReceiveTimeoutMs);
        const unsigned long waitMs = left <= 0         ? 0
                                     : wholeReplyBound ? static_cast<unsigned long>(left)
                                                       : httpReceiveTimeoutMs;
        long n = waitMs == 0 ? -1 : netReceiveWithin(s, piece, kReceiveAsk, waitMs, exchange.stop);
        if (n == 0) break;  // the server closed the connection: the reply is whole
        if (n < 0) {
            const long why = waitMs == 0 ? 0 : netLastError();
            const NetFailure failure = waitMs == 0 ? NetFailure::timedOut : netFailureOf(why);
            if (failure == NetFailure::stopped) {
                // A stopped exchange brings no reply, whole or not.
                failedWith(exchange, HttpFailure::stopped);
                store[0] = 0;
            } else if (failure == NetFailure::timedOut && wholeReplyBound) {
                // A server that trickles: what came is no reply.
                printf(kMsgReplyTooSlow, httpReplyTimeoutMs / 1000);
                failedWith(exchange, HttpFailure::noAnswer, httpReplyTimeoutMs);
                store[0] = 0;
            } else {
                // Failed, or silent for too long: what arrived stays in the store.
                printf(kMsgRecvFailed, static_cast<int>(why));
                failedWith(
                    exchange,
                    failure == NetFailure::timedOut ? HttpFailure::noAnswer : HttpFailure::broken,
                    httpReceiveTimeoutMs);
            }
            break;
        }
        if (static_cast<unsigned long>(n) > room - stored) {
            // The front of a reply would look like a whole one to the decoder:
            // drop it all, and stop listening to a server that sends too much.
            printf(kMsgReplyTooLarge, capacity);
            failedWith(exchange, HttpFailure::other);
            store[0] = 0;
            break;
        }
        memcpy(store + stored, piece, static_cast<std::size_t>(n));
        stored += static_cast<unsigned long>(n);
        store[stored] = 0;
    }

    netClose(s);
    netCleanup();
    return kHttpOk;
}
