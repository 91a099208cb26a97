// The port search of the main window, shared by both front ends.
#pragma once

#include <string>

// COM1 to COM8 are always tried; a higher port is tried when the system lists
// it as present. Windows numbers its ports up to COM255, so the list can hold
// every one of them.
constexpr int kFirstComPort = 1;
constexpr int kLastProbedComPort = 8;
constexpr int kHighestComPort = 255;
constexpr int kComsEntries = kHighestComPort;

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

// Tries COM1 to COM8 and every higher port the system lists as present, in
// rising number, and calls addEntry(name, entry) for each one that opens (it
// is closed again at once) and for each one that exists but cannot be opened
// where the system can say why (entry.problem set; such an entry must never
// reach a run). Fills coms (the caller's list, kComsEntries entries) in step;
// returns the number listed.
int DetectComPorts(ComPortEntry* coms,
                   void (*addEntry)(const char* name, const ComPortEntry& entry, void* ctx),
                   void* ctx);
