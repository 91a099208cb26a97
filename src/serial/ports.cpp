#include "serial/ports.h"

#include <cstdio>

#include "serial/comport.h"
#include "serial/portmap.h"

ComPortEntry coms[kComsEntries];

namespace {
// The search only asks whether the port opens; it reads nothing.
constexpr unsigned long kSearchTimeoutMs = 20;
// "COMn" with n up to three digits and its NUL.
constexpr int kComNameBytes = 8;
}  // namespace

int DetectComPorts(void (*addEntry)(const char* name, const ComPortEntry& entry, void* ctx),
                   void* ctx) {
    int count = 0;
    for (int n = kFirstComPort; n <= kLastComPort && count < kComsEntries; n++) {
        char name[kComNameBytes];
        std::snprintf(name, sizeof name, "COM%d", n);
        const std::string device = portDevice(name);
        if (device.empty() || !comPort->open(device.c_str(), baudrate, kSearchTimeoutMs)) continue;
        comPort->close();
        coms[count] = ComPortEntry{n, device, "", "", ""};
        addEntry(name, coms[count], ctx);
        count++;
    }
    return count;
}
