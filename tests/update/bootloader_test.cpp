// The bootloader exchange on a scripted link: the exact bytes of detection
// and programming as hex traces, and every wait on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bootloader_traces.h"
#include "recording_view.h"
#include "reply_server.h"
#include "scripted_link.h"
#include "status/statuslog.h"
#include "update/bootloader.h"
#include "update/stages.h"
#include "update/worker.h"

using Bytes = ScriptedLink::Bytes;
using Lines = std::vector<std::string>;

namespace {

constexpr unsigned char kProbe = 0x64, kHello = 0x02, kAck = 0x0D;
const char* const kSuccess = "add:Aktualizacja oprogramowania zakonczona sukcesem!";

// The identity the simulated VMCs use: A1 00 3F, then 1, 2, 3 ...
Bytes identityBytes() {
    Bytes id{0xA1, 0x00, 0x3F};
    for (unsigned char b = 1; id.size() < bootloader::kIdentityBytes; ++b) id.push_back(b);
    return id;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

std::string joined(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class BootloaderTest : public ::testing::Test {
protected:
    RecordingView window;
    const std::unique_ptr<::Run> run{new ::Run(&window)};
    std::atomic<int32_t>& progress = run->progress;
    ScriptedLink link;

    void SetUp() override {
        // the line detection replaces, as the worker leaves it
        run->log.cLog("Czekam na uruchomienie VMC...");
    }

    // The stages on a link of the test's, with the image text given as the
    // download would have left it in the run.
    FlashReport programFlash(Link& l, const unsigned char* text, uint32_t chars,
                             const WakeEvent* stop = nullptr) {
        const uint32_t stored = std::min<uint32_t>(chars, kImageTextBytes);
        std::memcpy(run->obraz, text, stored);
        if (stored < kImageTextBytes) run->obraz[stored] = 0;
        run->xmega_image_size = chars;
        run->link = &l;
        run->options.stop = stop;
        return ::programFlash(*run);
    }
    unsigned char detectVmc(Link& l, unsigned char* identity, const WakeEvent* stop = nullptr) {
        run->link = &l;
        run->options.stop = stop;
        return ::detectVmc(*run, identity);
    }

    FlashReport flash(const std::vector<unsigned char>& image) {
        std::string text = hexText(image);
        link.setTimeOut(bootloader::kProbeTimeoutMs);
        return programFlash(link, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<uint32_t>(text.size()));
    }
};

}  // namespace

// The whole programming exchange of a VMC that acknowledges everything, for
// image sizes around the block size, against the stored traces.
TEST_F(BootloaderTest, ProgrammingTracesMatchTheStoredOnes) {
    for (const auto& c : kFlashTraces) {
        SCOPED_TRACE(c.name);
        ScriptedLink fresh;
        fresh.answerAnythingWith({kAck});
        std::string text = hexText(pattern(c.imageBytes));
        fresh.setTimeOut(bootloader::kProbeTimeoutMs);
        FlashReport r = programFlash(fresh, reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<uint32_t>(text.size()));
        // VMC_WRITE_TRACES=DIR writes the traces anew, for a change that is
        // meant to change the bytes on the wire; review them before committing.
        if (const char* dir = std::getenv("VMC_WRITE_TRACES")) {
            std::ofstream(std::string(dir) + "/" + c.name + ".trace", std::ios::binary)
                << joined(fresh.trace());
            continue;
        }
        EXPECT_EQ(joined(fresh.trace()), c.trace);
        EXPECT_EQ(r.missedAcks, 0u);
        EXPECT_EQ(r.blocks, (c.imageBytes + 511) / 512);
    }
}

TEST_F(BootloaderTest, BlockLengthsAreSentHighByteFirst) {
    // 1000 bytes: 512, then 0x01 0xE8; 700 bytes: 512, then 0x00 0xBC.
    for (auto [size, high, low] : {std::tuple{1000, 0x01, 0xE8}, std::tuple{700, 0x00, 0xBC}}) {
        SCOPED_TRACE(size);
        ScriptedLink l;
        auto image = pattern(static_cast<size_t>(size));
        Bytes last{0x42, static_cast<unsigned char>(high), static_cast<unsigned char>(low), 0x46};
        last.insert(last.end(), image.begin() + 512, image.end());
        Bytes first{0x42, 0x02, 0x00, 0x46};
        first.insert(first.end(), image.begin(), image.begin() + 512);
        l.expect({0x65}, {kAck}).expect({0x41, 0x00, 0x00}, {kAck});
        l.expect(first, {kAck}).expect(last, {kAck}).expect({0x45}, {kAck});
        std::string text = hexText(image);
        programFlash(l, reinterpret_cast<const unsigned char*>(text.data()),
                     static_cast<uint32_t>(text.size()));
        EXPECT_TRUE(l.scriptDone());
        EXPECT_EQ(l.faults(), Lines{});
    }
}

TEST_F(BootloaderTest, VmcThatNeverAcknowledgesGetsEveryCommandAfterTheFullWait) {
    // No reply at all: every command still goes out, each after the previous
    // one's 4000 ms wait, with the 500 ms and 100 ms pauses between.
    FlashReport r = flash(pattern(1024));
    Lines wire;
    for (const auto& line : link.trace())
        if (line.rfind("> ", 0) == 0) wire.push_back(line.substr(0, 10));
    EXPECT_EQ(wire, (Lines{"> 65", "> 41 00 00", "> 42 02 00", "> 42 02 00", "> 45"}));
    EXPECT_EQ(link.now(), bootloader::kQuietBeforeEraseMs + 5 * 4000u + 500 + 100);
    int waits = 0;
    for (const auto& line : link.trace()) waits += line == "< none 4000 ms";
    EXPECT_EQ(waits, 5);
    EXPECT_EQ(r.missedAcks, 5u);
    EXPECT_EQ(window.actions(),
              (Lines{"add:Czekam na uruchomienie VMC...", "add:Kasowanie VMC...",
                     "add:Brak odpowiedzi z urzadzenia.\n", "add:Brak odpowiedzi z urzadzenia.\n",
                     "replace:Programowanie VMC... 1%", "add:Brak odpowiedzi z urzadzenia.",
                     "replace:Programowanie VMC... 51%", "add:Brak odpowiedzi z urzadzenia.",
                     "add:Brak odpowiedzi z urzadzenia.\n",
                     "add:Aktualizacja oprogramowania zakonczona z bledami!"}));
}

TEST_F(BootloaderTest, AcknowledgedRunLogsEachStage) {
    link.answerAnythingWith({kAck});
    FlashReport r = flash(pattern(1600));
    EXPECT_EQ(r.blocks, 4u);
    EXPECT_EQ(
        window.actions(),
        (Lines{"add:Czekam na uruchomienie VMC...", "add:Kasowanie VMC...",
               "replace:Kasowanie VMC... OK", "add:Programowanie VMC...",
               "replace:Programowanie VMC... 1%", "replace:Programowanie VMC... 34%",
               "replace:Programowanie VMC... 67%", "replace:Programowanie VMC... OK", kSuccess}));
    EXPECT_EQ(progress.load(), 101);
}

TEST_F(BootloaderTest, UnfitImageTextIsRefusedWithNothingSent) {
    for (std::string text : {std::string("ABC"), std::string("00G1"), std::string("12 4"),
                             std::string("0x12"), std::string(2 * kByteImageBytes + 2, '0')}) {
        SCOPED_TRACE(text.substr(0, 8));
        ScriptedLink l;
        FlashReport r = programFlash(l, reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<uint32_t>(text.size()));
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(l.writes(), 0u);
        EXPECT_EQ(window.lines().back(),
                  "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony");
    }
}

// Detection: the probe loop and the identity read.
TEST_F(BootloaderTest, ThirdProbeAnsweredThenIdentityRead) {
    const Bytes id = identityBytes();
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    link.expect({kProbe}, {}, 0, 2).expect({kProbe}, concat({kHello}, id), 5);
    unsigned char identity[bootloader::kIdentityBytes] = {};
    EXPECT_EQ(detectVmc(link, identity), kIdentityRead);
    EXPECT_EQ(Bytes(identity, identity + sizeof identity), id);
    EXPECT_EQ(link.trace(), (Lines{"> 64", "< none 40 ms", "> 64", "< none 40 ms", "> 64", "< 02",
                                   "< " + hexBytes(id.data(), id.size()), "< none 40 ms"}));
    EXPECT_EQ(window.actions(),
              (Lines{"add:Czekam na uruchomienie VMC...", "replace:Wykrywanie VMC... OK"}));
    char text[bootloader::kIdChars + 1];
    bootloader::formId(identity, text);
    EXPECT_EQ(std::strlen(text), 118u);
    EXPECT_EQ(std::string(text, 8), "05A1003F");
}

TEST_F(BootloaderTest, OtherBytesBeforeTheProbeAnswerAreIgnored) {
    const Bytes id = identityBytes();
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    link.expect({kProbe}, {0x00}).expect({kProbe}, {0xFF}).expect({kProbe}, concat({kHello}, id));
    unsigned char identity[bootloader::kIdentityBytes] = {};
    EXPECT_EQ(detectVmc(link, identity), kIdentityRead);
    EXPECT_EQ(Bytes(identity, identity + sizeof identity), id);
}

TEST_F(BootloaderTest, ShortIdentityIsNotIdentified) {
    const Bytes id = identityBytes();
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    // Asked three times: a cut identity may follow a stray 0x02.
    link.expect({kProbe}, concat({kHello}, Bytes(id.begin(), id.begin() + 30)), 0, 3);
    unsigned char identity[bootloader::kIdentityBytes] = {};
    EXPECT_EQ(detectVmc(link, identity), kBootloaderAnswered);
    EXPECT_TRUE(link.scriptDone());
    EXPECT_EQ(link.faults(), Lines{});
    // The read gives up 20 ms after the 30th byte.
    EXPECT_EQ(link.trace().back(), "< " + hexBytes(id.data(), 30) + " then none 20 ms");
    EXPECT_EQ(window.actions(),
              (Lines{"add:Czekam na uruchomienie VMC...", "replace:Wykrywanie VMC... OK",
                     "add:Brak odpowiedzi z urzadzenia"}));
}

// A stray 0x02 on the line before the VMC's answer: read as the answer, it
// would shift the identity by one byte and ask the server for another
// device's firmware. The byte left behind gives it away; the next answer is
// read in step, and only an identity two answers agree on is taken.
TEST_F(BootloaderTest, StrayHelloBeforeTheAnswerNeverBecomesTheIdentity) {
    const Bytes id = identityBytes();
    const Bytes answer = concat({kHello}, id);
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    link.arrive({kHello}, 0);
    link.expect({kProbe}, answer, 1).expect({kProbe}, answer, 1).expect({kProbe}, answer, 1);
    unsigned char identity[bootloader::kIdentityBytes] = {};
    ASSERT_EQ(detectVmc(link, identity), kIdentityRead);
    EXPECT_EQ(Bytes(identity, identity + sizeof identity), id);
    EXPECT_EQ(link.faults(), Lines{});
}

// A stray 0x02 read as the answer to a probe that the bootloader (not yet
// listening) left unanswered: no identity follows it. Probing goes on, and
// the next probe's answer is read whole.
TEST_F(BootloaderTest, StrayHelloWithoutAnIdentityIsProbedPast) {
    const Bytes id = identityBytes();
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    link.arrive({kHello}, 0);
    link.expect({kProbe}).expect({kProbe}, concat({kHello}, id));
    unsigned char identity[bootloader::kIdentityBytes] = {};
    ASSERT_EQ(detectVmc(link, identity), kIdentityRead);
    EXPECT_EQ(Bytes(identity, identity + sizeof identity), id);
    EXPECT_TRUE(link.scriptDone());
    EXPECT_EQ(link.faults(), Lines{});
    EXPECT_EQ(window.actions(),
              (Lines{"add:Czekam na uruchomienie VMC...", "replace:Wykrywanie VMC... OK"}));
}

// A VMC that answers every probe 60 ms late, on a line that takes time for
// each byte: the host has probed several times before the first answer, and
// answers keep coming after the identity was read. With a download that takes
// no time the erase follows at once; none of those answers may pass for its
// acknowledgement.
TEST_F(BootloaderTest, LateProbeAnswersDoNotReachTheErase) {
    constexpr unsigned long kLateMs = 60;
    constexpr unsigned kBytesPerMsAt115200 = 11;
    const Bytes id = identityBytes();
    const auto image = pattern(512);
    Bytes block{0x42, 0x02, 0x00, 0x46};
    block.insert(block.end(), image.begin(), image.end());
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    link.paceReplies(kBytesPerMsAt115200);
    link.expectRepeated({kProbe}, concat({kHello}, id), kLateMs);
    link.expect({0x65}, {kAck}).expect({0x41, 0x00, 0x00}, {kAck});
    link.expect(block, {kAck}).expect({0x45}, {kAck});
    unsigned char identity[bootloader::kIdentityBytes] = {};
    ASSERT_EQ(detectVmc(link, identity), kIdentityRead);
    EXPECT_EQ(Bytes(identity, identity + sizeof identity), id);
    std::string text = hexText(image);
    FlashReport r = programFlash(link, reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<uint32_t>(text.size()));
    EXPECT_EQ(r.missedAcks, 0u);
    EXPECT_TRUE(link.scriptDone());
    EXPECT_EQ(link.faults(), Lines{});
    EXPECT_EQ(window.lines().back(), "Aktualizacja oprogramowania zakonczona sukcesem!");
}

// Before the erase the line must be quiet for the whole wait; bytes that come
// meanwhile start it again, and are thrown away.
TEST_F(BootloaderTest, EraseWaitsForAQuietLine) {
    link.arrive({0x02, 0xA1}, 300).arrive({0x00}, 700);
    link.expect({0x65}, {kAck});
    EXPECT_EQ(bootloader::settleLine(link), bootloader::Result::Ok);
    EXPECT_EQ(bootloader::erase(link), bootloader::Result::Ok);
    EXPECT_EQ(link.trace(),
              (Lines{"< 02", "< A1", "< 00", "< none 500 ms", "clear", "> 65", "< 0D"}));
    EXPECT_EQ(link.now(), 700u + bootloader::kQuietBeforeEraseMs);
}

// Answers to extra probes (a VMC that answers late, so the host probed again)
// follow the identity: the same identity twice is taken.
TEST_F(BootloaderTest, SecondAnswerBehindTheIdentityConfirmsIt) {
    const Bytes id = identityBytes();
    const Bytes answer = concat({kHello}, id);
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    // The first probe is answered 50 ms late, after the second went out.
    link.expect({kProbe}, answer, 50).expect({kProbe}, answer, 0, 3);
    unsigned char identity[bootloader::kIdentityBytes] = {};
    ASSERT_EQ(detectVmc(link, identity), kIdentityRead);
    EXPECT_EQ(Bytes(identity, identity + sizeof identity), id);
    EXPECT_EQ(window.actions(),
              (Lines{"add:Czekam na uruchomienie VMC...", "replace:Wykrywanie VMC... OK"}));
}

// What waits on the line when a command goes out (an identity answer to an
// extra probe, noise, a late acknowledgement) is not its acknowledgement.
TEST_F(BootloaderTest, BytesWaitingOnTheLineAreNotAcknowledgements) {
    Bytes leftover = concat({kHello}, identityBytes());
    leftover.push_back(kAck);  // a CR among them must not pass for the erase's
    link.arrive(leftover, 0);
    link.expect({0x65}).expect({0x41, 0x00, 0x00}, {kAck});
    link.answerAnythingWith({kAck});
    FlashReport r = flash(pattern(512));
    // The erase got no reply of its own: it is missed, and only it.
    EXPECT_EQ(r.missedAcks, 1u);
    EXPECT_EQ(window.lines()[2], "Brak odpowiedzi z urzadzenia.\n");
}

// A line that stops taking bytes (the VMC or the adapter stopped reading):
// every command counts as unacknowledged, no reply is waited for, and the
// run ends instead of hanging.
TEST_F(BootloaderTest, CommandsTheLineDoesNotTakeCountAsMissedAcknowledgements) {
    link.answerAnythingWith({kAck});
    link.stopTakingWrites();
    FlashReport r = flash(pattern(1024));
    EXPECT_EQ(r.missedAcks, 5u);
    EXPECT_EQ(window.lines().back(), "Aktualizacja oprogramowania zakonczona z bledami!");
    bool written = false;  // reads before the first write are the quiet wait's
    for (const auto& line : link.trace()) {
        written = written || line.rfind("> ", 0) == 0;
        if (written) {
            EXPECT_EQ(line.rfind("< ", 0), std::string::npos) << line;
        }
    }
}

// An empty image (SIZE 0, empty FILE, the sum of the empty text: what a cut
// upload on the server gives) never reaches the erase.
TEST_F(BootloaderTest, EmptyImageIsRefusedBeforeTheErase) {
    FlashReport r = programFlash(link, reinterpret_cast<const unsigned char*>(""), 0);
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(link.writes(), 0u);
    EXPECT_EQ(window.lines().back(),
              "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony");
}

TEST_F(BootloaderTest, SilentLineIsProbedTenThousandTimesForAbout400Seconds) {
    link.setTimeOut(bootloader::kProbeTimeoutMs);
    link.keepTrace(false);
    link.expect({kProbe}, {}, 0, bootloader::kProbeCount);
    unsigned char identity[bootloader::kIdentityBytes] = {};
    EXPECT_EQ(detectVmc(link, identity), kNothingDetected);
    EXPECT_TRUE(link.scriptDone());
    EXPECT_EQ(link.writes(), 10000u);
    // 10000 one-byte reads of 40 ms, then the 59-byte read of 59 * 20 + 20 ms.
    EXPECT_EQ(link.now(), 10000u * 40 + 1200);
    EXPECT_EQ(window.actions(),
              (Lines{"add:Czekam na uruchomienie VMC...", "add:Brak odpowiedzi z urzadzenia"}));
}

TEST(BytesToHexString, WritesUpperCasePairsAndEndsWithNul) {
    unsigned char in[] = {0x00, 0xAB, 0x7F};
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_STREQ(bytesToHexString(out, in, 3), "00AB7F");
}

TEST(BytesToHexString, CountZeroWritesNothing) {
    char out[4] = {'x', 'y', 'z', '\0'};
    bytesToHexString(out, nullptr, 0);
    EXPECT_STREQ(out, "xyz");
}

namespace {

// Sets the run's stop flag once the host has made `after` writes, as a Ctrl-C
// would arrive in the middle of the exchange.
class StoppingLink : public ScriptedLink {
public:
    StoppingLink(WakeEvent& stop, unsigned long after) : stop(stop), after(after) {}
    int write(const unsigned char* data, unsigned long count) override {
        const int r = ScriptedLink::write(data, count);
        if (writes() >= after) stop.raise();
        return r;
    }

private:
    WakeEvent& stop;
    unsigned long after;
};

}  // namespace

TEST_F(BootloaderTest, StopBetweenBlocksLeavesTheBootloaderWithoutExit) {
    WakeEvent stop;
    StoppingLink l(stop, 4);  // erase, address, two blocks
    const auto image = pattern(4 * 512);
    for (int i = 0; i < 2; i++) {
        Bytes block{0x42, 0x02, 0x00, 0x46};
        block.insert(block.end(), image.begin() + i * 512, image.begin() + (i + 1) * 512);
        if (i == 0) l.expect({0x65}, {kAck}).expect({0x41, 0x00, 0x00}, {kAck});
        l.expect(block, {kAck});
    }
    std::string text = hexText(image);
    FlashReport r = programFlash(l, reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<uint32_t>(text.size()), &stop);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.blocks, 2u);
    EXPECT_EQ(r.missedAcks, 0u);
    EXPECT_TRUE(l.scriptDone());
    EXPECT_EQ(l.faults(), Lines{}) << "something was sent after the stop";
    EXPECT_EQ(l.writes(), 4u);
    EXPECT_NE(window.lines().back(), "Aktualizacja oprogramowania zakonczona sukcesem!");
}

// A stop while the erase's acknowledgement is awaited (the serial read it
// wakes gives nothing) ends the programming there: no missing acknowledgement
// is counted or logged, and neither the address nor the exit goes out.
TEST_F(BootloaderTest, StopDuringTheEraseWaitSendsNothingMore) {
    WakeEvent stop;
    StoppingLink l(stop, 1);
    l.expect({0x65});  // the erase, not acknowledged
    std::string text = hexText(pattern(1600));
    FlashReport r = programFlash(l, reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<uint32_t>(text.size()), &stop);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.blocks, 0u);
    EXPECT_EQ(r.missedAcks, 0u);
    EXPECT_EQ(l.writes(), 1u);
    EXPECT_EQ(l.faults(), Lines{});
    EXPECT_EQ(window.lines().back(), "Kasowanie VMC...");
}

