// The other end of the line for the YMODEM tests: a pty whose slave comPort
// opens as the updater would, and whose master the test drives byte by byte.
// The facility runs on a thread of its own (onThread); the test body is the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "wire.h"

class PtyPeer {
public:
    // Opens the pty, and comPort on its slave unless a program of its own
    // is to open the slave (slavePath()).
    explicit PtyPeer(bool openComPort = true);
    ~PtyPeer();  // closes comPort (when it opened it) and the pty

    const std::string& slavePath() const { return slaveName; }

    void send(const Bytes& bytes);
    // Reads until n bytes came or timeoutMs passed; gives what came.
    Bytes read(size_t n, int timeoutMs = 6000);
    // Reads whatever comes until nothing more has come for quietMs.
    Bytes readQuiet(int quietMs);

private:
    int master = -1;
    int slave = -1;  // held open so that the master never sees a hang-up
    bool ownsComPort;
    std::string slaveName;
};

// Runs fn on its own thread; the test joins through the future's get().
template <typename F>
auto onThread(F fn) {
    return std::async(std::launch::async, fn);
}

// Milliseconds since t0.
inline long msSince(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}
