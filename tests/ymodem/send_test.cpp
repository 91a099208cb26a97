// ymodem_send against a scripted receiver: every byte the sender puts on the
// wire, its results, its progress lines and values, every wait on the
// virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "recording_view.h"
#include "scripted_link.h"
#include "wire.h"
#include "ymodem/ymodem.h"

using namespace ymodem;
using Lines = std::vector<std::string>;

namespace {
constexpr uint8_t C = CRC16;

std::string pct(int p) { return "replace:Aktualizuj\xEA... " + std::to_string(p) + "%"; }

// The receiver's part as a script: each expect() is what the sender must
// write next, each answer() what the receiver sends back to it.
struct Sender {
    RecordingView rec;
    ScopedView scoped{ymodemLog, &rec};
    ScriptedLink link;
    Bytes data;
    std::string name;
    std::vector<std::pair<Bytes, Bytes>> steps;

    Sender(Bytes d, std::string n) : data(std::move(d)), name(std::move(n)) { progress = -7; }
    // Expects exactly these bytes from the sender.
    void expect(const Bytes& want) { steps.push_back({want, {}}); }
    void answer(const Bytes& reply) { steps.back().second = reply; }
    void wake() {
        expect({C});
        answer({C});
    }
    // Runs the sender over the script; one that strays from it gets CAN
    // answers, which end every stage of it.
    int result() {
        for (auto& [want, reply] : steps) link.expect(want, reply);
        link.endRunawayWith({CAN});
        int r = ymodem_send(link, data.data(), data.size(), name.data());
        EXPECT_EQ(link.faults(), Lines{});
        EXPECT_TRUE(link.scriptDone());
        return r;
    }
    // Nothing more was written than the script wanted.
    bool quiet() const { return link.faults().empty() && link.scriptDone(); }
    // The first n lines of the trace (fewer when it is shorter).
    Lines traceStart(size_t n) const {
        const Lines& t = link.trace();
        return Lines(t.begin(), t.begin() + static_cast<long>(std::min(n, t.size())));
    }
    // The trace from the last written line on.
    Lines traceEnd(size_t n) const {
        const Lines& t = link.trace();
        return Lines(t.end() - static_cast<long>(std::min(n, t.size())), t.end());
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
    s.answer({ACK, C});
    s.expect(block(1, file));
    s.answer({ACK});
    s.expect(block(2, file));  // the last 210 bytes and 0x1A filler
    s.answer({ACK});
    s.expect({EOT});
    s.answer({ACK, C});
    s.expect(cat({Bytes{SOH, 0x00, 0xFF}, Bytes(130, 0)}));
    s.answer({ACK});
    EXPECT_EQ(s.result(), kSendOk);
    EXPECT_TRUE(s.quiet());
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(0), pct(82), pct(100)}));
    EXPECT_EQ(s.rec.lines(), (Lines{"Aktualizuj\xEA... 100%"}));
}

TEST(Send, ProgressOf2500Bytes) {
    Bytes file = dataOf(2500, 12);
    Sender s(file, "p.bin");
    s.wake();
    s.expect(hdr("p.bin", 2500));
    s.answer({ACK, C});
    for (int n = 1; n <= 3; n++) {
        s.expect(block(n, file));
        s.answer({ACK});
    }
    s.expect({EOT});
    s.answer({ACK, C});
    s.expect(emptyHeader());
    s.answer({ACK});
    EXPECT_EQ(s.result(), kSendOk);
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(0), pct(40), pct(81), pct(100)}));
    EXPECT_EQ(progress.load(), 100);
}

TEST(Send, EmptyFileShows100BeforeTheClosingHeader) {
    Sender s({}, "empty.bin");
    s.wake();
    s.expect(hdr("empty.bin", 0));
    s.answer({ACK, C});
    s.expect({EOT});
    s.answer({ACK, C});
    s.expect(emptyHeader());
    s.answer({ACK});
    EXPECT_EQ(s.result(), kSendOk);
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(100)}));
}

