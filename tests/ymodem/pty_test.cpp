// The facility through the real port: one receive and one send end to end
// against a peer on a pty, and the byte input's waits on a real clock. The
// protocol itself is pinned down on the scripted link (receive_test,
// send_test, packet_test).
#include <gtest/gtest.h>

#include <string>

#include "pty_peer.h"
#include "recording_view.h"
#include "serial/comport.h"
#include "status/progress.h"
#include "ymodem/ymodem.h"

using namespace ymodem;
using Lines = std::vector<std::string>;

namespace {
constexpr uint8_t C = CRC16;

Bytes block(int n, const Bytes& file) {
    size_t from = static_cast<size_t>(n - 1) * 1024;
    Bytes d(file.begin() + std::min(from, file.size()),
            file.begin() + std::min(from + 1024, file.size()));
    return packet(n, pad(d, 1024, 0x1A));
}
}  // namespace

TEST(PtyReceive, OneFileBatch) {
    RecordingView rec;
    ScopedView scoped(&rec);
    PtyPeer peer;
    Bytes file = dataOf(1234, 1);
    Bytes buffer(4096, 0xEE);
    bool complete = false;
    auto result =
        onThread([&] { return ymodem_receive(*comPort, buffer.data(), buffer.size(), &complete); });
    auto exchange = [&](const Bytes& out, const Bytes& answer) {
        peer.send(out);
        EXPECT_EQ(peer.read(answer.size()), answer);
    };
    exchange(header("fw.bin", "1234"), {ACK, C});
    exchange(block(1, file), {ACK});
    exchange(block(2, file), {ACK});
    exchange({EOT}, {ACK, C});
    exchange(emptyHeader(), {ACK});
    if (result.wait_for(std::chrono::seconds(12)) != std::future_status::ready)
        peer.send({CAN, CAN});  // a receiver left waiting: end it
    EXPECT_EQ(result.get(), 1234u);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(peer.readQuiet(100).empty());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1234), file);
    EXPECT_EQ(rec.lines(), (Lines{"Ymodem rcv:\n", "\n", "read:fw.bin\n", "len:0x000004d2\n"}));
}

TEST(PtySend, OneFileBatch) {
    RecordingView rec;
    ScopedView scoped(&rec);
    PtyPeer peer;
    Bytes file = dataOf(1234, 11);
    char name[] = "fw.bin";
    progress = -7;
    auto result = onThread([&] { return ymodem_send(*comPort, file.data(), file.size(), name); });
    auto expect = [&](const Bytes& want) { EXPECT_EQ(peer.read(want.size()), want); };
    expect({C});
    peer.send({C});
    Bytes h = header("fw.bin", "1234");
    EXPECT_EQ(h[131], 0x8A);
    EXPECT_EQ(h[132], 0x4E);
    expect(h);
    peer.send({ACK, C});
    expect(block(1, file));
    peer.send({ACK});
    expect(block(2, file));  // the last 210 bytes and 0x1A filler
    peer.send({ACK});
    expect({EOT});
    peer.send({ACK, C});
    expect(cat({Bytes{SOH, 0x00, 0xFF}, Bytes(130, 0)}));
    peer.send({ACK});
    if (result.wait_for(std::chrono::seconds(12)) != std::future_status::ready)
        peer.send({NAK, NAK});  // a sender left waiting: end it
    EXPECT_EQ(result.get(), kSendOk);
    EXPECT_TRUE(peer.readQuiet(100).empty());
    auto pct = [](int p) { return "replace:Aktualizuj\xEA... " + std::to_string(p) + "%"; };
    EXPECT_EQ(rec.actions(), (Lines{"add:START", pct(0), pct(82), pct(100)}));
}

// The waits of the byte input on a real port, with generous bounds.
TEST(PtyGetChar, WaitsOnTheRealClock) {
    PtyPeer peer;
    peer.send({0xFF});
    EXPECT_EQ(onThread([] { return _getchar(*comPort, 1); }).get(), 255);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(onThread([] { return _getchar(*comPort, 0); }).get(), -1);
    EXPECT_LT(msSince(t0), 1000);  // 1 ms time-out: 2 ms at most, nowhere near a second
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(onThread([] { return _getchar(*comPort, 1); }).get(), -1);
    EXPECT_GE(msSince(t0), 1000);  // a wait of 1 s a byte: between 1 and 2 s
    EXPECT_LT(msSince(t0), 8000);
}
