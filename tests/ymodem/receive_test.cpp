// ymodem_receive against a scripted sender: the receiver's every byte on the
// wire, its log lines and its buffer, every wait on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// The sender's part as a list of exchanges: what it sends, and the answer
// the receiver must give to it, byte for byte and nothing else. The first
// packet is on the line when the receiver starts; each next one follows the
// answer to the one before.
// The files that the receiver hands over as whole, in order.
struct KeptFiles : FileKeeper {
    std::vector<std::pair<std::string, Bytes>> files;
    bool refuse = false;
    bool keep(const char* name, const unsigned char* data, uint32_t size) override {
        if (refuse) return false;
        files.push_back({name, Bytes(data, data + size)});
        return true;
    }
};

struct Receiver {
    RecordingView rec;
    ScopedView scoped{ymodemLog, &rec};
    ScriptedLink link;
    Bytes buffer;
    size_t capacity;
    bool complete = false;  // the batch closed
    BatchEnd end = BatchEnd::kClosed;
    KeptFiles kept;
    std::vector<std::pair<Bytes, Bytes>> exchanges;

    explicit Receiver(size_t cap, size_t guard = 0) : buffer(cap + guard, 0xEE), capacity(cap) {}
    void exchange(const Bytes& out, const Bytes& answer) { exchanges.push_back({out, answer}); }
    // After the exchanges: bytes the receiver must write on its own, with
    // nothing in answer (a sender that has gone quiet).
    void then(const Bytes& written) { tail.push_back(written); }
    std::vector<Bytes> tail;

    // Runs the receiver over the script; a receiver that strays from it gets
    // CAN CAN so that it ends.
    uint32_t result() {
        for (size_t i = 0; i < exchanges.size(); i++) {
            if (i == 0) link.arrive(exchanges[0].first, link.now());
            Bytes next = i + 1 < exchanges.size() ? exchanges[i + 1].first : Bytes{};
            link.expect(exchanges[i].second, next);
        }
        for (const Bytes& t : tail) link.expect(t);
        link.endRunawayWith({CAN, CAN});
        end = static_cast<BatchEnd>(-1);
        uint32_t size = ymodem_receive(link, buffer.data(), capacity, &end, &kept);
        complete = end == BatchEnd::kClosed;
        EXPECT_EQ(link.faults(), Lines{});
        EXPECT_TRUE(link.scriptDone());
        return size;
    }
    // Nothing more was written than the script wanted.
    bool quiet() const { return link.faults().empty() && link.scriptDone(); }
    // The first n lines of the trace (fewer when it is shorter).
    Lines traceStart(size_t n) const {
        const Lines& t = link.trace();
        return Lines(t.begin(), t.begin() + static_cast<long>(std::min(n, t.size())));
    }
    Lines traceEnd(size_t n) const {
        const Lines& t = link.trace();
        return Lines(t.end() - static_cast<long>(std::min(n, t.size())), t.end());
    }
};

Bytes block(int n, const Bytes& file, size_t size = 1024) {
    size_t from = static_cast<size_t>(n - 1) * size;
    Bytes d(file.begin() + std::min(from, file.size()),
            file.begin() + std::min(from + size, file.size()));
    return packet(n, pad(d, size, 0x1A));
}
}  // namespace

TEST(Receive, OneFileBatch) {
    Bytes file = dataOf(1234, 1);
    Receiver r(4096);
    r.exchange(header("fw.bin", "1234"), {ACK, C});
    r.exchange(block(1, file), {ACK});
    r.exchange(block(2, file), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 1234u);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.quiet());
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 1234), file);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n", "read:fw.bin\n", "len:0x000004d2\n"}));
}

TEST(Receive, SmallBlocksAndSenderFields) {
    // lrzsz style: 128-byte blocks, and more header fields after a space.
    Bytes file = dataOf(200, 2);
    Receiver r(256);
    r.exchange(header("a.txt", "200 14561234 100644 0 1 200"), {ACK, C});
    r.exchange(block(1, file, 128), {ACK});
    r.exchange(block(2, file, 128), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 200u);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 200), file);
}

struct Defect {
    const char* what;
    size_t at;  // byte of the packet to change
    uint8_t xorWith;
};

class ReceiveDefect : public ::testing::TestWithParam<Defect> {};