// A stop while a block's acknowledgement is awaited: the block went out and
// counts, the exit does not go out.
TEST_F(BootloaderTest, StopDuringABlocksWaitSendsNoExit) {
    WakeEvent stop;
    StoppingLink l(stop, 3);  // erase, address, the first block
    const auto image = pattern(2 * 512);
    Bytes block{0x42, 0x02, 0x00, 0x46};
    block.insert(block.end(), image.begin(), image.begin() + 512);
    l.expect({0x65}, {kAck}).expect({0x41, 0x00, 0x00}, {kAck}).expect(block);
    std::string text = hexText(image);
    FlashReport r = programFlash(l, reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<uint32_t>(text.size()), &stop);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.blocks, 1u);
    EXPECT_EQ(r.missedAcks, 0u);
    EXPECT_EQ(l.writes(), 3u);
    EXPECT_EQ(l.faults(), Lines{});
}

TEST_F(BootloaderTest, StopBeforeTheEraseSendsNothing) {
    WakeEvent stop;
    stop.raise();
    ScriptedLink l;
    std::string text = hexText(pattern(1600));
    FlashReport r = programFlash(l, reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<uint32_t>(text.size()), &stop);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.blocks, 0u);
    EXPECT_EQ(l.writes(), 0u);
}

TEST_F(BootloaderTest, StopEndsTheProbingAtOnce) {
    WakeEvent stop;
    StoppingLink l(stop, 3);
    l.setTimeOut(bootloader::kProbeTimeoutMs);
    l.expect({kProbe}, {}, 0, 3);
    unsigned char identity[bootloader::kIdentityBytes] = {};
    EXPECT_EQ(detectVmc(l, identity, &stop), kNothingDetected);
    EXPECT_EQ(l.writes(), 3u);
    EXPECT_EQ(l.faults(), Lines{});
}

