// One HTTP/1.1 GET exchange with the update server over a new TCP connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/net.h"

// Result codes.
enum : int {
    kHttpOk = 0,             // request sent, receiving ended (server closed, or a receive failed)
    kHttpStartupFailed = 1,  // the socket library did not start
    kHttpFailed = 2,         // resolution, socket, connection or sending failed
};

// The update server: the built-in one (VMC_UPDATE_HOST, VMC_UPDATE_PORT)
// until the program's start sets another (useServer in address.h). Tests may
// point them elsewhere before a call.
extern const char* updateServerHost;
extern unsigned short updateServerPort;

// Bounds on the waits for a server that does not answer: the connection
// attempt, the silence between two pieces of the reply, and the whole reply
// (a server that trickles). A server past a bound ends the receiving like a
// failed receive. Tests may shorten them.
extern unsigned long httpConnectTimeoutMs;
extern unsigned long httpReceiveTimeoutMs;
extern unsigned long httpReplyTimeoutMs;
// The pause after a failed look-up; tests may shorten it.
extern unsigned long httpResolvePauseMs;

// How the name is looked up; netResolve unless a test puts its own here. It
// runs on a helper thread that a stop leaves behind (a look-up cannot be
// interrupted), so it must not touch what the caller owns.
extern NetResolve (*httpLookUp)(const char* host, std::uint32_t* address, long* error);

// Why the last exchange brought no whole reply, as far as the transport can tell.
enum class HttpFailure {
    none,          // the server closed the connection after its reply
    nameNotFound,  // the name has no address
    lookUpFailed,  // the look-up itself failed (no name server, ...)
    refused,       // nothing listens at the server's port
    noAnswer,      // no connection, no next piece, or no whole reply within its bound
    broken,        // the connection broke: a receive failed
    stopped,       // the stop ended it
    other,         // anything else (no socket, a request or reply that does not fit, ...)
};

// One caller's side of its exchanges: the stop that ends them and what the
// last one came to. Each run has its own, so runs side by side never see
// each other's failures.
struct HttpExchange {
    // Raised, it ends the exchange at once wherever it waits: the name
    // look-up, its pause after a failure, the connection, the receiving.
    // Null: no stop.
    const WakeEvent* stop = nullptr;
    // Why the last exchange brought no whole reply, and for noAnswer the
    // bound that ran out.
    HttpFailure failure = HttpFailure::none;
    unsigned long boundMs = 0;
};

// Sends GET /<query> and stores the whole reply from store[0] on, at most
// capacity - 1 bytes, followed by a zero byte. The store holds an empty text
// whenever no reply arrived; a reply that does not fit is dropped whole.
// exchange gives the stop and gets the failure.
int http(unsigned char* store, char* query, unsigned long capacity, HttpExchange& exchange);

// Sends POST path with body to the update server (updateServerHost and
// updateServerPort) on a new connection: the look-up, the connection, the
// sending and the reply's status line all within boundMs, or less when stop
// (may be null) is raised. Quiet: the caller tells what came of it. The
// reply's status (100 to 599), or 0 when no status line came.
int httpPost(const char* path, const std::string& body, unsigned long boundMs,
             const WakeEvent* stop);

// The request text that `http` sends for path ("/" and the query) to
// host:port, with its zero byte, into out. Its length; size or more when it
// does not fit, negative for a host that does not fit the Host field.
int httpRequestText(char* out, std::size_t size, const char* path, const char* host,
                    unsigned short port);
