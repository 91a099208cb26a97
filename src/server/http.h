// One HTTP/1.1 GET exchange with the update server over a new TCP connection.
#pragma once

#include <cstddef>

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
// attempt, and the silence between two pieces of the reply. A silent server
// ends the receiving like a failed receive. Tests may shorten them.
extern unsigned long httpConnectTimeoutMs;
extern unsigned long httpReceiveTimeoutMs;

// Sends GET /<query> and stores the whole reply from store[0] on, at most
// capacity - 1 bytes, followed by a zero byte. The store holds an empty text
// whenever no reply arrived; a reply that does not fit is dropped whole.
int http(unsigned char* store, char* query, unsigned long capacity);

// The request text that `http` sends for path ("/" and the query) to
// host:port, with its zero byte, into out. Its length; size or more when it
// does not fit, negative for a host that does not fit the Host field.
int httpRequestText(char* out, std::size_t size, const char* path, const char* host,
                    unsigned short port);
