// The scripted link keeps the real port's time-out rule in virtual time, and
// holds the host to its script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_link.h"

using Bytes = ScriptedLink::Bytes;
using Lines = std::vector<std::string>;

struct RuleCase {
    const char* name;
    unsigned long timeoutMs;
    unsigned long count;                                                 // bytes asked for
    std::vector<std::pair<unsigned long long, unsigned char>> arrivals;  // (at ms, byte)
    int result;
    unsigned long long endsAt;  // virtual time when the read returns
};

class ScriptedLinkRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ScriptedLinkRule, ReadFollowsTheTimeOutRule) {
    const RuleCase& c = GetParam();
    ScriptedLink link;
    link.setTimeOut(c.timeoutMs);
    for (auto [at, byte] : c.arrivals) link.arrive({byte}, at);
    std::vector<unsigned char> buf(c.count);
    EXPECT_EQ(link.read(buf.data(), c.count), c.result);
    EXPECT_EQ(link.now(), c.endsAt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedLinkRule,
    ::testing::Values(
        // A silent one-byte read waits 2t; n bytes wait t * n + t.
        RuleCase{"SilentOneByte", 20, 1, {}, 0, 40},
        RuleCase{"SilentIdentity", 20, 59, {}, 0, 1200},
        RuleCase{"SilentAck", 2000, 1, {}, 0, 4000},
        // A byte within the wait is taken when it comes.
        RuleCase{"ByteAt30", 20, 1, {{30, 0x0D}}, 1, 30},
        RuleCase{"ByteJustTooLate", 20, 1, {{41, 0x0D}}, 0, 40},
        // Between two bytes at most t: a gap of 21 ms ends the read 20 ms after the first.
        RuleCase{"GapTooLong", 20, 2, {{5, 1}, {26, 2}}, 0, 25},
        RuleCase{"GapWithin", 20, 2, {{5, 1}, {25, 2}}, 1, 25},
        // Short gaps keep a read going ...
        RuleCase{"ShortGaps", 20, 3, {{15, 1}, {35, 2}, {55, 3}, {75, 4}}, 1, 55},
        // ... but t * n + t ends it: the third byte at 43 ms is past 40.
        RuleCase{"TotalBoundHolds", 10, 3, {{20, 1}, {29, 2}, {38, 3}}, 1, 38},
        RuleCase{"TotalBoundCuts", 10, 3, {{25, 1}, {34, 2}, {43, 3}}, 0, 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedLink, RepliesFollowTheWritesThatTheyAnswer) {
    ScriptedLink link;
    link.setTimeOut(2000);
    link.expect({0x65}, {0x0D}, 300).expect({0x45}, {0x0D});
    unsigned char b = 0;
    const unsigned char erase = 0x65, exitCmd = 0x45;
    // Nothing arrives before the command goes out.
    EXPECT_EQ(link.read(&b, 1), 0);
    EXPECT_EQ(link.now(), 4000u);
    link.write(&erase, 1);
    EXPECT_EQ(link.read(&b, 1), 1);
    EXPECT_EQ(b, 0x0D);
    EXPECT_EQ(link.now(), 4300u);
    link.pause(500);
    link.write(&exitCmd, 1);
    EXPECT_EQ(link.read(&b, 1), 1);
    EXPECT_TRUE(link.scriptDone());
    EXPECT_EQ(link.trace(), (Lines{"< none 4000 ms", "> 65", "< 0D", "pause 500", "> 45", "< 0D"}));
    EXPECT_EQ(link.faults(), Lines{});
}

TEST(ScriptedLink, WrongBytesAndBytesPastTheScriptAreFaults) {
    ScriptedLink link;
    link.expect({0x41, 0x00, 0x00});
    const unsigned char wrong[] = {0x41, 0x00, 0x01}, more = 0x45;
    link.write(wrong, sizeof wrong);
    EXPECT_EQ(link.faults().size(), 1u);
    ScriptedLink done;
    done.write(&more, 1);
    EXPECT_EQ(done.faults(), (Lines{"past the script: wrote 45"}));
}

TEST(ScriptedLink, RunawayWritesStayFaultsAndGetTheirAnswer) {
    ScriptedLink link;
    link.setTimeOut(20);
    link.expect({0x43}, {0x06}).endRunawayWith({0x18, 0x18});
    const unsigned char c = 0x43;
    unsigned char got[2] = {};
    link.write(&c, 1);
    EXPECT_EQ(link.read(got, 1), 1);
    EXPECT_EQ(got[0], 0x06);
    link.write(&c, 1);  // past the script
    EXPECT_EQ(link.read(got, 2), 1);
    EXPECT_EQ(got[0], 0x18);
    EXPECT_EQ(got[1], 0x18);
    EXPECT_EQ(link.faults(), (Lines{"past the script: wrote 43"}));

    // A wrong byte is answered the same way, and the script waits on.
    ScriptedLink wrong;
    wrong.setTimeOut(20);
    wrong.expect({0x06}, {0x43}).endRunawayWith({0x18, 0x18});
    wrong.write(&c, 1);
    EXPECT_EQ(wrong.read(got, 2), 1);
    EXPECT_EQ(got[0], 0x18);
    EXPECT_EQ(wrong.faults().size(), 1u);
    EXPECT_FALSE(wrong.scriptDone());
}

TEST(ScriptedLink, ClearThrowsAwayOnlyWhatHasArrived) {
    ScriptedLink link;
    link.setTimeOut(20);
    link.arrive({0x02, 0x02}, 0).arrive({0x0D}, 100);
    link.clearReceived();
    unsigned char b = 0;
    EXPECT_EQ(link.read(&b, 1), 0);  // 0..40 ms: nothing left
    link.pause(60);
    EXPECT_EQ(link.read(&b, 1), 1);
    EXPECT_EQ(b, 0x0D);
}