// A garbled block is asked for again with 'C' and the good one is taken.
TEST_P(ReceiveDefect, GarbledBlockIsAskedForAgain) {
    Bytes file = dataOf(1024, 3);
    Receiver r(1024);
    r.exchange(header("x", "1024"), {ACK, C});
    Bytes bad = block(1, file);
    bad[GetParam().at] ^= GetParam().xorWith;
    r.exchange(bad, {C});
    r.exchange(block(1, file), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 1024u);
    EXPECT_EQ(r.buffer, file);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, ReceiveDefect,
    ::testing::Values(Defect{"crcHigh", 1027, 0x10}, Defect{"crcLow", 1028, 0x01},
                      Defect{"dataByte", 700, 0x04}, Defect{"complement", 2, 0x01},
                      Defect{"number", 1, 0x01}),
    [](const ::testing::TestParamInfo<Defect>& i) { return std::string(i.param.what); });

TEST(Receive, FourFailuresPassFifthCancels) {
    Bytes file = dataOf(2048, 4);
    Receiver r(4096);
    r.exchange(header("f", "2048"), {ACK, C});
    Bytes bad = block(1, file);
    bad[10] ^= 1;
    for (int i = 0; i < 4; i++) r.exchange(bad, {C});
    r.exchange(block(1, file), {ACK});  // a good block sets the count back
    Bytes bad2 = block(2, file);
    bad2[2] ^= 1;
    for (int i = 0; i < 4; i++) r.exchange(bad2, {C});
    r.exchange(bad2, {CAN, CAN});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_TRUE(r.quiet());
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\ntoo many errors - aborted.\n"}));
}

TEST(Receive, FailuresBeforeTheHeaderAreNotCounted) {
    Receiver r(1024);
    Bytes bad = header("f", "1");
    bad[20] ^= 1;
    for (int i = 0; i < 7; i++) r.exchange(bad, {C});
    r.exchange(header("f", "1"), {ACK, C});
    r.exchange(packet(1, Bytes(128, 'z')), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 1u);
    EXPECT_EQ(r.buffer[0], 'z');
}

class ReceiveSenderCancel : public ::testing::TestWithParam<Bytes> {};

// CAN from the sender, or a byte that starts no packet, mid-file: ACK, result 0.
TEST_P(ReceiveSenderCancel, AcksAndEnds) {
    Receiver r(4096);
    r.exchange(header("f", "2000"), {ACK, C});
    r.exchange(GetParam(), {ACK});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_TRUE(r.quiet());
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n"}));
}

INSTANTIATE_TEST_SUITE_P(Wire, ReceiveSenderCancel,
                         ::testing::Values(Bytes{CAN, CAN}, Bytes{0x41}));

TEST(Receive, BufferTooSmallCancels) {
    Receiver r(4096);
    r.exchange(header("big", "5000"), {CAN, CAN});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.rec.lines(),
              (Lines{"Ymodem rcv:\n", "\nrcv buffer too small (0x00001000 vs 0x00001388)\n"}));
}

TEST(Receive, OverflowingBlockCancelsAndWritesNothingBeyond) {
    Bytes file = dataOf(1500, 5);
    Receiver r(1500, 64);                       // 64 guard bytes after the capacity
    r.exchange(header("f", "1500"), {ACK, C});  // 1500 is not larger than 1500
    r.exchange(block(1, file), {ACK});
    r.exchange(block(2, file), {CAN, CAN});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\nbuffer overflow: 1500\n"}));
    EXPECT_EQ(Bytes(r.buffer.begin() + 1024, r.buffer.begin() + 1500), Bytes(1500 - 1024, 0xEE));
    EXPECT_EQ(Bytes(r.buffer.begin() + 1500, r.buffer.end()), Bytes(64, 0xEE));
}

// A lost ACK makes the sender repeat the packet just accepted: it is
// acknowledged again (after a header with 'C' too) and not stored twice.
TEST(Receive, RepeatOfThePacketJustAcceptedIsAckedNotStored) {
    Bytes file = dataOf(2048, 6);
    Receiver r(4096);
    r.exchange(header("f", "2048"), {ACK, C});
    r.exchange(header("f", "2048"), {ACK, C});
    r.exchange(block(1, file), {ACK});
    Bytes other = packet(1, dataOf(1024, 99));  // same number, other bytes: must not land
    r.exchange(other, {ACK});
    r.exchange(block(3, file), {NAK});  // a block from the future is refused
    r.exchange(block(2, file), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 2048u);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 2048), file);
}

TEST(Receive, EmptyHeaderAloneEndsTheBatch) {
    Receiver r(16);
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n"}));
}

TEST(Receive, EmptyFile) {
    Receiver r(16);
    r.exchange(header("empty", "0"), {ACK, C});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n"}));
}

