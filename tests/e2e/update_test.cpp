// Whole updates through the reference update server (nginx and PHP-FPM with a
// catalogue of test images): after each run the simulated VMC's flash holds
// the catalogue's image byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording_view.h"
#include "serial/comport.h"
#include "serial/portmap.h"
#include "serial/ports.h"
#include "server/http.h"
#include "test_ports.h"
#include "test_update_key.h"
#include "update/signature.h"
#include "update/stages.h"
#include "update/worker.h"
#include "vmc_sim.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// The catalogue maps the identity prefix "05" and the image size in six
// hexadecimal digits to the image of that size.
std::string identityFor(size_t size) {
    char head[8];
    std::snprintf(head, sizeof head, "%06zX", size);
    return head + std::string(2 * 56, '0');
}

std::vector<unsigned char> catalogueImage(size_t size) {
    const char* dir = std::getenv("VMC_TEST_CATALOGUE");
    std::ifstream in(hostPath(dir ? dir : "") / ("fw-" + std::to_string(size) + ".bin"),
                     std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

class EndToEnd : public ::testing::TestWithParam<size_t> {
protected:
    fs::path ports;
    RecordingView window;
    // The run under test, writing to window; a new one for each run.
    std::unique_ptr<::Run> theRun{new ::Run(&window)};

    void SetUp() override {
        const char* port = std::getenv("VMC_TEST_UPDATE_PORT");
        ASSERT_NE(port, nullptr) << "run through ctest: the update server is a fixture";
        updateServerHost = "localhost";
        updateServerPort = static_cast<unsigned short>(std::atoi(port));
        ports = openPortsFolder();
        ASSERT_FALSE(ports.empty());
    }

    void TearDown() override {
        theRun.reset();
        closePortsFolder(ports);
    }
};

TEST_P(EndToEnd, FlashHoldsTheCatalogueImage) {
    const size_t size = GetParam();
    std::vector<unsigned char> image = catalogueImage(size);
    ASSERT_EQ(image.size(), size) << "catalogue image missing";

    VmcSim sim({"--id", identityFor(size)});
    ASSERT_TRUE(sim.start((ports / "COM1").string())) << sim.error();
    const ComPortEntry com1{1, portDevice("COM1"), "", "", ""};
    std::thread worker([&] { runUpdate(*theRun, &com1); });
    worker.join();
    sim.stop();

    EXPECT_EQ(theRun->finished, 1);
    EXPECT_EQ(window.button(), "Zamknij");
    EXPECT_EQ(sim.flash(), image);
    EXPECT_EQ(window.versions(), Lines{"1." + std::to_string(size)});
    EXPECT_EQ(window.sizes(), Lines{std::to_string(size)});
    Lines log = window.lines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Aktualizacja oprogramowania zakonczona sukcesem!");
    EXPECT_EQ(log[2], "Pobieranie aktualizacji z serwera... OK");
    const size_t blocks = size / 512;
    const int32_t last = size % 512 ? 101
                         : blocks   ? static_cast<int32_t>((blocks - 1) * 100 / blocks + 1)
                                    : 0;
    EXPECT_EQ(theRun->progress, last);
}

// The largest image: 200000 bytes fill the 400000 characters of image text.
// An empty image file is not served (the server answers 500 for a cut upload).
INSTANTIATE_TEST_SUITE_P(ImageSizes, EndToEnd,
                         ::testing::Values(1, 511, 512, 513, 1000, 1024, 1600, 100 * 512, 200000),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "bytes_" + std::to_string(info.param);
                         });

// Signed firmware (tests/e2e/signed-entries.sh publishes it with the throw-away
// test key) against updaters built with and without that key.
struct SignedRun {
    const char* name;
    const char* identity;  // the simulated VMC's 59 identity bytes, in hexadecimal
    bool keyed;
    const char* refusal;  // the run's last line; nullptr: the firmware is flashed
};

// The identity on the wire is "05" and the first 58 of these bytes.
constexpr size_t kIdentityDigits = 2 * 59;
std::string board(const char* head) {
    return head + std::string(kIdentityDigits - std::strlen(head), '0');
}

constexpr const char* kNoSignature = "Brak podpisu oprogramowania - VMC nie zostal zmieniony";
constexpr const char* kBadSignature =
    "Nieprawidlowy podpis oprogramowania - VMC nie zostal zmieniony";
constexpr const char* kOtherDevice =
    "Oprogramowanie nie jest przeznaczone dla tego VMC - VMC nie zostal zmieniony";

class SignedEndToEnd : public EndToEnd {
protected:
    const UpdateKey* saved = updateKey;
    void TearDown() override {
        updateKey = saved;
        EndToEnd::TearDown();
    }
};

TEST_F(SignedEndToEnd, KeyedAndUnkeyedUpdaters) {
    const std::vector<unsigned char> image = catalogueImage(1600);
    ASSERT_EQ(image.size(), 1600u) << "catalogue image missing";
    const SignedRun runs[] = {
        {"signed, keyed", "AB0001", true, nullptr},
        {"signed, unkeyed", "AB0001", false, nullptr},
        {"changed after signing, keyed", "AB0002", true, kBadSignature},
        {"unsigned, keyed", "000640", true, kNoSignature},
        {"unsigned, unkeyed", "000640", false, nullptr},
        {"signed for another prefix, keyed", "AB0004", true, kOtherDevice},
        // Published one after the other: each keeps its own signature.
        {"one family, first board, keyed", "AB00050000000001", true, nullptr},
        {"one family, second board, keyed", "AB00050000000002", true, nullptr},
    };
    for (const SignedRun& run : runs) {
        SCOPED_TRACE(run.name);
        window.clear();
        theRun.reset(new ::Run(&window));
        updateKey = run.keyed ? &kTestUpdateKey : nullptr;

        VmcSim sim({"--id", board(run.identity)});
        ASSERT_TRUE(sim.start((ports / "COM1").string())) << sim.error();
        const ComPortEntry com1{1, portDevice("COM1"), "", "", ""};
        std::thread worker([&] { runUpdate(*theRun, &com1); });
        worker.join();
        sim.stop();

        EXPECT_EQ(theRun->finished, 1);
        EXPECT_EQ(window.button(), "Zamknij");
        Lines log = window.lines();
        ASSERT_GE(log.size(), 3u);
        if (run.refusal == nullptr) {
            EXPECT_EQ(sim.flash(), image);
            EXPECT_EQ(log[2], "Pobieranie aktualizacji z serwera... OK");
            EXPECT_EQ(log.back(), "Aktualizacja oprogramowania zakonczona sukcesem!");
            continue;
        }
        // The digest matched on the first attempt; then one line, and the VMC
        // got no command after its identity was read.
        EXPECT_EQ(
            log, (Lines{log[0], log[1], "Pobieranie aktualizacji z serwera... (#1)", run.refusal}));
        EXPECT_TRUE(window.versions().empty());
        EXPECT_TRUE(window.sizes().empty());
        for (const std::string& c : sim.commands())
            EXPECT_EQ(c.rfind("identity", 0), 0u) << "sent to the VMC: " << c;
        EXPECT_TRUE(sim.flash().empty());
    }
}

}  // namespace
