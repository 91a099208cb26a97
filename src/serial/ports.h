// The port search of the main window, shared by both front ends.
#pragma once

#include <string>

// Ports looked for: COM1 to COM8.
constexpr int kFirstComPort = 1;
constexpr int kLastComPort = 8;
constexpr int kComsEntries = 11;

// One entry of the port list. The device behind the name is looked up once,
// by the search, so that the device shown is the device a run opens even if
// an adapter is plugged in or out meanwhile.
struct ComPortEntry {
    int number = 0;           // n of COMn
    std::string device;       // what ComPort::open is given: a device path, or "COMn"
    std::string stableName;   // a name that survives replugging (/dev/serial/by-id/...), if any
    std::string usbIdentity;  // "vvvv:pppp product" of a USB adapter, where the system knows it
    std::string problem;      // why the port cannot be opened; empty when it can
};

// The entries of the port list, in list order.
extern ComPortEntry coms[kComsEntries];

// Tries COM1 to COM8 and calls addEntry(name, entry) for each one that opens
// (it is closed again at once), filling coms in step. Returns the number listed.
int DetectComPorts(void (*addEntry)(const char* name, const ComPortEntry& entry, void* ctx),
                   void* ctx);
