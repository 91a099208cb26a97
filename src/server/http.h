// One HTTP/1.1 GET exchange with the update server over a new TCP connection.
#pragma once

// Result codes.
enum : int {
    kHttpOk = 0,           // request sent, receiving ended (server closed, or a receive failed)
    kHttpStartupFailed = 1,  // the socket library did not start
    kHttpFailed = 2,       // resolution, socket, connection or sending failed
};

// The update server; built in (VMC_UPDATE_HOST, VMC_UPDATE_PORT). Tests may
// point them elsewhere before a call.
extern const char* updateServerHost;
extern unsigned short updateServerPort;

// Sends GET /<query> and stores the whole reply from store[0] on, at most
// capacity - 1 bytes, followed by a zero byte.
int http(unsigned char* store, char* query, unsigned long capacity);
