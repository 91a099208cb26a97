// ymodem_send against a scripted receiver: every byte the sender puts on the
// wire, its results, its progress lines and values.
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

std::string pct(int p) { return "replace:Aktualizuj\xEA... " + std::to_string(p) + "%"; }

struct Sender {
    RecordingView rec;
    ScopedView scoped{&rec};
    PtyPeer peer;
    Bytes data;
    std::string name;
    std::future<int> result;

    Sender(Bytes d, std::string n) : data(std::move(d)), name(std::move(n)) {
        progress = -7;
        result = onThread(
            [this] { return ymodem_send(*comPort, data.data(), data.size(), name.data()); });
    }
    ~Sender() {
        // A test that failed half-way: a NAK ends the wake-up and the header
        // exchange; silence ends everything after them.
        if (result.valid() && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            peer.send({NAK, NAK});
    }
    // Expects exactly these bytes from the sender.
    void expect(const Bytes& want) { EXPECT_EQ(peer.read(want.size()), want); }
    void wake() {
        expect({C});
        peer.send({C});
    }
};

Bytes hdr(const std::string& name, size_t size) { return header(name, std::to_string(size)); }

Bytes block(int n, const Bytes& file) {
    size_t from = static_cast<size_t>(n - 1) * 1024;
    Bytes d(file.begin() + from, file.begin() + std::min(from + 1024, file.size()));
    return packet(n, pad(d, 1024, 0x1A));
}
}  // namespace

TEST(Send, HeaderBytesOfFwBin) {
    Bytes h = hdr("fw.bin", 1234);
    ASSERT_EQ(h.size(), 133u);
    EXPECT_EQ(h[131], 0x8A);
    EXPECT_EQ(h[132], 0x4E);

    Bytes file = dataOf(1234, 11);
    Sender s(file, "fw.bin");
    s.wake();
    s.expect(h);
    s.peer.send({ACK, C});
    s.expect(block(1, file));
    s.peer.send({ACK});
    s.expect(block(2, file));  // the last 210 bytes and 0x1A filler
    s.peer.send({ACK});
    s.expect({EOT});
    s.peer.send({ACK, C});
    s.expect(cat({Bytes{SOH, 0x00, 0xFF}, Bytes(130, 0)}));
    s.peer.send({ACK});
    EXPECT_EQ(s.result.get(), kSendOk);
    EXPECT_TRUE(s.peer.readQuiet(100).empty());
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(0), pct(82), pct(100)}));
    EXPECT_EQ(s.rec.lines(), (Lines{"Aktualizuj\xEA... 100%"}));
}

TEST(Send, ProgressOf2500Bytes) {
    Bytes file = dataOf(2500, 12);
    Sender s(file, "p.bin");
    s.wake();
    s.expect(hdr("p.bin", 2500));
    s.peer.send({ACK, C});
    for (int n = 1; n <= 3; n++) {
        s.expect(block(n, file));
        s.peer.send({ACK});
    }
    s.expect({EOT});
    s.peer.send({ACK, C});
    s.expect(emptyHeader());
    s.peer.send({ACK});
    EXPECT_EQ(s.result.get(), kSendOk);
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(0), pct(40), pct(81), pct(100)}));
    EXPECT_EQ(progress.load(), 100);
}

TEST(Send, EmptyFileShows100BeforeTheClosingHeader) {
    Sender s({}, "empty.bin");
    s.wake();
    s.expect(hdr("empty.bin", 0));
    s.peer.send({ACK, C});
    s.expect({EOT});
    s.peer.send({ACK, C});
    s.expect(emptyHeader());
    s.peer.send({ACK});
    EXPECT_EQ(s.result.get(), kSendOk);
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(100)}));
}

TEST(Send, NameIsCutTo110) {
    std::string name(120, 'k');
    for (size_t i = 0; i < name.size(); i++) name[i] = static_cast<char>('a' + i % 26);
    Sender s(Bytes(5, 1), name);
    s.wake();
    s.expect(hdr(name.substr(0, 110), 5));
    s.peer.send({CAN});  // neither ACK, 'C' nor NAK: cancel
    s.expect({CAN, CAN});
    EXPECT_EQ(s.result.get(), kSendCancelled);
}

TEST(Send, StaleInputIsDrainedAndNonCWakeCancels) {
    RecordingView rec;
    ScopedView scoped(&rec);
    PtyPeer peer;
    peer.send({C, C, NAK});  // stale: before the transfer
    Bytes d(10, 0);
    char name[] = "n";
    auto r = onThread([&] { return ymodem_send(*comPort, d.data(), d.size(), name); });
    EXPECT_EQ(peer.read(1), (Bytes{C}));
    peer.send({NAK});
    EXPECT_EQ(peer.read(2), (Bytes{CAN, CAN}));
    EXPECT_EQ(r.get(), kSendCancelled);
    EXPECT_EQ(rec.lines(), (Lines{"START"}));
}

struct HeaderCase {
    const char* what;
    std::vector<Bytes> answers;  // answer to each header sent
    int headers;                 // headers on the wire before the end
    bool dataPhase;              // else cancelled
};

class SendHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SendHeader, Exchange) {
    const HeaderCase& c = GetParam();
    Bytes file(100, 0x55);
    Sender s(file, "h");
    s.wake();
    for (int i = 0; i < c.headers; i++) {
        s.expect(hdr("h", 100));
        s.peer.send(c.answers[i]);
    }
    if (!c.dataPhase) {
        s.expect({CAN, CAN});
        EXPECT_EQ(s.result.get(), kSendCancelled);
        EXPECT_EQ(s.rec.lines(), (Lines{"START"}));
        return;
    }
    s.expect(block(1, file));
    s.peer.send({CAN});
    EXPECT_EQ(s.result.get(), kSendRemoteCan);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, SendHeader,
    ::testing::Values(
        HeaderCase{"cTwice", {{C}, {C}}, 2, false}, HeaderCase{"nakFirst", {{NAK}}, 1, false},
        HeaderCase{"cNakNakAckC", {{C}, {NAK}, {NAK}, {ACK, C}}, 4, true},
        HeaderCase{"ackThenOtherByte", {{ACK, NAK}, {ACK, C}}, 2, true},
        HeaderCase{"strayByte", {{0x41}}, 1, false},
        // A receiver that NAKs for ever: 1 header and 10 repeats, then cancel.
        HeaderCase{"nakForEver",
                   {{C}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}},
                   11,
                   false}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.what); });

TEST(Send, EotNakThenAck) {
    Bytes file(1024, 0x33);
    Sender s(file, "e");
    s.wake();
    s.expect(hdr("e", 1024));
    s.peer.send({ACK, C});
    s.expect(block(1, file));
    s.peer.send({ACK});
    s.expect({EOT});
    s.peer.send({NAK});
    s.expect({EOT});
    s.peer.send({ACK, C});
    s.expect(emptyHeader());
    s.peer.send({ACK});
    EXPECT_EQ(s.result.get(), kSendOk);
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(0), pct(100)}));
}

TEST(Send, NakedBlockGoesOutAgain) {
    Bytes file = dataOf(1500, 13);
    Sender s(file, "r");
    s.wake();
    s.expect(hdr("r", 1500));
    s.peer.send({ACK, C});
    s.expect(block(1, file));
    s.peer.send({NAK});
    s.expect(block(1, file));
    s.peer.send({C});
    s.expect(block(1, file));
    s.peer.send({ACK});
    s.expect(block(2, file));
    s.peer.send({CAN});
    EXPECT_EQ(s.result.get(), kSendRemoteCan);
    EXPECT_TRUE(s.peer.readQuiet(200).empty());
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(0), pct(0), pct(0), pct(68)}));
}

TEST(Send, BlockRefusedForEverIsCancelled) {
    Bytes file(1024, 0x44);
    Sender s(file, "r");
    s.wake();
    s.expect(hdr("r", 1024));
    s.peer.send({ACK, C});
    for (int i = 0; i <= kMaxRepeats; i++) {
        s.expect(block(1, file));
        s.peer.send({NAK});
    }
    s.expect({CAN, CAN});
    EXPECT_EQ(s.result.get(), kSendRefused);
}

TEST(SendTimed, SilenceAfterEotAckEndsWithoutClosingHeader) {
    Bytes file(2000, 0x22);
    Sender s(file, "q");
    s.wake();
    s.expect(hdr("q", 2000));
    s.peer.send({ACK, C});
    s.expect(block(1, file));
    s.peer.send({ACK});
    s.expect(block(2, file));
    s.peer.send({ACK});
    s.expect({EOT});
    auto t0 = std::chrono::steady_clock::now();
    s.peer.send({ACK});
    EXPECT_EQ(s.result.get(), kSendOk);
    EXPECT_GE(msSince(t0), 1500);  // it waited for a 'C' (about 4 s)
    EXPECT_TRUE(s.peer.readQuiet(200).empty());
    EXPECT_EQ(s.rec.lines(), (Lines{"Aktualizuj\xEA... 51%"}));
}

TEST(SendTimed, SilenceAfterABlock) {
    Bytes file(10, 0x22);
    Sender s(file, "q");
    s.wake();
    s.expect(hdr("q", 10));
    s.peer.send({ACK, C});
    s.expect(block(1, file));
    EXPECT_EQ(s.result.get(), kSendSilent);
    EXPECT_TRUE(s.peer.readQuiet(200).empty());
}

TEST(SendTimed, SilentReceiverIsWokenAgain) {
    Sender s(Bytes(3, 0), "w");
    auto t0 = std::chrono::steady_clock::now();
    s.expect({C});
    s.expect({C});  // a second 'C' after one wait of at most 2 s
    long gap = msSince(t0);
    EXPECT_GE(gap, 1000);
    EXPECT_LT(gap, 8000);
    s.peer.send({C});
    s.expect(hdr("w", 3));
    s.peer.send({NAK});
    s.expect({CAN, CAN});
    EXPECT_EQ(s.result.get(), kSendCancelled);
}