TEST(Receive, TwoFilesKeepTheLastOverTheFirst) {
    Bytes first = dataOf(3000, 7), second = dataOf(1000, 8);
    Receiver r(4096);
    r.exchange(header("one", "3000"), {ACK, C});
    for (int n = 1; n <= 3; n++) r.exchange(block(n, first), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(header("two", "1000"), {ACK, C});
    r.exchange(block(1, second), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 1000u);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 1000), second);
    EXPECT_EQ(Bytes(r.buffer.begin() + 1024, r.buffer.begin() + 3000),
              Bytes(first.begin() + 1024, first.end()));
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n", "read:two\n", "len:0x000003e8\n"}));
}

TEST(Receive, LongNameIsCutTo64) {
    std::string name(70, 'n');
    for (size_t i = 0; i < name.size(); i++) name[i] = static_cast<char>('a' + i % 26);
    Receiver r(128);
    r.exchange(header(name, "3"), {ACK, C});
    r.exchange(packet(1, Bytes(128, 'q')), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 3u);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n", "read:" + name.substr(0, 64) + "\n",
                                    "len:0x00000003\n"}));
}

// The size as the receiver takes it, seen through the "too small" line of a
// receiver with no room at all.
struct SizeCase {
    const char* what;
    Bytes data;  // data of block 0
    uint32_t size;
};

Bytes headerData(const std::string& name, const std::string& field, size_t n = 128) {
    Bytes d(name.begin(), name.end());
    d.push_back(0);
    d.insert(d.end(), field.begin(), field.end());
    d.resize(n, 0);
    return d;
}

class ReceiveSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ReceiveSize, TakenFromTheSizeField) {
    const SizeCase& c = GetParam();
    Receiver r(0);
    r.exchange(packet(0, c.data), {CAN, CAN});
    char want[128];
    std::snprintf(want, sizeof want, "\nrcv buffer too small (0x00000000 vs 0x%08x)\n", c.size);
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", want}));
}

INSTANTIATE_TEST_SUITE_P(
    Header, ReceiveSize,
    ::testing::Values(SizeCase{"plain", headerData("f", "1234"), 1234},
                      SizeCase{"moreFields", headerData("f", "1234 5 6"), 1234},
                      SizeCase{"largestOf32Bits", headerData("f", "4294967295"), 0xFFFFFFFFu},
                      SizeCase{"emptyName", headerData("", "77"), 77},
                      SizeCase{"nameOf70", headerData(std::string(70, 'x'), "9"), 9},
                      SizeCase{"in1kHeader", headerData(std::string(200, 'y'), "4321", 1024),
                               4321}),
    [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.what); });

// A size beyond 32 bits is refused with CAN CAN, never wrapped to a size that
// would fit.
struct TooLargeCase {
    const char* what;
    const char* field;
    const char* shown;  // the size text as the log line shows it (its first 16 characters)
};

class ReceiveSizeTooLarge : public ::testing::TestWithParam<TooLargeCase> {};

TEST_P(ReceiveSizeTooLarge, IsRefused) {
    const TooLargeCase& c = GetParam();
    Receiver r(1u << 20);
    r.exchange(header("f", c.field), {CAN, CAN});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.rec.lines(),
              (Lines{"Ymodem rcv:\n", std::string("\nfile size too large: ") + c.shown + "\n"}));
}

INSTANTIATE_TEST_SUITE_P(
    Header, ReceiveSizeTooLarge,
    ::testing::Values(TooLargeCase{"twoTo32", "4294967296", "4294967296"},
                      // 4294967296 + 1024 wraps to 1024, which would fit the buffer
                      TooLargeCase{"wrapsToFit", "4294968320 1 2", "4294968320"},
                      TooLargeCase{"twentyDigits", "12345678901234567890", "1234567890123456"}),
    [](const ::testing::TestParamInfo<TooLargeCase>& i) { return std::string(i.param.what); });

// A size field that reaches the end of the block ends there: the CRC bytes
// after it are no part of it, even when they look like digits.
TEST(Receive, SizeFieldStopsAtTheEndOfTheBlock) {
    Bytes d;
    for (int v = 0;; v++) {
        d = headerData(std::string(126, static_cast<char>('A' + v % 26)), "5");
        d[0] = static_cast<uint8_t>(v);  // vary until the CRC's high byte is a digit
        if (d[0] == 0) continue;
        Bytes p = packet(0, d);
        if (p[131] >= '0' && p[131] <= '9') break;
    }
    Receiver r(0);
    r.exchange(packet(0, d), {CAN, CAN});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.rec.lines(),
              (Lines{"Ymodem rcv:\n", "\nrcv buffer too small (0x00000000 vs 0x00000005)\n"}));
}

