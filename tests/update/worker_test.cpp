// The update worker against a simulated VMC on a pty and a stand-in update
// server: the status log, the bytes the VMC receives, and what it ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "digest/md5.h"
#include "recording_view.h"
#include "reply_server.h"
#include "serial/comport.h"
#include "serial/portmap.h"
#include "serial/ports.h"
#include "server/http.h"
#include "server/net.h"
#include "server/retry.h"
#include "sys/sys.h"
#include "test_ports.h"
#include "update/stages.h"
#include "update/worker.h"
#include "vmc_sim.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// The port list the tests search into, as a front end keeps one.
ComPortEntry coms[kComsEntries];

const char* const kWaiting = "add:Czekam na uruchomienie VMC...";
const char* const kDetected = "replace:Wykrywanie VMC... OK";
const char* const kNoAnswer = "add:Brak odpowiedzi z urzadzenia";
const char* const kDetectFailed = "add:Wykrywanie VMC... BLAD!";
const char* const kDownloading = "add:Pobieranie aktualizacji z serwera...";
const char* const kSuccess = "add:Aktualizacja oprogramowania zakonczona sukcesem!";

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    unsigned x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return v;
}

// Everything after the given action, for the stage under test.
Lines from(const Lines& all, const std::string& first) {
    for (size_t i = 0; i < all.size(); i++)
        if (all[i] == first) return Lines(all.begin() + static_cast<long>(i), all.end());
    return {};
}

class WorkerTest : public ::testing::Test {
protected:
    fs::path dir;
    RecordingView window;
    // The run under test, writing to window; a new one for each run.
    std::unique_ptr<::Run> theRun{new ::Run(&window)};
    void freshRun() { theRun.reset(new ::Run(&window)); }

    void SetUp() override {
        dir = openPortsFolder();
        ASSERT_FALSE(dir.empty());
        updateServerHost = "127.0.0.1";
    }

    void TearDown() override {
        theRun.reset();
        closePortsFolder(dir);
    }

    std::string port(int n) const { return (dir / ("COM" + std::to_string(n))).string(); }

    // The port the front end hands to the run: COMn and the device behind it.
    ComPortEntry chosen;
    const ComPortEntry* chosenEntry = nullptr;

    void select(int n) {
        const std::string name = "COM" + std::to_string(n);
        chosen = ComPortEntry{n, portDevice(name.c_str()), "", "", ""};
        chosenEntry = &chosen;
    }

    // One run on a thread of its own, as the window starts it.
    void run() {
        std::thread worker([this] { runUpdate(*theRun, chosenEntry); });
        worker.join();
        EXPECT_EQ(theRun->finished, 1);
        EXPECT_EQ(window.button(), "Zamknij");
    }

    // The port is free again: another program can open it.
    void expectPortFree(int n) {
        ComPort other;
        EXPECT_EQ(other.open(("COM" + std::to_string(n)).c_str(), baudrate, 20), 1)
            << "the run left COM" << n << " open";
        other.close();
    }
};

// A port that does not open says why, and awaits no VMC.
TEST_F(WorkerTest, PortThatWontOpenSaysWhyAndSendsNothing) {
    select(5);  // no such port
    run();
    const Lines actions = window.actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0], "add:Wybrano COM5");
    EXPECT_EQ(actions[1].rfind("add:Nie mozna otworzyc COM5: ", 0), 0u) << actions[1];
    // Wine opens a mapped COM number whose file is missing and then refuses
    // its line settings; Windows and POSIX say that the port is not there.
    if (hostPath("/") == "/") {
        EXPECT_EQ(actions[1], "add:Nie mozna otworzyc COM5: brak takiego portu");
    }
}

TEST_F(WorkerTest, PortHeldByAnotherProgramIsNotProbed) {
    VmcSim sim;
    ASSERT_TRUE(sim.start(port(2))) << sim.error();
    ComPort holder, second;
    ASSERT_EQ(holder.open("COM2", baudrate, 20), 1);
    if (second.open("COM2", baudrate, 20))
        GTEST_SKIP() << "this platform lets a held port open again";
    select(2);
    run();
    holder.close();
    EXPECT_EQ(window.actions(), (Lines{"add:Wybrano COM2",
                                       "add:Nie mozna otworzyc COM2: zajety przez inny program"}));
    EXPECT_EQ(sim.count("probe"), 0);
}

