// The launcher's platform-free half: reading what the simulator left behind.
#include "vmc_sim.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// How often waitFor() looks at the record again, and waitForExit() at the process.
constexpr auto kRecordPoll = std::chrono::milliseconds(10);
constexpr auto kExitPoll = std::chrono::milliseconds(20);

}  // namespace

bool VmcSim::waitForExit(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kExitPoll);
    }
    return true;
}

std::vector<std::string> VmcSim::record() const {
    std::vector<std::string> lines;
    if (recordFile.empty()) return lines;
    std::ifstream in(recordFile);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // A line still being written has no line feed yet; getline gives it all
    // the same, so drop a last line that the file does not end.
    if (!lines.empty()) {
        std::ifstream tail(recordFile, std::ios::binary | std::ios::ate);
        const auto size = tail.tellg();
        if (size > 0) {
            tail.seekg(-1, std::ios::end);
            char last = 0;
            tail.get(last);
            if (last != '\n') lines.pop_back();
        }
    }
    return lines;
}

bool VmcSim::has(const std::string& line) const { return count(line) > 0; }

int VmcSim::count(const std::string& line) const {
    const auto lines = record();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::vector<std::string> VmcSim::commands() const {
    auto lines = record();
    lines.erase(std::remove(lines.begin(), lines.end(), std::string("probe")), lines.end());
    return lines;
}

bool VmcSim::waitFor(const std::string& line, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (has(line)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kRecordPoll);
    }
}

std::vector<unsigned char> VmcSim::flash() const {
    std::ifstream in(flashFile, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}
