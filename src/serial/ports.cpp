#include "serial/ports.h"

#include <cstdio>
#include <vector>

#include "serial/portmap.h"

namespace {
// "COMn" with n up to three digits and its NUL.
constexpr int kComNameBytes = 8;

// COM1 to COM8, then the higher ports the system lists, in rising number.
std::vector<int> candidates() {
    std::vector<int> numbers;
    for (int n = kFirstComPort; n <= kLastProbedComPort; n++) numbers.push_back(n);
    for (int n : listedComPorts())
        if (n > kLastProbedComPort && n <= kHighestComPort) numbers.push_back(n);
    return numbers;
}
}  // namespace

int DetectComPorts(ComPortEntry* coms,
                   void (*addEntry)(const char* name, const ComPortEntry& entry, void* ctx),
                   void* ctx) {
    int count = 0;
    for (int n : candidates()) {
        if (count >= kComsEntries) break;
        char name[kComNameBytes];
        std::snprintf(name, sizeof name, "COM%d", n);
        const std::string device = portDevice(name);
        if (device.empty()) continue;
        // Listed with its reason where the system can tell one; a port that
        // is missing or is no serial port is left out.
        std::string problem;
        if (!tryPort(device, &problem) && problem.empty()) continue;
        coms[count] = ComPortEntry{n, device, stableName(device), usbIdentity(device), problem};
        addEntry(name, coms[count], ctx);
        count++;
    }
    return count;
}