TEST_F(WorkerTest, EmptyPortListEndsTheRunWithoutFormingAName) {
    chosenEntry = nullptr;  // an empty list has no selected entry
    run();
    EXPECT_EQ(window.actions(), (Lines{"add:Nie wybrano portu COM", kDetectFailed}));
}

TEST_F(WorkerTest, ShortIdentityIsNotIdentified) {
    VmcSim sim({"--id-len", "30"});
    ASSERT_TRUE(sim.start(port(1))) << sim.error();
    select(1);
    run();
    EXPECT_EQ(window.actions(), (Lines{"add:Wybrano COM1", kWaiting, kDetected, kNoAnswer}));
    EXPECT_EQ(window.lines(),
              (Lines{"Wybrano COM1", "Wykrywanie VMC... OK", "Brak odpowiedzi z urzadzenia"}));
    expectPortFree(1);
}

TEST_F(WorkerTest, VmcAnsweringTheThirdProbeIsIdentified) {
    // Not firmware: the run ends after the download without touching the flash.
    ReplyServer server({makeReply({"BOOT", "d", "1", "00", "", -1, {}})});
    updateServerPort = server.port();
    VmcSim sim({"--answer-after", "3"});
    ASSERT_TRUE(sim.start(port(4))) << sim.error();
    select(4);
    run();

    Lines actions = window.actions();
    ASSERT_GE(actions.size(), 5u);
    EXPECT_EQ(Lines(actions.begin(), actions.begin() + 5),
              (Lines{"add:Wybrano COM4", kWaiting, kDetected, kDownloading,
                     "replace:Pobieranie aktualizacji z serwera... (#1)"}));
    EXPECT_EQ(window.lines()[1], "Wykrywanie VMC... OK");
    EXPECT_EQ(std::strlen(theRun->id), 118u);
    EXPECT_EQ(std::string(theRun->id, 8), "05A1003F");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].rfind(
                  std::string("GET /update.php?id=") + theRun->id + " HTTP/1.1\r\n", 0),
              0u);
    expectPortFree(4);
    sim.stop();
    EXPECT_EQ(sim.count("probe"), 3);
    EXPECT_FALSE(sim.has("erase"));
}

TEST_F(WorkerTest, OtherBytesBeforeTheProbeAnswerAreIgnored) {
    ReplyServer server({makeReply({"BOOT", "d", "1", "00", "", -1, {}})});
    updateServerPort = server.port();
    VmcSim sim({"--answer-after", "2", "--noise", "00", "--junk", "00FF41"});
    ASSERT_TRUE(sim.start(port(1))) << sim.error();
    select(1);
    run();
    EXPECT_EQ(window.actions()[2], kDetected);
    EXPECT_EQ(std::string(theRun->id, 8), "05A1003F");
}

TEST_F(WorkerTest, IdentityStringLeavesOutTheLastIdentityByte) {
    std::string idHex;
    for (int i = 0; i < 59; i++) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", (i * 37 + 11) & 0xFF);
        idHex += b;
    }
    ReplyServer server({makeReply({"NONE", "d", "1", "00", "", -1, {}})});
    updateServerPort = server.port();
    VmcSim sim({"--id", idHex});
    ASSERT_TRUE(sim.start(port(1))) << sim.error();
    select(1);
    run();
    EXPECT_EQ(std::string(theRun->id), "05" + idHex.substr(0, 116));
}

struct Flashed {
    Lines stage;  // log actions from "Kasowanie VMC..." on
    std::vector<unsigned char> flash;
    Lines commands;
    int32_t progress;
};

class FlashTest : public WorkerTest {
protected:
    Flashed update(const std::string& imageText, std::vector<std::string> simArgs = {}) {
        ReplyServer server({makeReply({"FW", "d", "2.1", imageText, "", -1, {7, 100}})});
        updateServerPort = server.port();
        VmcSim sim(std::move(simArgs));
        EXPECT_TRUE(sim.start(port(1))) << sim.error();
        select(1);
        run();
        expectPortFree(1);
        sim.stop();
        return {from(window.actions(), "add:Kasowanie VMC..."), sim.flash(), sim.commands(),
                theRun->progress.load()};
    }
};

