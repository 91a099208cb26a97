// A stand-in update server for tests: a loopback TCP listener that answers
// each connection with the next canned reply (the last one again once they
// run out), records each request's bytes, and closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ReplyServer {
public:
    explicit ReplyServer(std::vector<std::string> replies);
    ~ReplyServer();
    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    unsigned short port() const { return listenPort; }
    std::vector<std::string> requests() const;

private:
    void serve();

    std::vector<std::string> replies;
    std::vector<std::string> received;
    mutable std::mutex m;
    std::atomic<bool> stopping{false};
    std::uintptr_t listener;  // a netSocket
    bool started = false;     // the socket library is started
    unsigned short listenPort = 0;
    std::thread thread;
};

// An update server reply as nginx sends it for the update script: the keys in
// a chunked body, cut into chunks of the given sizes (the rest in one chunk).
struct FirmwareReply {
    std::string type = "FW";
    std::string desc = "Test firmware";
    std::string version = "1.02";
    std::string file;  // image text
    std::string sum;   // empty: the right MD5 of file
    long size = -1;    // -1: the length of file
    std::vector<size_t> chunks;
};
std::string makeReply(const FirmwareReply& r);

// Image text of the given bytes as hexadecimal pairs.
std::string hexText(const std::vector<unsigned char>& bytes, bool upper = true);
