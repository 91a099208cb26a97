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
#include <string>
#include <utility>
#include <vector>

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
// The updater's fixed pauses: after the erase, before the exit.
constexpr double kAfterEraseMs = 500;
constexpr double kBeforeExitMs = 100;
constexpr double kFixedPausesMs = kAfterEraseMs + kBeforeExitMs;

using Clock = std::chrono::steady_clock;

// The status lines that start each phase of a run (the detection's OK comes
// with the first answer, before the identity is read).
constexpr const char* kDownloading = "Pobieranie aktualizacji z serwera...";
constexpr const char* kDownloaded = "Pobieranie aktualizacji z serwera... OK";
constexpr const char* kErasing = "Kasowanie VMC...";
constexpr const char* kErased = "Kasowanie VMC... OK";
constexpr const char* kProgramming = "Programowanie VMC...";
constexpr const char* kExitAcknowledged = "Programowanie VMC... OK";

// Prints the status log, and keeps the time each line first appeared.
class PrintingView : public UpdateView {
public:
    explicit PrintingView(Clock::time_point start) : start(start) {}
    void logAdd(const char* text) override {
        seen(text);
        std::printf("  log: %s\n", text);
    }
    void logDelete(int) override {}
    void logInsert(int, const char* text) override {
        seen(text);
        // Percentage lines come 400 times; show every tenth.
        if (std::strstr(text, "%") == nullptr || std::strstr(text, "0%") != nullptr)
            std::printf("  log: %s\n", text);
    }
    // Seconds from the start to the line's first appearance; -1 if it never came.
    double at(const char* text) const {
        for (const auto& l : lines)
            if (l.first == text) return l.second;
        return -1;
    }
    void showVersion(const char* text) override { std::printf("  version: %s\n", text); }
    void showSize(const char* text) override { std::printf("  size: %s\n", text); }
    void enableButton(const char* caption) override { std::printf("  button: %s\n", caption); }

private:
    void seen(const char* text) {
        if (at(text) < 0)
            lines.emplace_back(text, std::chrono::duration<double>(Clock::now() - start).count());
    }
    Clock::time_point start;
    std::vector<std::pair<std::string, double>> lines;
};

void phase(const char* name, double from, double to, double limit) {
    if (from < 0 || to < 0) {
        std::printf("  %-34s       -\n", name);
        return;
    }
    if (limit < 0) {
        std::printf("  %-34s %7.3f s\n", name, to - from);
        return;
    }
    std::printf("  %-34s %7.3f s   limit %7.3f s   over %+.3f s\n", name, to - from, limit,
                to - from - limit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_bench PORT IMAGE_BYTES WRITE_MS\n");
        return 2;
    }
    updateServerPort = static_cast<unsigned short>(std::atoi(argv[1]));
    const unsigned long n = std::strtoul(argv[2], nullptr, 10);
    const double writeMs = std::atof(argv[3]);

    const ComPortEntry com1{1, portDevice("COM1"), "", "", ""};
    const auto start = Clock::now();
    PrintingView window(start);
    static Run run(&window);
    runUpdate(run, &com1);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();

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

    // The phases, from the status lines: each against what the line asks for
    // it (bytes both ways at the line's rate, the VMC's flash writes, the
    // updater's fixed pauses). The download crosses no serial line.
    const double detectLine = (1 + 1 + bootloader::kIdentityBytes) / kLineBytesPerSecond;
    const double eraseLine = 2 / kLineBytesPerSecond;
    const double addressLine = (3 + 1) / kLineBytesPerSecond + kAfterEraseMs / 1000.0;
    const double blocksLine = (blocks * 4 + n + blocks + 1 + 1) / kLineBytesPerSecond +
                              (blocks * writeMs + kBeforeExitMs) / 1000.0;
    std::printf("phases (from the start; limit: line, flash writes and fixed pauses):\n");
    phase("detection", 0, window.at(kDownloading), detectLine);
    phase("download", window.at(kDownloading), window.at(kDownloaded), -1);
    phase("erase", window.at(kErasing), window.at(kErased), eraseLine);
    phase("pause after the erase, address", window.at(kErased), window.at(kProgramming),
          addressLine);
    phase("blocks, pause, exit acknowledged", window.at(kProgramming), window.at(kExitAcknowledged),
          blocksLine);
    phase("erase to exit acknowledged", window.at(kErasing), window.at(kExitAcknowledged),
          eraseLine + addressLine + blocksLine);
    phase("wall", 0, wall, limit);
    return run.finished == 1 ? 0 : 1;
}