// The adapter pulled while the VMC writes the third block: the run stops at
// once, counts the three blocks that went out, waits for no acknowledgement,
// says so in one line and ends with its own outcome. The next run, with the
// VMC back on the line, updates it whole.
TEST_F(FlashTest, PulledLineEndsTheRunAndTheNextRunUpdatesTheVmcWhole) {
    const auto image = pattern(8 * 512);
    const std::string reply = makeReply({"FW", "d", "2.2", hexText(image), "", -1, {}});
    ReplyServer server({reply, reply});
    updateServerPort = server.port();
    const auto runOnce = [this](RunReport& report) {
        Outcome outcome = Outcome::NoVmc;
        std::thread worker([&] {
            outcome = runUpdate(*theRun, chosenEntry);
            report = theRun->report;
        });
        worker.join();
        return outcome;
    };

    VmcSim pulled({"--pull-after-blocks", "3"});
    ASSERT_TRUE(pulled.start(port(1))) << pulled.error();
    select(1);
    RunReport first;
    EXPECT_EQ(runOnce(first), Outcome::LinkLost);
    ASSERT_TRUE(pulled.waitForExit(10000));
    EXPECT_EQ(pulled.count("block 512 F"), 3);
    EXPECT_EQ(first.blocks, 3u);
    EXPECT_EQ(first.missedAcks, 0u);
    const Lines log = window.lines();
    EXPECT_EQ(log.back(), "Utracono polaczenie z VMC - wlacz VMC ponownie i powtorz aktualizacje");
    for (const auto& line : log) {
        EXPECT_EQ(line.rfind("Brak odpowiedzi", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("Aktualizacja oprogramowania", 0), std::string::npos) << line;
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), log.back()), 1);

    window.clear();
    freshRun();
    VmcSim back;
    ASSERT_TRUE(back.start(port(1))) << back.error();
    select(1);  // the VMC's new line
    RunReport second;
    EXPECT_EQ(runOnce(second), Outcome::Updated);
    expectPortFree(1);
    back.stop();
    EXPECT_EQ(back.flash(), image);
    EXPECT_EQ(second.blocks, 8u);
    EXPECT_EQ(window.lines().back(), "Aktualizacja oprogramowania zakonczona sukcesem!");
}

TEST_F(FlashTest, ImageOfTwoFullBlocks) {
    auto image = pattern(1024);
    Flashed f = update(hexText(image));
    EXPECT_EQ(f.stage, (Lines{"add:Kasowanie VMC...", "replace:Kasowanie VMC... OK",
                              "add:Programowanie VMC...", "replace:Programowanie VMC... 1%",
                              "replace:Programowanie VMC... 51%", "replace:Programowanie VMC... OK",
                              kSuccess}));
    EXPECT_EQ(f.flash, image);
    EXPECT_EQ(f.progress, 51);
    EXPECT_EQ(window.versions(), Lines{"2.1"});
    EXPECT_EQ(window.sizes(), Lines{"1024"});
}

TEST_F(FlashTest, ShorterLastBlockEndsProgressAt101) {
    auto image = pattern(1600);
    Flashed f = update(hexText(image, false));
    EXPECT_EQ(
        from(f.stage, "replace:Programowanie VMC... 1%"),
        (Lines{"replace:Programowanie VMC... 1%", "replace:Programowanie VMC... 34%",
               "replace:Programowanie VMC... 67%", "replace:Programowanie VMC... OK", kSuccess}));
    EXPECT_EQ(f.flash, image);
    EXPECT_EQ(f.progress, 101);
}

TEST_F(FlashTest, HundredBlocksReach100Percent) {
    auto image = pattern(100 * 512);
    Flashed f = update(hexText(image));
    ASSERT_GE(f.stage.size(), 3u);
    EXPECT_EQ(f.stage[f.stage.size() - 3], "replace:Programowanie VMC... 100%");
    EXPECT_EQ(f.flash, image);
    EXPECT_EQ(f.progress, 100);
}

TEST_F(FlashTest, ImageSizesGoOutInTheRightBlocks) {
    for (size_t n : {1u, 511u, 512u, 513u, 700u, 1000u}) {
        SCOPED_TRACE(n);
        auto image = pattern(n);
        window.clear();
        freshRun();
        Flashed f = update(hexText(image));
        EXPECT_EQ(f.flash, image);
        EXPECT_EQ(f.progress,
                  n % 512 ? 101 : static_cast<int32_t>((n / 512 - 1) * 100 / (n / 512) + 1));
        EXPECT_EQ(f.stage.back(), kSuccess);
    }
}