// A name that fills the block without a zero byte leaves no size field: the
// file is taken with size 0.
TEST(Receive, UnterminatedNameGivesSizeZero) {
    Receiver r(0);
    r.exchange(packet(0, Bytes(128, '7')), {ACK, C});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n"}));
}

TEST(ReceiveTimed, FirstCGoesOutAfterTheFirstWait) {
    Receiver r(16);
    r.link.expect({C}, emptyHeader()).expect({ACK});
    EXPECT_EQ(r.result(), 0u);
    // One wait of 4 s, then the first 'C'.
    EXPECT_EQ(r.traceStart(2), (Lines{"< none 4000 ms", "> 43"}));
}

// Before a header, whatever is not a packet is noise: read away and answered
// with one 'C' (a sender's wake-up 'C', a burst of line noise, a lone CAN, a
// CAN and something else). The transfer that follows goes through.
struct NoiseCase {
    const char* what;
    Bytes noise;
};

class ReceiveNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(ReceiveNoise, BeforeTheFirstHeaderIsNoCancel) {
    Bytes file = dataOf(1500, 21);
    Receiver r(4096);
    r.exchange(GetParam().noise, {C});
    r.exchange(header("n.bin", "1500"), {ACK, C});
    r.exchange(block(1, file), {ACK});
    r.exchange(block(2, file), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 1500u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 1500), file);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n", "read:n.bin\n", "len:0x000005dc\n"}));
}

TEST_P(ReceiveNoise, BeforeTheNextHeaderOfABatchIsNoCancel) {
    Bytes first = dataOf(1024, 22), second = dataOf(100, 23);
    Receiver r(4096);
    r.exchange(header("one", "1024"), {ACK, C});
    r.exchange(block(1, first), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(GetParam().noise, {C});
    r.exchange(header("two", "100"), {ACK, C});
    r.exchange(block(1, second, 128), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 100u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 100), second);
}

INSTANTIATE_TEST_SUITE_P(
    Line, ReceiveNoise,
    ::testing::Values(NoiseCase{"wakeUpC", {C}}, NoiseCase{"strayByte", {0x41}},
                      NoiseCase{"burst", {0x00, 0xFF, 0x41, 0x0D, 0x0A, 0x7E, 0x43, 0x43, 0x20}},
                      NoiseCase{"canThenOther", {CAN, 0x41}}, NoiseCase{"loneCan", {CAN}},
                      NoiseCase{"canInBurst", {0x55, CAN, 0x55, CAN, 0x00}}),
    [](const ::testing::TestParamInfo<NoiseCase>& i) { return std::string(i.param.what); });

// A burst of noise costs one 'C', and the wait for the rest of it is short:
// one 2 ms read after the last byte of it.
TEST(ReceiveTimed, NoiseIsReadAwayAtOnce) {
    Receiver r(16);
    r.link.arrive({0x41, 0x42}, 0).arrive({0x43}, 1);
    r.link.expect({C}, emptyHeader()).expect({ACK});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.traceStart(5), (Lines{"< 41", "< 42", "< 43", "< none 2 ms", "> 43"}));
}

// CAN CAN still cancels before a header, as it does inside a file.
TEST(Receive, CanCanBeforeTheHeaderCancels) {
    Receiver r(4096);
    r.exchange({0x41}, {C});
    r.exchange({CAN, CAN}, {ACK});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n"}));
}

// Fewer bytes than the header announced: the file is not taken for whole.
TEST(Receive, ShortFileIsAFailure) {
    Bytes file = dataOf(3000, 24);
    Receiver r(4096);
    r.exchange(header("short.bin", "3000"), {ACK, C});
    r.exchange(block(1, file), {ACK});
    r.exchange(block(2, file), {ACK});
    r.exchange({EOT}, {CAN, CAN});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.rec.lines(),
              (Lines{"Ymodem rcv:\n", "\nfile incomplete: 0x00000800 of 0x00000bb8 bytes\n"}));
}

// Exactly the announced bytes in whole blocks (the last one filled up) is whole.
TEST(Receive, FileEndingInTheLastBlockIsWhole) {
    Bytes file = dataOf(2049, 25);
    Receiver r(4096);
    r.exchange(header("f", "2049"), {ACK, C});
    for (int n = 1; n <= 2; n++) r.exchange(block(n, file), {ACK});
    r.exchange(block(17, file, 128), {NAK});  // a stray number changes nothing
    r.exchange(block(3, file), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 2049u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 2049), file);
}

