// The waits of a production-line port on a scripted link: when a VMC counts
// as gone, which answers make the next one's identity, and what a VMC that
// answers after a run is, on the virtual clock.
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
        unsigned char identity[bootloader::kIdentityBytes];
        ScriptedLink lost;
        lost.expectRepeated({kProbe}).loseLineAt(300);
        lost.keepTrace(false);
        EXPECT_EQ(forBootloader ? station::waitForBootloader(lost, nullptr, identity, id)
                                : station::waitUntilGone(lost, nullptr),
                  station::Wait::Lost);
        EXPECT_EQ(lost.now(), 300u);

        WakeEvent stop;
        stop.raise();
        ScriptedLink stopped;
        stopped.expectRepeated({kProbe});
        EXPECT_EQ(forBootloader ? station::waitForBootloader(stopped, &stop, identity, id)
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
    unsigned char got[bootloader::kIdentityBytes];
    ASSERT_EQ(station::waitForBootloader(link, nullptr, got, id), station::Wait::Done);
    EXPECT_EQ(Bytes(got, got + sizeof got), identity);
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
    unsigned char got[bootloader::kIdentityBytes];
    ASSERT_EQ(station::waitForBootloader(link, nullptr, got, id), station::Wait::Done);
    EXPECT_EQ(Bytes(got, got + sizeof got), identity);
    EXPECT_EQ(std::string(id), idOf(identity));
    EXPECT_EQ(link.writes(), 3u);
}

TEST(StationAfterRun, OnlyTheSameVmcBeforeItLeftComesBack) {
    // After a run of identity `last`, the line is quiet for quietMs (its new
    // firmware runs, or the unit was unplugged), then a bootloader answers
    // with `then`. Before, a VMC with the same identity string was left alone
    // however long the line had been quiet: the second unit of a model (or
    // one differing only in the 59th byte) was never updated.
    const Bytes last = identityBytes(0xA1);
    Bytes only59th = last;
    only59th.back() ^= 0x01;
    struct Case {
        const char* what;
        unsigned long long quietMs;
        Bytes then;
        station::After after;
        unsigned long long decidedBy;  // the virtual time the answer is known by
    };
    const unsigned long long gone = station::kGoneQuietMs;
    const Case cases[] = {
        // Its new firmware restarts it into its bootloader at once.
        {"restarted after 1 s", 1000, last, station::After::CameBack, 1000 + 2000},
        {"restarted after 2.9 s", gone - 100, last, station::After::CameBack, gone + 2000},
        // Quiet past the bound: it left, and what answers next is a new unit.
        {"same identity after 4 s", 4000, last, station::After::Left, gone + kProbeWaitMs},
        {"nothing more", 0, {}, station::After::Left, gone + kProbeWaitMs},
        // Answering before the bound, but another unit: all 59 bytes count.
        {"only the 59th byte differs", 1000, only59th, station::After::Other, 1000 + 2000},
        {"another identity", 1000, identityBytes(0xB2), station::After::Other, 1000 + 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedLink link;
        const int silent = static_cast<int>(c.quietMs / kProbeWaitMs);
        if (silent > 0) link.expect({kProbe}, {}, 0, silent);
        if (!c.then.empty())
            link.expectRepeated({kProbe}, concat({kHello}, c.then));
        else
            link.expectRepeated({kProbe});
        link.keepTrace(false);
        unsigned char identity[bootloader::kIdentityBytes];
        char id[bootloader::kIdChars + 1] = "";
        EXPECT_EQ(station::watchAfterRun(link, nullptr, last.data(), identity, id), c.after);
        EXPECT_LE(link.now(), c.decidedBy);
        if (c.after != station::After::Left) {
            EXPECT_EQ(Bytes(identity, identity + sizeof identity), c.then);
            EXPECT_EQ(std::string(id), idOf(c.then));
        }
        EXPECT_TRUE(link.faults().empty());
    }
}

TEST(StationAfterRun, PortGoneIsLeft) {
    ScriptedLink link;
    link.expectRepeated({kProbe}).loseLineAt(700);
    link.keepTrace(false);
    const Bytes last = identityBytes(0xA1);
    unsigned char identity[bootloader::kIdentityBytes];
    char id[bootloader::kIdChars + 1] = "";
    EXPECT_EQ(station::watchAfterRun(link, nullptr, last.data(), identity, id),
              station::After::Left);
    EXPECT_EQ(link.now(), 700u);
}

TEST(StationAfterRun, UniqueIdentitiesAreKeptWhole) {
    // --unique-ids: an identity updated on one port is known on every port,
    // by all of its 59 bytes.
    station::UpdatedUnits units;
    const Bytes a = identityBytes(0xA1);
    Bytes only59th = a;
    only59th.back() ^= 0x01;
    EXPECT_FALSE(units.has(a.data()));
    units.add(a.data());
    EXPECT_TRUE(units.has(a.data()));
    EXPECT_FALSE(units.has(only59th.data()));
}

}  // namespace