// The reply of a cut upload: SIZE 0, an empty FILE and the sum of the empty
// text. It passes the digest check, and must still leave the VMC as it is.
TEST_F(FlashTest, EmptyImageIsRefusedAndTheVmcKeepsItsFirmware) {
    Flashed f = update("");
    EXPECT_TRUE(f.stage.empty()) << "the erase began";
    EXPECT_EQ(window.lines().back(),
              "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony");
    EXPECT_EQ(f.commands, Lines{"identity 59"});
}

TEST_F(FlashTest, ImageThatCannotBeRightNeverErasesTheVmc) {
    // Each passes the digest check: the server's sum is that of the bad text.
    for (const std::string& text :
         {std::string("ABC"), std::string("00G1"), std::string("12 4"), std::string("0x12")}) {
        SCOPED_TRACE(text);
        window.clear();
        freshRun();
        ReplyServer server({makeReply({"FW", "d", "1", text, "", -1, {}})});
        updateServerPort = server.port();
        VmcSim sim;
        ASSERT_TRUE(sim.start(port(1))) << sim.error();
        select(1);
        run();
        EXPECT_EQ(window.lines().back(),
                  "Nieprawidlowy obraz oprogramowania - VMC nie zostal zmieniony");
        expectPortFree(1);
        sim.stop();  // the record is complete once the simulator has ended
        EXPECT_EQ(sim.commands(), Lines{"identity 59"});
    }
}

// Firmware larger than the updater takes, in a whole reply that matches its
// sum: asking again would bring the same, so it is refused at once, before
// the erase, with the reason.
TEST_F(WorkerTest, ImageLargerThanTheUpdaterTakesIsRefusedOnce) {
    const std::string big = hexText(pattern(kImageTextBytes / 2 + 1));
    ReplyServer server({makeReply({"FW", "d", "9.9", big, "", -1, {}})});
    updateServerPort = server.port();
    VmcSim sim;
    ASSERT_TRUE(sim.start(port(1))) << sim.error();
    select(1);
    run();
    expectPortFree(1);
    sim.stop();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(window.lines().back(),
              "Obraz oprogramowania jest za duzy (200001 B, najwiecej 200000 B) - VMC nie zostal "
              "zmieniony");
    EXPECT_EQ(sim.commands(), Lines{"identity 59"});
    EXPECT_TRUE(window.versions().empty());
}

// A damaged reply that states a large SIZE is asked for again as any other.
TEST_F(WorkerTest, DamagedRepliesWithALargeSizeAreAskedForAgain) {
    const std::string big = hexText(pattern(kImageTextBytes / 2 + 1));
    auto small = pattern(700);
    ReplyServer server({
        makeReply({"FW", "d", "9.9", big, std::string(32, 'a'), -1, {}}),  // other sum
        makeReply({"FW",
                   "d",
                   "9.9",
                   big.substr(0, 1000),
                   "",
                   static_cast<long>(big.size()),
                   {}}),  // SIZE beyond the text
        makeReply({"FW", "d", "3.1", hexText(small), "", -1, {}}),
    });
    updateServerPort = server.port();
    VmcSim sim;
    ASSERT_TRUE(sim.start(port(1))) << sim.error();
    select(1);
    run();
    sim.stop();
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(sim.flash(), small);
    EXPECT_EQ(window.versions(), Lines{"3.1"});
}

TEST_F(WorkerTest, WrongSumTwiceThenRightFlashesTheThirdReply) {
    auto first = pattern(600), third = pattern(800);
    std::string bad = makeReply({"FW", "d", "0.9", hexText(first), std::string(32, 'a'), -1, {}});
    ReplyServer server({bad, bad, makeReply({"FW", "d", "3.0", hexText(third), "", -1, {}})});
    updateServerPort = server.port();
    VmcSim sim;
    ASSERT_TRUE(sim.start(port(1))) << sim.error();
    select(1);
    run();
    sim.stop();
    Lines download = from(window.actions(), kDownloading);
    ASSERT_GE(download.size(), 5u);
    EXPECT_EQ(Lines(download.begin(), download.begin() + 5),
              (Lines{kDownloading, "replace:Pobieranie aktualizacji z serwera... (#1)",
                     "replace:Pobieranie aktualizacji z serwera... (#2)",
                     "replace:Pobieranie aktualizacji z serwera... (#3)",
                     "replace:Pobieranie aktualizacji z serwera... OK"}));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(sim.flash(), third);
    EXPECT_EQ(window.versions(), Lines{"3.0"});
    EXPECT_EQ(window.sizes(), Lines{"800"});
}