// A header without a size: every byte received is the file, filler and all.
TEST(Receive, HeaderWithoutSizeKeepsEveryByte) {
    Bytes file = dataOf(1900, 26);
    Receiver r(4096);
    r.exchange(header("nosize", ""), {ACK, C});
    r.exchange(block(1, file), {ACK});
    r.exchange(block(2, file), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 2048u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 1900), file);
    EXPECT_EQ(Bytes(r.buffer.begin() + 1900, r.buffer.begin() + 2048), Bytes(148, 0x1A));
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n", "read:nosize\n", "len:0x00000800\n"}));
}

// The next file of a batch starts clean: its own size (none here), its own
// count and its own write position, nothing of the file before it.
TEST(Receive, NextFileOfABatchStartsClean) {
    Bytes first = dataOf(3000, 27), second = dataOf(1024, 28);
    Receiver r(4096);
    r.exchange(header("one", "3000"), {ACK, C});
    for (int n = 1; n <= 3; n++) r.exchange(block(n, first), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(header("two", ""), {ACK, C});
    r.exchange(block(1, second), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 1024u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 1024), second);
    EXPECT_EQ(r.rec.lines(), (Lines{"Ymodem rcv:\n", "\n", "read:two\n", "len:0x00000400\n"}));
}

// Noise right after a 'C' of ours gets no 'C' of its own: the header may be
// on its way, and a second 'C' would make the sender send it twice and take
// the answers to the second for those of its first data block.
TEST(ReceiveTimed, NoiseRightAfterOurCGetsNoSecondC) {
    Bytes file = dataOf(100, 32);
    Receiver r(4096);
    r.link.expect({C}, {0x00, 0xFF, 0x41});  // after the first wait, at 4000 ms
    r.link.arrive(header("h", "100"), 4030);
    r.link.expect({ACK, C}, block(1, file, 128))
        .expect({ACK}, {EOT})
        .expect({ACK, C}, emptyHeader())
        .expect({ACK});
    EXPECT_EQ(r.result(), 100u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.traceStart(6),
              (Lines{"< none 4000 ms", "> 43", "< 00", "< FF", "< 41", "< none 2 ms"}));
}

// A sender that started after our 'C' went out keeps waking us with its own:
// the first of them may still cross ours, the second is answered.
TEST(ReceiveTimed, SecondWakeUpOfASenderIsAnswered) {
    Receiver r(4096);
    r.link.expect({C});  // at 4000 ms, lost on a port not yet open
    r.link.arrive({C}, 5000).arrive({C}, 7000);
    r.link.expect({C}, emptyHeader()).expect({ACK});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.link.now(), 7002u);
}

// A header right behind the noise, with no pause between them, is taken.
TEST(Receive, HeaderRightBehindNoiseIsTaken) {
    Bytes file = dataOf(300, 33);
    Receiver r(4096);
    r.exchange(cat({Bytes{0x41, 0x0D, CAN, 0x20}, header("b", "300")}), {ACK, C});
    r.exchange(block(1, file), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.exchange(emptyHeader(), {ACK});
    EXPECT_EQ(r.result(), 300u);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 300), file);
}

// A file is whole once its EOT came with the announced size: it is handed
// over before the EOT's ACK, and kept however the batch ends. Before, a
// receiver that then got no closing header waited for ever, and one that got
// CAN CAN instead threw the whole file away.
TEST(ReceiveTimed, WholeFileIsKeptWhenNoClosingHeaderComes) {
    Bytes file = dataOf(1234, 41);
    Receiver r(4096);
    r.exchange(header("w.bin", "1234"), {ACK, C});
    r.exchange(block(1, file), {ACK});
    r.exchange(block(2, file), {ACK});
    r.exchange({EOT}, {ACK, C});
    // Asked again after each wait; after the sixth, the batch is given up.
    for (int i = 1; i < kNextHeaderTries; i++) r.then({C});
    r.then({CAN, CAN});
    EXPECT_EQ(r.result(), 1234u);
    EXPECT_EQ(r.end, BatchEnd::kUnclosed);
    ASSERT_EQ(r.kept.files.size(), 1u);
    EXPECT_EQ(r.kept.files[0].first, "w.bin");
    EXPECT_EQ(r.kept.files[0].second, file);
    EXPECT_EQ(r.link.now(), 4000u * kNextHeaderTries + 1u);
    EXPECT_EQ(
        r.rec.lines(),
        (Lines{"Ymodem rcv:\n", "\npaczka bez naglowka zamykajacego - odebrane pliki zachowane\n",
               "read:w.bin\n", "len:0x000004d2\n"}));
}

