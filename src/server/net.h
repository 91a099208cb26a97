// The little of the socket library that `http` uses, one file per platform
// (net_posix.cpp: BSD sockets, net_win32.cpp: Winsock). Above these wrappers
// the transport has no platform branches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/wake.h"

// A socket handle wide enough for both an fd and a SOCKET.
using netSocket = std::uintptr_t;
constexpr netSocket kNoSocket = ~static_cast<netSocket>(0);

// Starts the socket library (WSAStartup 2.2; nothing on POSIX). 0 on success,
// otherwise the library's error code. Every success is matched by netCleanup().
int netStartup();
void netCleanup();

// How a name resolution ended.
enum class NetResolve {
    ok,            // *address holds the first IPv4 address, network byte order
    hostNotFound,  // WSAHOST_NOT_FOUND / EAI_NONAME
    noData,        // WSANO_DATA / EAI_NODATA: the name exists but has no address
    noEntry,       // no address came back, and no error code either
    failed,        // any other error; *error holds it
};
// Resolves host to its first IPv4 address. *error receives the library's code
// for the failure (0 for ok and noEntry).
NetResolve netResolve(const char* host, std::uint32_t* address, long* error);

// The error of the last failed socket call (WSAGetLastError / errno).
long netLastError();

// An IPv4 TCP stream socket, or kNoSocket.
netSocket netOpenTcp();

// Connects to address:port (address in network byte order, port in host byte
// order) and gives up after timeoutMs, or at once when stop (may be null) is
// raised. 0 on success, -1 on failure with netLastError() telling why (a
// time-out reads as the platform's "timed out"; see netFailureOf).
int netConnect(netSocket s, std::uint32_t address, unsigned short port, unsigned long timeoutMs,
               const WakeEvent* stop = nullptr);

// One receive of at most length bytes that waits up to timeoutMs for the
// first of them, or less when stop (may be null) is raised: the count, 0 when
// the peer closed the connection, a negative value on failure (a time-out
// reads as "timed out", a stop as kNetStopped).
long netReceiveWithin(netSocket s, char* data, std::size_t length, unsigned long timeoutMs,
                      const WakeEvent* stop);
// The error that netLastError() gives after a receive or connection that a stop ended.
constexpr long kNetStopped = -2;

// What a failed connection or receive came to, as its error tells.
enum class NetFailure {
    refused,   // nothing listens at the port (the peer answered with a reset)
    timedOut,  // no answer within the bound
    stopped,   // a stop ended the wait
    other,     // anything else: unreachable network, reset connection, ...
};
NetFailure netFailureOf(long error);

// Makes a receive that waits longer than timeoutMs for a byte fail.
void netSetReceiveTimeout(netSocket s, unsigned long timeoutMs);

// One send: the count sent (may be short), or -1. Never raises SIGPIPE.
long netSend(netSocket s, const char* data, std::size_t length);

// One receive of at most length bytes: the count, 0 when the peer closed the
// connection, a negative value on failure.
long netReceive(netSocket s, char* data, std::size_t length);

void netClose(netSocket s);

// The listening side, for the stand-in servers that tests and benchmarks run
// on this machine: a TCP socket listening on 127.0.0.1 at a port the system
// picks (*port receives it), or kNoSocket.
netSocket netListenLoopback(unsigned short* port);

// Waits up to timeoutMs for a connection on listener: the connected socket,
// or kNoSocket when none came.
netSocket netAccept(netSocket listener, unsigned long timeoutMs);
