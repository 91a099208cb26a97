// vmc-sim as the host sees it: bytes on a raw pty, the record and the flash file.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/comport.h"
#include "vmc_sim.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Waits for bytes that must come: generous, the machine is shared.
constexpr int kReplyMs = 5000;
// Quiet spell after which no further byte is expected.
constexpr int kQuietMs = 300;
// Wait for an acknowledgement that must not come.
constexpr int kMissingAckMs = 1000;
constexpr size_t kIdentityBytes = 59;
const Bytes kProbe{0x64}, kErase{0x65}, kAddress0{0x41, 0x00, 0x00}, kExit{0x45};
constexpr unsigned char kHello = 0x02, kAck = 0x0D;

Bytes blockLoad(const Bytes& data) {
    Bytes b{0x42, static_cast<unsigned char>(data.size() >> 8),
            static_cast<unsigned char>(data.size() & 0xFF), 'F'};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + seed) & 0xFF);
    return b;
}

// The host's end of the line: a raw descriptor on the published link.
class Host {
public:
    explicit Host(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return;
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Host() {
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fd >= 0; }

    void send(const Bytes& b) {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // Up to count bytes, or fewer when none comes for timeoutMs.
    Bytes read(size_t count, int timeoutMs = kReplyMs) {
        Bytes out;
        while (out.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) break;
            unsigned char buf[256];
            const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    bool quiet() { return read(1, kQuietMs).empty(); }

    // The line has hung up: poll says so and a read gives end of file or EIO.
    bool hungUp() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kReplyMs) <= 0 || !(p.revents & POLLHUP)) return false;
        unsigned char b;
        return ::read(fd, &b, 1) <= 0;
    }

    // One command and its one-byte answer, or none within waitMs.
    bool acked(const Bytes& command, int waitMs = kReplyMs) {
        send(command);
        const Bytes r = read(1, waitMs);
        return r.size() == 1 && r[0] == kAck;
    }

private:
    int fd = -1;
};

class VmcSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = "/tmp/vmc-sim-test-XXXXXX";
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        dir = templ;
        link = dir + "/COM1";
    }
    void TearDown() override { ::rmdir(dir.c_str()); }

    std::string dir, link;
};

Bytes defaultIdentity() {
    Bytes id{0xA1, 0x00, 0x3F};
    for (unsigned char b = 1; id.size() < kIdentityBytes; ++b) id.push_back(b);
    return id;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ProbeCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<Bytes>
        answers;  // what each probe in turn gets; the last one is followed by silence
};

const std::string kCustomId(118, 'C');

std::vector<ProbeCase> probeCases() {
    const Bytes id = defaultIdentity();
    const Bytes hello = concat({kHello}, id);
    return {
        {"FirstProbeGetsHelloAndIdentity", {}, {hello}},
        {"AnswerAfterThreeIsSilentBefore", {"--answer-after", "3"}, {{}, {}, hello, hello}},
        {"NoiseAnswersTheEarlierProbes",
         {"--answer-after", "3", "--noise", "00"},
         {{0x00}, {0x00}, hello}},
        {"JunkComesRightBeforeHello", {"--junk", "00FF"}, {concat({0x00, 0xFF}, hello)}},
        {"ShortIdentity", {"--id-len", "30"}, {Bytes(hello.begin(), hello.begin() + 31)}},
        {"NoIdentityAtAll", {"--id-len", "0"}, {{kHello}}},
        {"CustomIdentity", {"--id", kCustomId}, {concat({kHello}, Bytes(kIdentityBytes, 0xCC))}},
        {"SilentAnswersNothing", {"--silent"}, {{}, {}, {}}},
    };
}

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public VmcSimTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, AnswersEachProbeAsConfigured) {
    const ProbeCase& c = GetParam();
    VmcSim sim(c.args);
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    ASSERT_TRUE(host.ok());
    for (size_t i = 0; i < c.answers.size(); ++i) {
        host.send(kProbe);
        const Bytes& want = c.answers[i];
        if (want.empty()) {
            EXPECT_TRUE(host.quiet()) << "probe " << i + 1;
        } else {
            EXPECT_EQ(host.read(want.size()), want) << "probe " << i + 1;
            EXPECT_TRUE(host.quiet()) << "extra bytes after probe " << i + 1;
        }
    }
    EXPECT_EQ(sim.count("probe"), static_cast<int>(c.answers.size()));
}

