/*
 * Probes serial ports by opening each in turn through comPort; the search leaves comPortName at
 * COM8, whether that port opened or not.
 */
#include "ui/ports.h"

#include <cstdio>

#include "serial/comport.h"

unsigned char coms[kComsEntries];
char comPortName[8] = "COM1";

namespace {
// The search only asks whether the port opens; it reads nothing.
constexpr unsigned long kSearchTimeoutMs = 20;
}  // namespace

int DetectComPorts(void (*addEntry)(const char* name, void* ctx), void* ctx) {
    int count = 0;
    for (int n = kFirstComPort; n <= kLastComPort; n++) {
        std::snprintf(comPortName, sizeof comPortName, "COM%d", n);
        if (comPort->open(comPortName, baudrate, kSearchTimeoutMs)) {
            // The next pass overwrites this buffer, so addEntry must copy a name it keeps.
            addEntry(comPortName, ctx);
            comPort->close();
            // If only COM3 and COM5 open, coms starts 3, 5.
            coms[count++] = static_cast<unsigned char>(n);
        }
    }
    return count;
}