// The line lost (the adapter pulled) at points of the programming: it stops
// at once, counts the blocks that went out, waits for no acknowledgement and
// says nothing of missing answers or of the end; the worker says it.
TEST_F(BootloaderTest, LostLineStopsProgrammingAtOnceAndCountsTheBlocksThatWentOut) {
    struct Case {
        const char* when;
        unsigned long afterWrites;  // 0: before anything was written, while the line settles
        uint32_t blocks;
    } cases[] = {
        {"before the erase", 0, 0}, {"after the erase", 1, 0},      {"after the address", 2, 0},
        {"after one block", 3, 1},  {"after the last block", 6, 4}, {"after the exit", 7, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        window.clear();
        ScriptedLink l;
        l.answerAnythingWith({kAck});
        if (c.afterWrites == 0)
            l.loseLineAt(bootloader::kQuietBeforeEraseMs / 2);
        else
            l.loseLineAfterWrites(c.afterWrites);
        std::string text = hexText(pattern(4 * 512));
        FlashReport r = programFlash(l, reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<uint32_t>(text.size()));
        EXPECT_TRUE(r.lost);
        EXPECT_EQ(r.blocks, c.blocks);
        EXPECT_EQ(r.missedAcks, 0u);
        EXPECT_EQ(l.writes(), c.afterWrites) << "something was sent after the line went";
        EXPECT_TRUE(l.lost());
        ASSERT_FALSE(l.trace().empty());
        EXPECT_EQ(l.trace().back().rfind("< lost after ", 0), 0u) << l.trace().back();
        // No acknowledgement is waited for once the line has gone.
        EXPECT_LE(l.now(), bootloader::kQuietBeforeEraseMs + 500 + 100);
        for (const auto& line : window.lines()) {
            EXPECT_EQ(line.rfind("Brak odpowiedzi", 0), std::string::npos) << line;
            EXPECT_EQ(line.rfind("Aktualizacja oprogramowania", 0), std::string::npos) << line;
        }
    }
}

// A line lost while probing or reading the identity ends the detection at
// once, without "Brak odpowiedzi z urzadzenia".
TEST_F(BootloaderTest, LostLineEndsTheDetectionAtOnce) {
    const Bytes id = identityBytes();
    // A silent line that goes at 100 ms (the third probe waits for its
    // answer); one answered at the second probe (40 ms), its identity cut by
    // the line going at 41 ms.
    for (bool answered : {false, true}) {
        const unsigned long long at = answered ? 41 : 100;
        SCOPED_TRACE(at);
        window.clear();
        ScriptedLink l;
        l.setTimeOut(bootloader::kProbeTimeoutMs);
        l.paceReplies(11);
        if (answered)
            l.expect({kProbe}).expectRepeated({kProbe}, concat({kHello}, id));
        else
            l.expectRepeated({kProbe});
        l.loseLineAt(at);
        unsigned char identity[bootloader::kIdentityBytes] = {};
        EXPECT_EQ(detectVmc(l, identity), kLinkLost);
        EXPECT_EQ(l.now(), at);
        for (const auto& line : window.lines())
            EXPECT_NE(line, "Brak odpowiedzi z urzadzenia") << line;
    }
}