TEST(Send, NameIsCutTo110) {
    std::string name(120, 'k');
    for (size_t i = 0; i < name.size(); i++) name[i] = static_cast<char>('a' + i % 26);
    Sender s(Bytes(5, 1), name);
    s.wake();
    s.expect(hdr(name.substr(0, 110), 5));
    s.answer({CAN});  // neither ACK, 'C' nor NAK: cancel
    s.expect({CAN, CAN});
    EXPECT_EQ(s.result(), kSendCancelled);
}

TEST(Send, StaleInputIsDrainedAndNonCWakeCancels) {
    Sender s(Bytes(10, 0), "n");
    s.link.arrive({C, C, NAK}, 0);  // stale: before the transfer
    s.expect({C});
    s.answer({NAK});
    s.expect({CAN, CAN});
    EXPECT_EQ(s.result(), kSendCancelled);
    EXPECT_EQ(s.rec.lines(), (Lines{"START"}));
    // Read away at once, then one 2 ms read that found nothing.
    EXPECT_EQ(s.traceStart(5), (Lines{"< 43", "< 43", "< 15", "< none 2 ms", "> 43"}));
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
        s.answer(c.answers[i]);
    }
    if (!c.dataPhase) {
        s.expect({CAN, CAN});
        EXPECT_EQ(s.result(), kSendCancelled);
        EXPECT_EQ(s.rec.lines(), (Lines{"START"}));
        return;
    }
    s.expect(block(1, file));
    s.answer({CAN});
    EXPECT_EQ(s.result(), kSendRemoteCan);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, SendHeader,
    ::testing::Values(
        // Each 'C' gets the header again: a wake-up 'C' still on its way, or
        // a receiver that threw the header away (lrzsz's rb) and asks again.
        HeaderCase{"cTwice", {{C}, {C}, {ACK, C}}, 3, true},
        HeaderCase{"cForEver", {{C}, {C}, {C}, {C}, {C}, {C}, {C}, {C}, {C}, {C}, {C}}, 11, false},
        HeaderCase{"nakFirst", {{NAK}}, 1, false},
        HeaderCase{"cNakNakAckC", {{C}, {NAK}, {NAK}, {ACK, C}}, 4, true},
        HeaderCase{"ackThenOtherByte", {{ACK, NAK}, {ACK, C}}, 2, true},
        HeaderCase{"strayByte", {{0x41}}, 1, false},
        // rb empties its input right after its 'C' and asks again only after
        // 10 s: a header that got no answer goes out again.
        HeaderCase{"silenceThenAck", {{}, {}, {ACK, C}}, 3, true},
        HeaderCase{"silenceForEver", {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}, 11, false},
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
    s.answer({ACK, C});
    s.expect(block(1, file));
    s.answer({ACK});
    s.expect({EOT});
    s.answer({NAK});
    s.expect({EOT});
    s.answer({ACK, C});
    s.expect(emptyHeader());
    s.answer({ACK});
    EXPECT_EQ(s.result(), kSendOk);
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(0), pct(100)}));
}

TEST(Send, NakedBlockGoesOutAgain) {
    Bytes file = dataOf(1500, 13);
    Sender s(file, "r");
    s.wake();
    s.expect(hdr("r", 1500));
    s.answer({ACK, C});
    s.expect(block(1, file));
    s.answer({NAK});
    s.expect(block(1, file));
    s.answer({C});
    s.expect(block(1, file));
    s.answer({ACK});
    s.expect(block(2, file));
    s.answer({CAN});
    EXPECT_EQ(s.result(), kSendRemoteCan);
    EXPECT_TRUE(s.quiet());
    EXPECT_EQ(s.rec.actions(), (Lines{"add:START", pct(0), pct(0), pct(0), pct(68)}));
}

