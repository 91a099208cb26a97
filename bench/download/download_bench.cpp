// Runs the worker against an update server that never gives firmware for a
// fixed time and prints the status log's lines as they come; the server
// counts the requests (bench/download/run.sh).
//
//   download_bench PORT SECONDS
//
// The simulated VMC must already wait on COM1 of the ports folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "serial/portmap.h"
#include "serial/ports.h"
#include "server/http.h"
#include "status/view.h"
#include "update/worker.h"

namespace {

class PrintingView : public UpdateView {
public:
    void logAdd(const char* text) override { print("add", text); }
    void logDelete(int) override {}
    void logInsert(int, const char* text) override { print("replace", text); }
    void showVersion(const char* text) override { print("version", text); }
    void showSize(const char* text) override { print("size", text); }
    void enableButton(const char* caption) override { print("button", caption); }

private:
    void print(const char* what, const char* text) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%7.2f s  %s: %s\n", s, what, text);
        std::fflush(stdout);
    }
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_bench PORT SECONDS\n");
        return 2;
    }
    updateServerPort = static_cast<unsigned short>(std::atoi(argv[1]));
    const long seconds = std::atol(argv[2]);

    static PrintingView window;
    static Run run(&window);
    static const ComPortEntry com1{1, portDevice("COM1"), "", "", ""};

    // The worker does not end while the server refuses; the process ends it.
    std::thread([] { runUpdate(run, &com1); }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fflush(stdout);
    std::_Exit(0);
}
