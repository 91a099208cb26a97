// The waits of a production-line port on a scripted link: when a VMC counts
// as gone, and which answers make the next one's identity, on the virtual
// clock.
#include <gtest/gtest.h>

#include <string>

#include "scripted_link.h"
#include "sys/wake.h"
#include "update/bootloader.h"
#include "update/station.h"

using Bytes = ScriptedLink::Bytes;

namespace {

constexpr unsigned char kProbe = 0x64, kHello = 0x02;
// A probe that gets nothing waits this long (a one-byte read at the probe
// time-out).
constexpr unsigned long long kProbeWaitMs = 2 * bootloader::kProbeTimeoutMs;

Bytes identityBytes(unsigned char first) {
    Bytes id{first, 0x00, 0x3F};
    for (unsigned char b = 1; id.size() < bootloader::kIdentityBytes; ++b) id.push_back(b);
    return id;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string idOf(const Bytes& identity) {
    char id[bootloader::kIdChars + 1] = "";
    bootloader::formId(identity.data(), id);
    return id;
}

TEST(StationWait, VmcIsGoneOnceTheLineHasBeenQuietLongEnough) {
    const Bytes answer = concat({kHello}, identityBytes(0xA1));
    struct Case {
        const char* what;
        int answeredProbes;
        unsigned long long lastByteAt;  // noise on the line; 0: none
        unsigned long long goneAt;
    };
    const Case cases[] = {
        // No VMC at all: the whole quiet time, and no more.
        {"nothing there", 0, 0, station::kGoneQuietMs},
        // A bootloader answers every probe at once, then its VMC is unplugged:
        // the quiet time counts from the first unanswered probe.
        {"answers, then gone", 5, 0, station::kGoneQuietMs},
        // A device that talks now and then is still there; the quiet time
        // counts from its last byte (within one probe's wait).
        {"talks until 9500 ms", 0, 9500, 9500 + station::kGoneQuietMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedLink link;
        if (c.answeredProbes > 0) link.expect({kProbe}, answer, 0, c.answeredProbes);
        link.expectRepeated({kProbe});
        for (unsigned long long at = 500; at <= c.lastByteAt; at += 1000) link.arrive({0x55}, at);
        link.keepTrace(false);
        EXPECT_EQ(station::waitUntilGone(link, nullptr), station::Wait::Done);
        EXPECT_GE(link.now(), c.goneAt);
        EXPECT_LT(link.now(), c.goneAt + kProbeWaitMs);
        EXPECT_TRUE(link.faults().empty());
    }
}

TEST(StationWait, BootloaderThatKeepsAnsweringIsNeverGone) {
    // An answer to each of 60,000 probes (minutes of them): still there; gone
    // once the answers stop and the line has been quiet long enough.
    const Bytes answer = concat({kHello}, identityBytes(0xA1));
    ScriptedLink link;
    link.paceReplies(11);
    const int answers = 60000;
    link.expect({kProbe}, answer, 0, answers).expectRepeated({kProbe});
    link.keepTrace(false);
    EXPECT_EQ(station::waitUntilGone(link, nullptr), station::Wait::Done);
    EXPECT_GE(link.writes(), static_cast<unsigned long>(answers));
    EXPECT_TRUE(link.faults().empty());
}

TEST(StationWait, LostLineAndStopEndTheWaits) {
    for (bool forBootloader : {false, true}) {
        SCOPED_TRACE(forBootloader ? "waiting for a bootloader" : "waiting until gone");
        char id[bootloader::kIdChars + 1] = "";
        ScriptedLink lost;
        lost.expectRepeated({kProbe}).loseLineAt(300);
        lost.keepTrace(false);
        EXPECT_EQ(forBootloader ? station::waitForBootloader(lost, nullptr, id)
                                : station::waitUntilGone(lost, nullptr),
                  station::Wait::Lost);
        EXPECT_EQ(lost.now(), 300u);

        WakeEvent stop;
        stop.raise();
        ScriptedLink stopped;
        stopped.expectRepeated({kProbe});
        EXPECT_EQ(forBootloader ? station::waitForBootloader(stopped, &stop, id)
                                : station::waitUntilGone(stopped, &stop),
                  station::Wait::Stopped);
        EXPECT_EQ(stopped.writes(), 0u);
    }
}

TEST(StationWait, NextBootloaderIsWaitedForWithoutBound) {
    // 20 minutes of silence (far past the 400 s that one run probes for), then
    // a VMC: its identity once two answers agree, the second after a quiet line.
    const Bytes identity = identityBytes(0xB2);
    ScriptedLink link;
    const int silent = 20 * 60 * 1000 / static_cast<int>(kProbeWaitMs);
    link.expect({kProbe}, {}, 0, silent).expectRepeated({kProbe}, concat({kHello}, identity));
    link.keepTrace(false);
    char id[bootloader::kIdChars + 1] = "";
    ASSERT_EQ(station::waitForBootloader(link, nullptr, id), station::Wait::Done);
    EXPECT_EQ(std::string(id), idOf(identity));
    // Each answer is listened past for one byte more (out of step?), and the
    // line settles between the two.
    EXPECT_EQ(link.now(), (silent + 2) * kProbeWaitMs + bootloader::kQuietBeforeEraseMs);
    EXPECT_TRUE(link.faults().empty());
}

TEST(StationWait, StrayByteBeforeAnAnswerNeverMakesTheIdentity) {
    // The first answer comes behind a stray 0x02, so it reads one byte out of
    // step; only two answers alike make the identity, and they are the true one.
    const Bytes identity = identityBytes(0xC3);
    ScriptedLink link;
    link.expect({kProbe}, concat({kHello, kHello}, identity))
        .expectRepeated({kProbe}, concat({kHello}, identity));
    link.keepTrace(false);
    char id[bootloader::kIdChars + 1] = "";
    ASSERT_EQ(station::waitForBootloader(link, nullptr, id), station::Wait::Done);
    EXPECT_EQ(std::string(id), idOf(identity));
    EXPECT_EQ(link.writes(), 3u);
}

}  // namespace