TEST(Send, BlockRefusedForEverIsCancelled) {
    Bytes file(1024, 0x44);
    Sender s(file, "r");
    s.wake();
    s.expect(hdr("r", 1024));
    s.answer({ACK, C});
    for (int i = 0; i <= kMaxRepeats; i++) {
        s.expect(block(1, file));
        s.answer({NAK});
    }
    s.expect({CAN, CAN});
    EXPECT_EQ(s.result(), kSendRefused);
}

// A block or the EOT that gets no answer goes out again (lrzsz's rb may have
// thrown it away and waits 5 to 13 s before it asks again); a receiver
// silent to the last is gone: no CAN CAN for it.
struct SilenceCase {
    const char* what;
    int silentBlocks, silentEots;  // sends of block 1 / of the EOT that get no answer
    int result;
};

class SendSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SendSilence, PacketGoesOutAgain) {
    const SilenceCase& c = GetParam();
    Bytes file(10, 0x22);
    Sender s(file, "q");
    s.wake();
    s.expect(hdr("q", 10));
    s.answer({ACK, C});
    for (int i = 0; i < c.silentBlocks; i++) s.expect(block(1, file));
    if (c.silentBlocks <= kMaxRepeats) {
        s.expect(block(1, file));
        s.answer({ACK});
        for (int i = 0; i < c.silentEots; i++) s.expect({EOT});
        if (c.silentEots <= kMaxRepeats) {
            s.expect({EOT});
            s.answer({ACK, C});
            s.expect(emptyHeader());
            s.answer({ACK});
        }
    }
    EXPECT_EQ(s.result(), c.result);
    EXPECT_TRUE(s.quiet());
    // Each silent send cost one wait of 4 s.
    EXPECT_EQ(s.link.now(), 2u + 4000u * static_cast<unsigned>(c.silentBlocks + c.silentEots));
    if (c.result == kSendSilent) {
        EXPECT_EQ(s.traceEnd(1), Lines{"< none 4000 ms"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timed, SendSilence,
    ::testing::Values(SilenceCase{"blockOnce", 1, 0, kSendOk},
                      SilenceCase{"eotTwice", 0, 2, kSendOk},
                      SilenceCase{"blockForEver", kMaxRepeats + 1, 0, kSendSilent},
                      SilenceCase{"eotForEver", 0, kMaxRepeats + 1, kSendSilent}),
    [](const ::testing::TestParamInfo<SilenceCase>& i) { return std::string(i.param.what); });

TEST(SendTimed, SilentReceiverIsWokenAgain) {
    Sender s(Bytes(3, 0), "w");
    s.expect({C});
    s.expect({C});  // a second 'C' after one wait of 2 s
    s.answer({C});
    s.expect(hdr("w", 3));
    s.answer({NAK});
    s.expect({CAN, CAN});
    EXPECT_EQ(s.result(), kSendCancelled);
    EXPECT_EQ(s.traceStart(5), (Lines{"< none 2 ms", "> 43", "< none 2000 ms", "> 43", "< 43"}));
}

// The close of the batch: success only once the receiver has asked for the
// closing header and acknowledged it. Before, a byte other than 'C' after the
// EOT's ACK ended the send with success and no closing header, and a receiver
// that waits for the batch's end (as lrzsz's rb does, and vmc-ymodem receive
// did) waited for ever.
struct CloseCase {
    const char* what;
    Bytes afterEotAck;           // what the receiver sends right after ACKing the EOT
    unsigned long long cAt;      // a 'C' that comes on its own at this time (0: none)
    std::vector<Bytes> answers;  // answer to each closing header sent
    int result;
};

class SendClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(SendClose, EndsTruthfully) {
    const CloseCase& c = GetParam();
    Bytes file = dataOf(1500, 31);
    Sender s(file, "c.bin");
    s.wake();
    s.expect(hdr("c.bin", 1500));
    s.answer({ACK, C});
    s.expect(block(1, file));
    s.answer({ACK});
    s.expect(block(2, file));
    s.answer({ACK});
    s.expect({EOT});
    s.answer(cat({Bytes{ACK}, c.afterEotAck}));
    if (c.cAt) s.link.arrive({C}, c.cAt);
    for (const Bytes& a : c.answers) {
        s.expect(emptyHeader());
        s.answer(a);
    }
    bool gaveUp = c.result == kSendUnclosed;
    if (gaveUp) s.expect({CAN, CAN});
    EXPECT_EQ(s.result(), c.result);
    EXPECT_TRUE(s.quiet());
    if (!c.answers.empty()) {
        EXPECT_EQ(progress.load(), 100);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Close, SendClose,
    ::testing::Values(
        CloseCase{"asked", {C}, 0, {{ACK}}, kSendOk},
        // Noise before the 'C' is read away; the 'C' still gets the header.
        CloseCase{"noiseThenC", {NAK, 0x41, ACK, C}, 0, {{ACK}}, kSendOk},
        // The 'C' got lost: the receiver asks again after a wait of its own.
        CloseCase{"cLostAskedAgain", {}, 10000, {{ACK}}, kSendOk},
        CloseCase{"notCThenSilence", {0x41}, 0, {}, kSendUnclosed},
        CloseCase{"neverAsked", {}, 0, {}, kSendUnclosed},
        CloseCase{"cancelledInstead", {CAN, CAN}, 0, {}, kSendRemoteCan},
        // rb throws the header away now and then: silence gets it again.
        CloseCase{"unansweredOnce", {C}, 0, {{}, {ACK}}, kSendOk},
        CloseCase{"refusedThenAck", {C}, 0, {{NAK}, {C}, {ACK}}, kSendOk},
        CloseCase{"cancelledOnHeader", {C}, 0, {{CAN}}, kSendRemoteCan},
        // Refused or unanswered 11 times: no success, and CAN CAN ends the
        // receiver's wait.
        CloseCase{"refusedForEver",
                  {C},
                  0,
                  {{NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}, {NAK}},
                  kSendUnclosed},
        // Asked for the closing header and then silent through six waits: the
        // receiver waits for no header any more (lrzsz's rb threw its ACK away
        // as it exited). Before, that was told as a failure while rb kept the
        // file whole.
        CloseCase{"silentOnceItWentOut", {C}, 0, {{}, {}, {}, {}, {}, {}}, kSendEndUnacknowledged},
        // A receiver that asks again in between is still there: the silent
        // waits start anew.
        CloseCase{"askedAgainInTheSilence",
                  {C},
                  0,
                  {{}, {}, {}, {}, {}, {C}, {}, {}, {}, {}, {}, {}},
                  kSendEndUnacknowledged}),
    [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.what); });

// The wait for the receiver's 'C' after the EOT's ACK is bounded: six silent
// waits of 4 s, then CAN CAN.
TEST(SendTimed, NoAskForTheClosingHeaderEndsAfterSixWaits) {
    Bytes file(100, 0x66);
    Sender s(file, "z");
    s.wake();
    s.expect(hdr("z", 100));
    s.answer({ACK, C});
    s.expect(block(1, file));
    s.answer({ACK});
    s.expect({EOT});
    s.answer({ACK});
    s.expect({CAN, CAN});
    EXPECT_EQ(s.result(), kSendUnclosed);
    Lines waits(kCloseAskWaits, "< none 4000 ms");
    Lines want = {"> 04", "< 06"};
    want.insert(want.end(), waits.begin(), waits.end());
    want.insert(want.end(), {"> 18", "> 18", "pause 1"});
    EXPECT_EQ(s.traceEnd(want.size()), want);
    EXPECT_EQ(s.link.now(), 2u + 4000u * kCloseAskWaits + 1u);
}

// The 'C' lost, asked again 8 s later: the trace shows the two waits and the
// header going out at once.
TEST(SendTimed, LostCIsAwaited) {
    Bytes file(100, 0x67);
    Sender s(file, "y");
    s.wake();
    s.expect(hdr("y", 100));
    s.answer({ACK, C});
    s.expect(block(1, file));
    s.answer({ACK});
    s.expect({EOT});
    s.answer({ACK});
    s.link.arrive({C}, 9000);
    s.expect(emptyHeader());
    s.answer({ACK});
    EXPECT_EQ(s.result(), kSendOk);
    // Bytes go out one by one: the header's 133 writes, then its ACK.
    Lines end = s.traceEnd(4 + 133 + 1);
    EXPECT_EQ(Lines(end.begin(), end.begin() + 5),
              (Lines{"< 06", "< none 4000 ms", "< none 4000 ms", "< 43", "> 01"}));
    EXPECT_EQ(end.back(), "< 06");
    EXPECT_EQ(s.link.now(), 9000u);
}

// The close under load, on the virtual clock: the receiver's answers late,
// and the line closed by a receiver that has ended its batch.
struct LateCloseCase {
    const char* what;
    Bytes answer;                   // answer to the first closing header, at once
    unsigned long long ackAt;       // an ACK that comes on its own then (0: none)
    unsigned long long lineGoneAt;  // the line closes then (0: never)
    int lostAfterHeaderBytes;       // the line goes after this many of its bytes (0: never)
    int headers;                    // closing headers sent
    int result;
};

class SendLateClose : public ::testing::TestWithParam<LateCloseCase> {};

TEST_P(SendLateClose, EndsTruthfully) {
    const LateCloseCase& c = GetParam();
    Bytes file(100, 0x68);
    ScriptedLink link;
    RecordingView rec;
    ScopedView scoped{ymodemLog, &rec};
    link.expect({C}, {C});
    link.expect(hdr("x", 100), {ACK, C});
    link.expect(block(1, file), {ACK});
    link.expect({EOT}, {ACK, C});
    // Writes before the closing header: the wake-up 'C', the header's 133
    // bytes, the block's 1029 and the EOT, one byte a write.
    const unsigned long before = 1 + 133 + 1029 + 1;
    link.expect(emptyHeader(), c.answer);
    for (int h = 1; h < c.headers; h++) link.expect(emptyHeader());
    if (c.ackAt) link.arrive({ACK}, c.ackAt);
    if (c.lineGoneAt) link.loseLineAt(c.lineGoneAt);
    if (c.lostAfterHeaderBytes) link.loseLineAfterWrites(before + c.lostAfterHeaderBytes);
    char name[] = "x";
    EXPECT_EQ(ymodem_send(link, file.data(), file.size(), name), c.result);
    // Nothing but the closing headers (each tried whole) after the EOT: no
    // CAN to a receiver that took the batch's end.
    const bool cancelled = c.result == kSendUnclosed;
    EXPECT_EQ(link.writes(), before + c.headers * 133ul + (cancelled ? 2 : 0));
    if (!c.lostAfterHeaderBytes) {
        EXPECT_TRUE(link.scriptDone());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Close, SendLateClose,
    ::testing::Values(
        // The ACK comes 5 s late, after the header went out again: taken.
        LateCloseCase{"ackLate", {}, 5000, 0, 0, 2, kSendOk},
        // The receiver acknowledges and closes the line at once: the ACK is
        // read before the hang-up.
        LateCloseCase{"ackThenLineClosed", {ACK}, 0, 3, 0, 1, kSendOk},
        // The ACK lost (rb's flush as it exits), the line closed: the receiver
        // asked for the header and hung up once it came.
        LateCloseCase{"lineClosedRightAfterTheHeader", {}, 0, 0, 133, 1, kSendEndUnacknowledged},
        LateCloseCase{"lineClosedLater", {}, 0, 3000, 0, 1, kSendEndUnacknowledged},
        // A line that went before the header was out: not taken.
        LateCloseCase{"lineGoneWhileTheHeaderWentOut", {}, 0, 0, 60, 1, kSendUnclosed}),
    [](const ::testing::TestParamInfo<LateCloseCase>& i) { return std::string(i.param.what); });