// A reply other than the firmware: a status, and a body sent plain with its
// Content-Length or chunked.
std::string statusReply(int code, const std::string& reason, const std::string& body,
                        bool chunkedBody) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                       "\r\nServer: nginx\r\nContent-Type: text/html\r\n";
    if (!chunkedBody)
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

// The firmware reply as a server sends it without the chunked coding.
std::string plainReply(const std::string& type, const std::string& desc, const std::string& file) {
    std::string body = "TYPE:" + type + "\r\nDESC:" + desc + "\r\nVER:5.0\r\nSUM:" + md5(file) +
                       "\r\nSIZE:" + std::to_string(file.size()) + "\r\nFILE:" + file + "\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The pauses between attempts, on a clock of the test's own: recorded, not waited.
std::vector<unsigned long> pausesTaken;
bool recordPause(unsigned long ms, const WakeEvent*) {
    pausesTaken.push_back(ms);
    return true;
}

class DownloadTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        pausesTaken.clear();
        retrySleep = recordPause;
    }
    void TearDown() override {
        retrySleep = pauseUnlessStopped;
        WorkerTest::TearDown();
    }

    // One run against these replies; the simulated VMC's record afterwards.
    VmcSim& runAgainst(ReplyServer& server) {
        updateServerPort = server.port();
        EXPECT_TRUE(sim.start(port(1))) << sim.error();
        select(1);
        run();
        expectPortFree(1);
        sim.stop();
        return sim;
    }
    VmcSim sim;
};