INSTANTIATE_TEST_SUITE_P(Knobs, ProbeTest, ::testing::ValuesIn(probeCases()),
                         [](const ::testing::TestParamInfo<ProbeCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(VmcSimTest, SilentDeviceAcknowledgesNothing) {
    VmcSim sim({"--silent"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_FALSE(host.acked(kErase));
    EXPECT_TRUE(sim.has("erase"));
}

// An update as the worker runs it: the image lands at address 0, block after
// block, and the flash file holds exactly its bytes once the exit is acknowledged.
TEST_F(VmcSimTest, UpdateWritesTheImageIntoTheFlashFile) {
    VmcSim sim;
    ASSERT_TRUE(sim.start(link)) << sim.error();
    const Bytes image = pattern(1000, 3);
    Host host(link);
    host.send(kProbe);
    ASSERT_EQ(host.read(1 + kIdentityBytes).size(), 1 + kIdentityBytes);
    EXPECT_TRUE(host.acked(kErase));
    EXPECT_TRUE(host.acked(kAddress0));
    EXPECT_TRUE(host.acked(blockLoad(Bytes(image.begin(), image.begin() + 512))));
    EXPECT_TRUE(host.acked(blockLoad(Bytes(image.begin() + 512, image.end()))));
    EXPECT_TRUE(host.acked(kExit));
    // Written on the exit command, before the process ends.
    EXPECT_EQ(sim.flash(), image);
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"identity 59", "erase", "address 00 00",
                                                        "block 512 F", "block 488 F", "exit"}));
    sim.stop();
    EXPECT_EQ(sim.flash(), image);
}

TEST_F(VmcSimTest, BlockLandsAtTheAddressSetAndTheNextFollowsIt) {
    VmcSim sim;
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_TRUE(host.acked({0x41, 0x01, 0x02}));  // byte 0x0102
    EXPECT_TRUE(host.acked(blockLoad({1, 2, 3})));
    EXPECT_TRUE(host.acked(blockLoad({4, 5})));
    sim.stop();
    const Bytes data{1, 2, 3, 4, 5};
    Bytes want(0x0102 + data.size(), 0xFF);
    std::copy(data.begin(), data.end(), want.begin() + 0x0102);
    EXPECT_EQ(sim.flash(), want);
    EXPECT_TRUE(sim.has("address 01 02"));
}

TEST_F(VmcSimTest, EraseBlanksWhatWasWritten) {
    VmcSim sim;
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_TRUE(host.acked(kAddress0));
    EXPECT_TRUE(host.acked(blockLoad({1, 2, 3, 4})));
    EXPECT_TRUE(host.acked(kErase));
    sim.stop();
    EXPECT_EQ(sim.flash(), Bytes(4, 0xFF));
}

TEST_F(VmcSimTest, NothingWrittenGivesAnEmptyFlashFile) {
    VmcSim sim;
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_TRUE(host.acked(kErase));
    EXPECT_TRUE(host.acked(kExit));
    sim.stop();
    std::FILE* f = std::fopen(sim.flashPath().c_str(), "rb");
    ASSERT_NE(f, nullptr) << "flash file not written";
    std::fclose(f);
    EXPECT_TRUE(sim.flash().empty());
}

TEST_F(VmcSimTest, BlockPastTheEndOfFlashIsNotAcknowledged) {
    VmcSim sim({"--flash-size", "1024"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_TRUE(host.acked({0x41, 0x03, 0x00}));
    EXPECT_FALSE(host.acked(blockLoad(pattern(512, 1))));
    EXPECT_TRUE(sim.has("error block past end of flash"));
    // The line stays in step: the next command is understood.
    EXPECT_TRUE(host.acked(blockLoad(pattern(256, 1))));
    sim.stop();
    EXPECT_EQ(sim.flash().size(), 1024u);
}

TEST_F(VmcSimTest, UnknownBytesAreRecordedAndIgnored) {
    VmcSim sim;
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    host.send({0x7A, 0x00});
    EXPECT_TRUE(host.quiet());
    EXPECT_TRUE(host.acked(kErase));
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"unknown 7A", "unknown 00", "erase"}));
}

