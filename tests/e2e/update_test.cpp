// Whole updates through the reference update server (nginx and PHP-FPM with a
// catalogue of test images): after each run the simulated VMC's flash holds
// the catalogue's image byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "recording_view.h"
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
    ScopedView scoped{&window};

    void SetUp() override {
        const char* port = std::getenv("VMC_TEST_UPDATE_PORT");
        ASSERT_NE(port, nullptr) << "run through ctest: the update server is a fixture";
        updateServerHost = "localhost";
        updateServerPort = static_cast<unsigned short>(std::atoi(port));
        ports = openPortsFolder();
        ASSERT_FALSE(ports.empty());
        finished = 0;
        progress = 0;
    }

    void TearDown() override {
        comPort->close();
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
    std::thread worker(runUpdate, &com1);
    worker.join();
    sim.stop();

    EXPECT_EQ(finished, 1);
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
    EXPECT_EQ(progress, last);
}

// The largest image: 200000 bytes fill the 400000 characters of image text.
INSTANTIATE_TEST_SUITE_P(ImageSizes, EndToEnd,
                         ::testing::Values(1, 511, 512, 513, 1000, 1024, 1600, 100 * 512, 200000),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "bytes_" + std::to_string(info.param);
                         });

}  // namespace
