// The update worker against a simulated VMC on a pty and a stand-in update
// server: the status log, the bytes the VMC receives, and what it ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "recording_view.h"
#include "reply_server.h"
#include "serial/comport.h"
#include "serial/portmap.h"
#include "serial/ports.h"
#include "server/http.h"
#include "status/progress.h"
#include "test_ports.h"
#include "update/stages.h"
#include "update/worker.h"
#include "vmc_sim.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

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
    ScopedView scoped{&window};

    void SetUp() override {
        dir = openPortsFolder();
        ASSERT_FALSE(dir.empty());
        finished = 0;
        progress = 0;
        std::memset(obraz, 0, sizeof obraz);
        std::memset(typ, 0, sizeof typ);
        std::memset(wersja, 0, sizeof wersja);
        std::memset(info, 0, sizeof info);
        updateServerHost = "127.0.0.1";
    }

    void TearDown() override {
        comPort->close();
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
        std::thread worker(runUpdate, chosenEntry);
        worker.join();
        EXPECT_EQ(finished, 1);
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

TEST_F(WorkerTest, PortThatWontOpenEndsWithErrorAndSendsNothing) {
    select(5);  // no such port
    run();
    EXPECT_EQ(window.actions(), (Lines{"add:Wybrano COM5", kWaiting, kDetectFailed}));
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
    EXPECT_EQ(window.actions(), (Lines{"add:Wybrano COM2", kWaiting, kDetectFailed}));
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
    EXPECT_EQ(std::strlen(id), 118u);
    EXPECT_EQ(std::string(id, 8), "05A1003F");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(
        server.requests()[0].rfind(std::string("GET /update.php?id=") + id + " HTTP/1.1\r\n", 0),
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
    EXPECT_EQ(std::string(id, 8), "05A1003F");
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
    EXPECT_EQ(std::string(id), "05" + idHex.substr(0, 116));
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
                progress.load()};
    }
};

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
        finished = 0;
        progress = 0;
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
        finished = 0;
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