struct AckCase {
    const char* name;
    std::vector<std::string> args;
    bool erase, address, block, exit;  // acknowledged?
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class AckTest : public VmcSimTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckTest, AcknowledgesOnlyWhatItShould) {
    const AckCase& c = GetParam();
    VmcSim sim(c.args);
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    // A missing answer is awaited for a shorter spell; one that came late
    // would still show, as the answer to the next command.
    auto wait = [](bool expected) { return expected ? kReplyMs : kMissingAckMs; };
    EXPECT_EQ(host.acked(kErase, wait(c.erase)), c.erase);
    EXPECT_EQ(host.acked(kAddress0, wait(c.address)), c.address);
    EXPECT_EQ(host.acked(blockLoad(pattern(16, 0)), wait(c.block)), c.block);
    EXPECT_EQ(host.acked(kExit, wait(c.exit)), c.exit);
    EXPECT_TRUE(host.quiet());
    // Unacknowledged or not, every command was taken.
    EXPECT_EQ(sim.commands(),
              (std::vector<std::string>{"erase", "address 00 00", "block 16 F", "exit"}));
    EXPECT_EQ(sim.flash(), pattern(16, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, AckTest,
    ::testing::Values(
        AckCase{"All", {}, true, true, true, true},
        AckCase{"NoAck", {"--no-ack"}, false, false, false, false},
        AckCase{"NoAckForAddressExit", {"--no-ack-for", "address,exit"}, true, false, true, false},
        AckCase{"NoAckForEraseBlock", {"--no-ack-for=erase,block"}, false, true, false, true}),
    [](const ::testing::TestParamInfo<AckCase>& i) { return std::string(i.param.name); });

double secondsFor(Host& host, const Bytes& command) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(host.acked(command));
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Lower bounds only: a late answer on a busy machine must not fail the test.
TEST_F(VmcSimTest, AckDelayHoldsEveryAcknowledgement) {
    VmcSim sim({"--ack-delay", "400"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_GE(secondsFor(host, kErase), 0.39);
    EXPECT_GE(secondsFor(host, kAddress0), 0.39);
}

TEST_F(VmcSimTest, WriteTimeDelaysOnlyBlocks) {
    VmcSim sim({"--write-ms", "400"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_LT(secondsFor(host, kErase), 0.39 + kReplyMs / 1000.0);
    EXPECT_GE(secondsFor(host, blockLoad(pattern(8, 0))), 0.39);
    EXPECT_GE(secondsFor(host, blockLoad(pattern(8, 0))), 0.39);
}

TEST_F(VmcSimTest, PaceLimitsBytesFromTheHost) {
    // 8 blocks of 516 bytes at 11520 bytes/s: at least 0.358 s.
    VmcSim sim({"--pace", "115200"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    const auto t0 = Clock::now();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(host.acked(blockLoad(pattern(512, i))));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(s, 0.9 * 8 * 516 / 11520.0);
    EXPECT_LT(s, 10.0);
}

TEST_F(VmcSimTest, PaceLimitsBytesToTheHost) {
    // 60 bytes of answer at 120 bytes/s: at least half a second.
    VmcSim sim({"--pace", "1200"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    const auto t0 = Clock::now();
    host.send(kProbe);
    EXPECT_EQ(host.read(60, 2000).size(), 60u);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.9 * 60 / 120.0);
}

TEST_F(VmcSimTest, SurvivesTheHostClosingAndReopeningThePort) {
    VmcSim sim;
    ASSERT_TRUE(sim.start(link)) << sim.error();
    for (int i = 0; i < 3; ++i) {
        Host scan(link);  // the port search: open and close
        ASSERT_TRUE(scan.ok());
    }
    {
        Host first(link);
        EXPECT_TRUE(first.acked(kErase));
    }
    Host again(link);
    ASSERT_TRUE(again.ok());
    again.send(kProbe);
    EXPECT_EQ(again.read(1 + kIdentityBytes).size(), 1 + kIdentityBytes);
    EXPECT_TRUE(sim.running());
}

TEST_F(VmcSimTest, VanishesAfterTheGivenBlocks) {
    VmcSim sim({"--vanish-after-blocks", "2"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_TRUE(host.acked(blockLoad(pattern(512, 0))));
    EXPECT_TRUE(host.acked(blockLoad(pattern(512, 1))));
    ASSERT_TRUE(sim.waitForExit(kReplyMs));
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << "link still there";
    // The line is hung up: nothing more comes from it.
    EXPECT_TRUE(host.quiet());
    EXPECT_TRUE(sim.has("vanish"));
    EXPECT_EQ(sim.flash().size(), 1024u);
}

// The adapter pulled while the VMC writes: the block is stored, no
// acknowledgement comes, and the host's line hangs up at once.
TEST_F(VmcSimTest, PullAfterBlocksHangsUpTheLineWithoutTheAcknowledgement) {
    VmcSim sim({"--pull-after-blocks", "2"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_TRUE(host.acked(blockLoad(pattern(512, 0))));
    host.send(blockLoad(pattern(512, 1)));
    EXPECT_TRUE(host.hungUp());
    ASSERT_TRUE(sim.waitForExit(kReplyMs));
    EXPECT_TRUE(sim.has("pull"));
    EXPECT_EQ(sim.count("block 512 F"), 2);
    EXPECT_EQ(sim.flash().size(), 1024u);
}

TEST_F(VmcSimTest, ExitAfterExitEndsWithTheFlashWritten) {
    VmcSim sim({"--exit-after-exit"});
    ASSERT_TRUE(sim.start(link)) << sim.error();
    Host host(link);
    EXPECT_TRUE(host.acked(kAddress0));
    EXPECT_TRUE(host.acked(blockLoad(pattern(100, 5))));
    EXPECT_TRUE(host.acked(kExit));
    ASSERT_TRUE(sim.waitForExit(kReplyMs));
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << "link still there";
    EXPECT_EQ(sim.flash(), pattern(100, 5));
}

TEST_F(VmcSimTest, StopRemovesTheLinkAndReplacesAStaleOne) {
    ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0);
    VmcSim sim;
    ASSERT_TRUE(sim.start(link)) << sim.error();
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.slavePath());
    sim.stop();
    EXPECT_NE(::access(link.c_str(), F_OK), 0);
    EXPECT_FALSE(sim.running());
}

TEST_F(VmcSimTest, BadOptionsDoNotStart) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--id", "A1003F"},
                                                                  {"--id-len", "60"},
                                                                  {"--noise", "0"},
                                                                  {"--no-ack-for", "probe"},
                                                                  {"--bogus"}}) {
        VmcSim sim(args);
        EXPECT_FALSE(sim.start(link)) << args[0];
        EXPECT_NE(::access(link.c_str(), F_OK), 0);
    }
}

// The updater's own port code against the simulator: the port search's open
// and close, then the run's open, probe and erase.
TEST_F(VmcSimTest, ServesTheUpdatersPortAcrossCloseAndReopen) {
    VmcSim sim;
    ASSERT_TRUE(sim.start(link)) << sim.error();
    ComPort port;
    ASSERT_EQ(port.open(link.c_str(), 115200, 20), 1);
    EXPECT_EQ(port.close(), 1);
    ASSERT_EQ(port.open(link.c_str(), 115200, 20), 1);
    unsigned char probe = 0x64, erase = 0x65, reply[1 + kIdentityBytes] = {};
    EXPECT_EQ(port.write(&probe, 1), 1);
    ASSERT_EQ(port.setTimeOut(1000), 1);
    EXPECT_EQ(port.read(reply, sizeof reply), 1);
    EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{kHello, 0xA1, 0x00, 0x3F}));
    EXPECT_EQ(port.write(&erase, 1), 1);
    EXPECT_EQ(port.read(reply, 1), 1);
    EXPECT_EQ(reply[0], kAck);
    port.close();
}

}  // namespace

// The timing line accounts for the stretch from the erase to the exit's
// acknowledgement: the bytes after the erase each way, the flash writes, and
// the whole no shorter than those at the pace.
TEST_F(VmcSimTest, TimingAccountsForEraseToExitAcknowledged) {
    const std::string timing = dir + "/timing";
    {
        VmcSim sim({"--pace", "1200", "--write-ms", "100", "--timing", timing});
        ASSERT_TRUE(sim.start(link)) << sim.error();
        Host host(link);
        ASSERT_TRUE(host.acked(kErase));
        ASSERT_TRUE(host.acked(kAddress0));
        ASSERT_TRUE(host.acked(blockLoad(pattern(8, 1))));
        ASSERT_TRUE(host.acked(blockLoad(pattern(8, 2))));
        ASSERT_TRUE(host.acked(kExit));
        sim.stop();
    }
    FILE* f = std::fopen(timing.c_str(), "r");
    ASSERT_NE(f, nullptr) << "no timing written";
    double whole = 0, paced = 0, paused = 0, lag = 0, waiting = 0;
    unsigned long in = 0, out = 0;
    const int got = std::fscanf(f,
                                "timing: erase to exit acknowledged %lf s; bytes in %lu, out %lu: "
                                "%lf s at the pace; pauses %lf s; lag %lf s; waiting for the host "
                                "%lf s",
                                &whole, &in, &out, &paced, &paused, &lag, &waiting);
    std::fclose(f);
    std::remove(timing.c_str());
    ASSERT_EQ(got, 7);
    // After the erase byte: the address (3), two blocks of 4 + 8, the exit;
    // back: the five acknowledgements.
    EXPECT_EQ(in, 3u + 2 * 12 + 1);
    EXPECT_EQ(out, 5u);
    EXPECT_NEAR(paced, (in + out) / 120.0, 1e-3);
    EXPECT_GE(paused, 0.2);
    EXPECT_NEAR(whole, paced + paused + lag + waiting, 2e-3);
    // The pace limits the rate: the first byte of each of the four commands
    // and of each of the five answers takes no byte time of its own.
    EXPECT_GE(whole, paused + paced - (4 + 5) / 120.0);
    EXPECT_GE(lag, -(4 + 5) / 120.0 - 1e-3);
}
