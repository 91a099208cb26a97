// httpPost against a stand-in server on this machine: the status it reads,
// the bytes it sends, and its bound and stop against a server that takes the
// connection and never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/http.h"
#include "server/net.h"
#include "sys/wake.h"

namespace {
// Long enough for a loaded machine to accept and answer on loopback.
constexpr unsigned long kBoundMs = 10000;
// The bound that the silent server runs out, and the slack a busy machine
// may add to it; far below the 10 s the stopped case would otherwise wait.
constexpr unsigned long kShortBoundMs = 300;
constexpr auto kSlack = std::chrono::seconds(3);
// How long the stand-in waits for the client.
constexpr unsigned long kAcceptMs = 10000;

using Clock = std::chrono::steady_clock;

// Accepts one connection, reads the request (head and body of
// Content-Length bytes), answers with reply (none: holds until the client
// closes) and keeps what it read.
class StandIn {
public:
    explicit StandIn(std::string reply, bool answer = true) {
        netStartup();
        listener = netListenLoopback(&port);
        worker = std::thread([this, reply, answer] {
            netSocket s = netAccept(listener, kAcceptMs);
            if (s == kNoSocket) return;
            char piece[4096];
            for (;;) {
                const std::size_t head = request.find("\r\n\r\n");
                if (head != std::string::npos) {
                    const std::size_t at = request.find("Content-Length: ");
                    const std::size_t length =
                        at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                    if (request.size() >= head + 4 + length) break;
                }
                const long n = netReceiveWithin(s, piece, sizeof piece, kAcceptMs, nullptr);
                if (n <= 0) break;
                request.append(piece, static_cast<std::size_t>(n));
            }
            if (answer) {
                netSend(s, reply.data(), reply.size());
            } else {
                while (netReceiveWithin(s, piece, sizeof piece, kAcceptMs, nullptr) > 0) {
                }
            }
            netClose(s);
        });
        updateServerHost = "127.0.0.1";
        updateServerPort = port;
    }
    ~StandIn() {
        if (worker.joinable()) worker.join();
        netClose(listener);
        netCleanup();
    }
    // What the client sent, once the stand-in has answered.
    std::string taken() {
        if (worker.joinable()) worker.join();
        return request;
    }
    std::string request;
    unsigned short port = 0;

private:
    netSocket listener;
    std::thread worker;
};

const std::string kLine = "{\"start\":\"2026-12-15T10:49:50.363Z\"}\n";

TEST(HttpPost, ReadsTheStatusOfEveryAnswer) {
    const struct {
        const char* reply;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nstored\n", 200},
        {"HTTP/1.1 400 Bad Request\r\n\r\nbad record: outcome\n", 400},
        {"HTTP/1.1 413 Request Entity Too Large\r\n\r\n", 413},
        {"HTTP/1.1 429 Too Many Requests\r\n\r\n", 429},
        {"HTTP/1.0 500 Internal Server Error\r\n\r\n", 500},
        {"HTTP/1.1 200", 0},              // cut before the reason
        {"HTTP/1.1 2x0 OK\r\n\r\n", 0},   // not a number
        {"HTTP/1.1 999 Odd\r\n\r\n", 0},  // no such status
        {"SSH-2.0-OpenSSH\r\n", 0},
        {"", 0},  // closed without a byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        StandIn server(c.reply);
        EXPECT_EQ(httpPost("/report.php", kLine, kBoundMs, nullptr), c.status);
    }
}

TEST(HttpPost, SendsTheLineAsItsBodyByteForByte) {
    StandIn server("HTTP/1.1 200 OK\r\n\r\nstored\n");
    ASSERT_EQ(httpPost("/report.php", kLine, kBoundMs, nullptr), 200);
    EXPECT_EQ(server.taken(),
              "POST /report.php HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port) +
                  "\r\n"
                  "User-Agent: Tarnwick firmware updater\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(kLine.size()) +
                  "\r\n"
                  "Connection: close\r\n"
                  "\r\n" +
                  kLine);
}

TEST(HttpPost, ASilentServerEndsAtTheBound) {
    StandIn server("", false);
    const Clock::time_point began = Clock::now();
    EXPECT_EQ(httpPost("/report.php", kLine, kShortBoundMs, nullptr), 0);
    const auto took = Clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(kShortBoundMs));
    EXPECT_LT(took, std::chrono::milliseconds(kShortBoundMs) + kSlack);
}

TEST(HttpPost, AStopEndsTheWaitAtOnce) {
    StandIn server("", false);
    WakeEvent stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kShortBoundMs));
        stop.raise();
    });
    const Clock::time_point began = Clock::now();
    EXPECT_EQ(httpPost("/report.php", kLine, kBoundMs, &stop), 0);
    const auto took = Clock::now() - began;
    stopper.join();
    EXPECT_LT(took, std::chrono::milliseconds(kShortBoundMs) + kSlack) << "not ended by the stop";
}

TEST(HttpPost, NothingListeningIsNoStatus) {
    unsigned short port = 0;
    netStartup();
    netSocket closed = netListenLoopback(&port);
    netClose(closed);  // the port is free again: refused
    updateServerHost = "127.0.0.1";
    updateServerPort = port;
    EXPECT_EQ(httpPost("/report.php", kLine, kBoundMs, nullptr), 0);
    netCleanup();
}

}  // namespace
