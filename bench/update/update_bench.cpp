// Times one whole update of a simulated VMC: runs the worker against COM1 of
// the ports folder and the update server on localhost:PORT, then prints the
// wall time against what the line allows, the CPU time and the peak memory.
//
//   update_bench PORT IMAGE_BYTES WRITE_MS
//
// The simulated VMC must already wait on COM1, paced at 115200 baud and taking
// WRITE_MS per block (bench/update/run.sh sets it all up).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/portmap.h"
#include "serial/ports.h"
#include "server/http.h"
#include "status/statuslog.h"
#include "status/view.h"
#include "update/bootloader.h"
#include "update/worker.h"

namespace {

// 115200 baud, 10 bits a byte (start, 8 data, stop).
constexpr double kLineBytesPerSecond = 11520.0;
constexpr double kFixedPausesMs = 500 + 100;  // after the erase, before the exit

class PrintingView : public UpdateView {
public:
    void logAdd(const char* text) override { std::printf("  log: %s\n", text); }
    void logDelete(int) override {}
    void logInsert(int, const char* text) override {
        // Percentage lines come 400 times; show every tenth.
        if (std::strstr(text, "%") == nullptr || std::strstr(text, "0%") != nullptr)
            std::printf("  log: %s\n", text);
    }
    void showVersion(const char* text) override { std::printf("  version: %s\n", text); }
    void showSize(const char* text) override { std::printf("  size: %s\n", text); }
    void enableButton(const char* caption) override { std::printf("  button: %s\n", caption); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_bench PORT IMAGE_BYTES WRITE_MS\n");
        return 2;
    }
    updateServerPort = static_cast<unsigned short>(std::atoi(argv[1]));
    const unsigned long n = std::strtoul(argv[2], nullptr, 10);
    const double writeMs = std::atof(argv[3]);

    PrintingView window;
    view = &window;
    const ComPortEntry com1{1, portDevice("COM1"), "", "", ""};

    auto start = std::chrono::steady_clock::now();
    runUpdate(&com1);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    // What the line must carry, both ways: one probe and its answer with the
    // identity, the erase, the address, each block with its header, the exit,
    // and an acknowledgement byte for each of those commands.
    const unsigned long blocks =
        n / bootloader::kBlockBytes + (n % bootloader::kBlockBytes ? 1 : 0);
    const unsigned long toVmc = 1 + 1 + 3 + blocks * 4 + n + 1;
    const unsigned long fromVmc = 1 + bootloader::kIdentityBytes + 1 + 1 + blocks + 1;
    const double lineSeconds = (toVmc + fromVmc) / kLineBytesPerSecond;
    const double limit = lineSeconds + (blocks * writeMs + kFixedPausesMs) / 1000.0;

    std::printf("image: %lu bytes in %lu blocks, flash write %.1f ms a block\n", n, blocks,
                writeMs);
    std::printf("line: %lu bytes to the VMC, %lu back: %.2f s at 11520 B/s\n", toVmc, fromVmc,
                lineSeconds);
    std::printf("limit (line + writes + pauses): %.2f s\n", limit);
    std::printf("wall time: %.2f s (%.1f%% of the limit, %.2f s over)\n", wall,
                100.0 * wall / limit, wall - limit);
    std::printf("cpu time: %.3f s (user %.3f, system %.3f)\n", cpu,
                usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
                usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6);
    std::printf("peak memory: %ld KiB resident\n", usage.ru_maxrss);
    return finished == 1 ? 0 : 1;
}
