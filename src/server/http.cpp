// The HTTP transport: one GET exchange, the reply stored as received.
#include "server/http.h"

#include <cstdio>
#include <cstring>

#include "server/address.h"
#include "server/net.h"
#include "sys/sys.h"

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
}  // namespace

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

int http(unsigned char* store, char* query, unsigned long capacity) {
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
    switch (netResolve(updateServerHost, &address, &error)) {
        case NetResolve::ok:
            break;
        case NetResolve::noData:
            puts(kMsgNoData);
            netCleanup();
            return kHttpFailed;
        case NetResolve::hostNotFound:
        case NetResolve::noEntry:  // nothing to connect to: the same as an unknown name
            printf(kMsgHostNotFound);
            netCleanup();
            sleepMs(kResolvePauseMs);
            return kHttpFailed;
        case NetResolve::failed:
            printf(kMsgResolveFailed, error);
            netCleanup();
            sleepMs(kResolvePauseMs);
            return kHttpFailed;
    }

    netSocket s = netOpenTcp();
    if (s == kNoSocket) {
        printf(kMsgSocketFailed, netLastError());
        netCleanup();
        return kHttpFailed;
    }

    if (netConnect(s, address, updateServerPort, httpConnectTimeoutMs) != 0) {
        printf(kMsgConnectFailed, static_cast<int>(netLastError()));
        netClose(s);
        netCleanup();
        return kHttpFailed;
    }

    if (!sendAll(s, request, static_cast<std::size_t>(requestLength))) {
        printf(kMsgSendFailed, static_cast<int>(netLastError()));
        netClose(s);
        netCleanup();
        return kHttpFailed;
    }

    // Every piece goes right behind the previous one; a zero byte always ends
    // what is stored. One byte of the store is kept for that zero.
    netSetReceiveTimeout(s, httpReceiveTimeoutMs);
    char piece[kReceiveBytes] = {};
    unsigned long stored = 0;
    const unsigned long room = capacity - 1;
    for (;;) {
        long n = netReceive(s, piece, kReceiveAsk);
        if (n == 0) break;  // the server closed the connection: the reply is whole
        if (n < 0) {
            // Failed or silent for too long: what arrived stays in the store.
            printf(kMsgRecvFailed, static_cast<int>(netLastError()));
            break;
        }
        if (static_cast<unsigned long>(n) > room - stored) {
            // The front of a reply would look like a whole one to the decoder:
            // drop it all, and stop listening to a server that sends too much.
            printf(kMsgReplyTooLarge, capacity);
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