// How a batch ends after files, and what of them is kept.
struct EndCase {
    const char* what;
    std::vector<std::pair<Bytes, Bytes>> after;  // exchanges after the first whole file
    BatchEnd end;
    uint32_t result;
    size_t kept;  // files handed over
};

class ReceiveEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ReceiveEnd, WholeFilesAreKept) {
    const EndCase& c = GetParam();
    Bytes first = dataOf(1500, 42);
    Receiver r(4096);
    r.exchange(header("one", "1500"), {ACK, C});
    r.exchange(block(1, first), {ACK});
    r.exchange(block(2, first), {ACK});
    r.exchange({EOT}, {ACK, C});
    for (const auto& [out, answer] : c.after) r.exchange(out, answer);
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.end, c.end);
    ASSERT_EQ(r.kept.files.size(), c.kept);
    EXPECT_EQ(r.kept.files[0], (std::pair<std::string, Bytes>{"one", first}));
}

Bytes second = dataOf(100, 43);

INSTANTIATE_TEST_SUITE_P(
    Batch, ReceiveEnd,
    ::testing::Values(
        EndCase{"closed", {{emptyHeader(), {ACK}}}, BatchEnd::kClosed, 1500, 1},
        EndCase{"cancelledInsteadOfClosed", {{{CAN, CAN}, {ACK}}}, BatchEnd::kUnclosed, 1500, 1},
        EndCase{"noiseThenCancelled",
                {{{0x41}, {C}}, {{CAN, CAN}, {ACK}}},
                BatchEnd::kUnclosed,
                1500,
                1},
        EndCase{"secondWholeThenCancelled",
                {{header("two", "100"), {ACK, C}},
                 {packet(1, pad(second, 128, 0x1A)), {ACK}},
                 {{EOT}, {ACK, C}},
                 {{CAN, CAN}, {ACK}}},
                BatchEnd::kUnclosed,
                100,
                2},
        // The second file breaks: the first stays kept, the batch failed.
        EndCase{"secondCancelled",
                {{header("two", "3000"), {ACK, C}},
                 {block(1, dataOf(1024, 44)), {ACK}},
                 {{CAN, CAN}, {ACK}}},
                BatchEnd::kBroken,
                0,
                1},
        EndCase{"secondShort",
                {{header("two", "3000"), {ACK, C}}, {{EOT}, {CAN, CAN}}},
                BatchEnd::kBroken,
                0,
                1},
        EndCase{"secondTooLarge", {{header("two", "5000"), {CAN, CAN}}}, BatchEnd::kBroken, 0, 1}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.what); });

// A file that its keeper cannot keep is not acknowledged: the EOT gets CAN CAN.
TEST(Receive, FileThatCannotBeKeptCancels) {
    Bytes file = dataOf(200, 45);
    Receiver r(4096);
    r.kept.refuse = true;
    r.exchange(header("k.bin", "200"), {ACK, C});
    r.exchange(block(1, file, 128), {ACK});
    r.exchange(block(2, file, 128), {ACK});
    r.exchange({EOT}, {CAN, CAN});
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.end, BatchEnd::kBroken);
    EXPECT_EQ(r.rec.lines(),
              (Lines{"Ymodem rcv:\n", "\nnie mozna zachowac pliku k.bin - przerwano\n"}));
}

// Noise after a whole file is bounded too: a line that answers each 'C'
// with noise ends the batch with the file kept, never in an endless wait.
TEST(ReceiveTimed, NoiseAfterAWholeFileEndsTheBatch) {
    Bytes file = dataOf(100, 46);
    Receiver r(4096);
    r.exchange(header("n.bin", "100"), {ACK, C});
    r.exchange(block(1, file, 128), {ACK});
    r.exchange({EOT}, {ACK, C});
    r.link.answerAnythingWith({0x41});
    EXPECT_EQ(r.result(), 100u);
    EXPECT_EQ(r.end, BatchEnd::kUnclosed);
    EXPECT_EQ(r.kept.files.size(), 1u);
    EXPECT_LT(r.link.now(), 4000u * (kNextHeaderTries + 1));
    EXPECT_EQ(r.traceEnd(3), (Lines{"> 18", "> 18", "pause 1"}));
}