TEST(RetryPause, StartsAtOneSecondAndDoublesToThirtyAtMost) {
    const unsigned long expected[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (unsigned long n = 0; n < sizeof expected / sizeof expected[0]; n++)
        EXPECT_EQ(retryPauseMs(n), expected[n]) << "after " << n << " failed attempts";
    EXPECT_EQ(retryPauseMs(1000000), 30000u);
    EXPECT_EQ(retryPauseMs(~0ul), 30000u);
}

// Failed attempts are followed by growing pauses; the server's answer shows
// once per change in a line of its own above the attempt line, which keeps
// counting in place.
TEST_F(DownloadTest, FailedAttemptsPauseAndTheServersAnswerShowsOncePerChange) {
    auto image = pattern(64);
    const std::string notFound = statusReply(404, "Not Found", "Brak FW dla VMC\r\n<hr>\r\n", true);
    const std::string error = statusReply(500, "Error", "\r\nbaza\x01 niedostepna\r\n", false);
    ReplyServer server({notFound, notFound, error, error, notFound,
                        makeReply({"FW", "d", "1", hexText(image), std::string(32, 'a'), -1, {}}),
                        makeReply({"FW", "d", "2", hexText(image), "", -1, {}})});
    runAgainst(server);
    EXPECT_EQ(pausesTaken, (std::vector<unsigned long>{1000, 2000, 4000, 8000, 16000, 30000}));
    EXPECT_EQ(server.requests().size(), 7u);
    const std::string attempt = "Pobieranie aktualizacji z serwera... (#";
    EXPECT_EQ(from(window.actions(), kDownloading),
              (Lines{kDownloading, "replace:" + attempt + "1)",
                     "replace:Serwer odpowiada: 404 Brak FW dla VMC", "add:" + attempt + "1)",
                     "replace:" + attempt + "2)", "replace:" + attempt + "3)",
                     "replace 2:Serwer odpowiada: 500 baza? niedostepna",
                     "replace:" + attempt + "4)", "replace:" + attempt + "5)",
                     "replace 2:Serwer odpowiada: 404 Brak FW dla VMC", "replace:" + attempt + "6)",
                     "replace:" + attempt + "7)", "replace:Pobieranie aktualizacji z serwera... OK",
                     "add:Kasowanie VMC...", "replace:Kasowanie VMC... OK",
                     "add:Programowanie VMC...", "replace:Programowanie VMC... OK", kSuccess}));
    // One status line, where the first answer put it, above the attempt line.
    const Lines log = window.lines();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(Lines(log.begin() + 2, log.begin() + 4),
              (Lines{"Serwer odpowiada: 404 Brak FW dla VMC",
                     "Pobieranie aktualizacji z serwera... OK"}));
    EXPECT_EQ(sim.flash(), image);
}

// A reply without the chunked coding is the same reply: it is flashed at
// once, not asked for again.
TEST_F(DownloadTest, PlainReplyWithContentLengthIsFlashed) {
    auto plain = pattern(700), chunked = pattern(300);
    ReplyServer server({plainReply("FW", "plain", hexText(plain)),
                        makeReply({"FW", "d", "1", hexText(chunked), "", -1, {}})});
    runAgainst(server);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(pausesTaken.empty());
    EXPECT_EQ(sim.flash(), plain);
    EXPECT_EQ(window.versions(), Lines{"5.0"});
}

// A DESC longer than its buffer is cut; the reply is still firmware.
TEST_F(DownloadTest, OverlongDescriptionDoesNotRefuseTheReply) {
    auto first = pattern(100), second = pattern(120);
    ReplyServer server({makeReply({"FW", std::string(400, 'o'), "1", hexText(first), "", -1, {}}),
                        makeReply({"FW", "d", "2", hexText(second), "", -1, {}})});
    runAgainst(server);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(sim.flash(), first);
    EXPECT_EQ(std::string(theRun->info), std::string(kDescBytes - 1, 'o'));
}

// A server that has no firmware for the VMC answers with a reply that is not
// firmware and has no image: the run ends there, the VMC untouched.
TEST_F(DownloadTest, NotFirmwareWithoutAnImageEndsTheRun) {
    const std::string body = "TYPE:INFO\r\nDESC:brak aktualizacji\r\nSUM:" + md5("") + "\r\n";
    ReplyServer server({statusReply(200, "OK", body, true),
                        makeReply({"FW", "d", "1", hexText(pattern(50)), "", -1, {}})});
    runAgainst(server);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(window.lines().back(), "Pobieranie aktualizacji z serwera... (#1)");
    EXPECT_TRUE(window.versions().empty());
    EXPECT_FALSE(sim.has("erase"));
}

// On the real clock: a server that answers 404 is asked again only after the
// pauses, not at once (three requests take at least 1 s + 2 s).
TEST_F(WorkerTest, ServerAnswering404IsNotHammered) {
    auto image = pattern(32);
    const std::string notFound = statusReply(404, "Not Found", "no firmware\r\n", true);
    ReplyServer server(
        {notFound, notFound, makeReply({"FW", "d", "1", hexText(image), "", -1, {}})});
    updateServerPort = server.port();
    VmcSim sim;
    ASSERT_TRUE(sim.start(port(1))) << sim.error();
    select(1);
    auto start = std::chrono::steady_clock::now();
    run();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sim.stop();
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_GE(seconds, 2.9) << "the attempts did not pause";
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(sim.flash(), image);
    std::printf("three attempts against 404, 404, firmware: %.1f s\n", seconds);
}

// An identity for the stage alone: no VMC is needed to download.
const char* const kSomeId =
    "0500000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000";

// The last attempt that --attempts allows is not followed by a pause: nothing
// comes after it.
TEST_F(DownloadTest, NoPauseAfterTheLastAllowedAttempt) {
    ReplyServer server({statusReply(404, "Not Found", "no firmware\r\n", true)});
    updateServerPort = server.port();
    theRun->options.maxAttempts = 3;
    std::snprintf(theRun->id, sizeof theRun->id, "%s", kSomeId);
    EXPECT_EQ(downloadFirmware(*theRun), DownloadResult::AttemptsUsedUp);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(theRun->report.attempts, 3u);
    EXPECT_EQ(pausesTaken, (std::vector<unsigned long>{1000, 2000}));
}

// The pause between attempts is the stop's: a stop during it ends the stage
// without another request.
WakeEvent* pauseStop = nullptr;
bool stopDuringSecondPause(unsigned long ms, const WakeEvent* stop) {
    pausesTaken.push_back(ms);
    EXPECT_EQ(stop, pauseStop) << "the pause does not wait on the run's stop";
    if (pausesTaken.size() == 2) pauseStop->raise();
    return pauseUnlessStopped(0, stop);
}

TEST_F(DownloadTest, AStopDuringThePauseEndsTheStage) {
    ReplyServer server({statusReply(500, "Error", "later\r\n", true)});
    updateServerPort = server.port();
    WakeEvent stop;
    pauseStop = &stop;
    retrySleep = stopDuringSecondPause;
    theRun->options.stop = &stop;
    std::snprintf(theRun->id, sizeof theRun->id, "%s", kSomeId);
    EXPECT_EQ(downloadFirmware(*theRun), DownloadResult::Stopped);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(pausesTaken, (std::vector<unsigned long>{1000, 2000}));
}

// Nothing listens at the server's port: the window says so, once, above the
// attempt line that keeps counting; the English diagnostic goes to standard
// output as before.
TEST_F(DownloadTest, RefusedConnectionIsShownOnceInTheStatusLog) {
    unsigned short freePort = 0;
    ASSERT_EQ(netStartup(), 0);
    const netSocket probe = netListenLoopback(&freePort);
    ASSERT_NE(probe, kNoSocket);
    netClose(probe);  // nothing listens there now
    netCleanup();
    updateServerPort = freePort;
    theRun->options.maxAttempts = 3;
    std::snprintf(theRun->id, sizeof theRun->id, "%s", kSomeId);
    ::testing::internal::CaptureStdout();
    const DownloadResult result = downloadFirmware(*theRun);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, DownloadResult::AttemptsUsedUp);
    const std::string attempt = "Pobieranie aktualizacji z serwera... (#";
    const std::string refused =
        "Serwer nieosiagalny: polaczenie odrzucone (127.0.0.1:" + std::to_string(freePort) + ")";
    EXPECT_EQ(
        from(window.actions(), kDownloading),
        (Lines{kDownloading, "replace:" + attempt + "1)", "replace:" + refused,
               "add:" + attempt + "1)", "replace:" + attempt + "2)", "replace:" + attempt + "3)",
               "add:Pobieranie aktualizacji z serwera... BLAD!"}));
    EXPECT_EQ(out.rfind("connect failed with error: ", 0), 0u) << out;
}

struct TypeCase {
    const char* type;
    bool firmware;
};

class TypeCheckTest : public WorkerTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TypeCheckTest, OnlyTypesContainingFWAreFirmware) {
    auto image = pattern(16);
    ReplyServer server({makeReply({GetParam().type, "d", "7", hexText(image), "", -1, {}})});
    updateServerPort = server.port();
    VmcSim sim;
    ASSERT_TRUE(sim.start(port(1))) << sim.error();
    select(1);
    run();
    expectPortFree(1);
    sim.stop();
    if (GetParam().firmware) {
        EXPECT_EQ(sim.flash(), image);
        EXPECT_EQ(window.versions(), Lines{"7"});
    } else {
        EXPECT_EQ(window.lines().back(), "Pobieranie aktualizacji z serwera... (#1)");
        EXPECT_TRUE(window.versions().empty());
        EXPECT_TRUE(window.sizes().empty());
        EXPECT_FALSE(sim.has("erase"));
    }
}

INSTANTIATE_TEST_SUITE_P(Types, TypeCheckTest,
                         ::testing::Values(TypeCase{"FW", true}, TypeCase{"XFW2", true},
                                           TypeCase{"fw", false}, TypeCase{"F W", false}));

}  // namespace

// The device shown for a port is the device the run opens: the search looks
// it up once, and a link pointed elsewhere afterwards does not move the run.
TEST_F(WorkerTest, RunOpensTheDeviceTheSearchFound) {
    // Not firmware: the run ends after the download.
    ReplyServer server({makeReply({"BOOT", "d", "1", "00", "", -1, {}})});
    updateServerPort = server.port();
    VmcSim shown, other;
    ASSERT_TRUE(shown.start(port(1))) << shown.error();
    std::vector<std::string> listed;
    int count = DetectComPorts(
        coms,
        [](const char* name, const ComPortEntry&, void* ctx) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(name);
        },
        &listed);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(listed, Lines{"COM1"});
    if (coms[0].device == "COM1") GTEST_SKIP() << "the system resolves COM names at open";
    EXPECT_EQ(coms[0].device, shown.slavePath());
    ASSERT_TRUE(other.start(port(1))) << other.error();  // COM1 now leads elsewhere
    chosenEntry = &coms[0];
    run();
    shown.stop();
    other.stop();
    EXPECT_GT(shown.count("probe"), 0);
    EXPECT_EQ(other.count("probe"), 0);
}
