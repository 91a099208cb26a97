// The port search of the main window, shared by both front ends.
#pragma once

// Ports looked for: COM1 to COM8.
constexpr int kFirstComPort = 1;
constexpr int kLastComPort = 8;
constexpr int kComsEntries = 11;

// Port number of each entry of the port list, in list order.
extern unsigned char coms[kComsEntries];

// Name of the port to open ("COMn"); shared by the port search and the worker.
extern char comPortName[8];

// Tries COM1 to COM8 and calls addEntry(name) for each one that opens (it is
// closed again at once), filling coms in step. Returns the number listed.
int DetectComPorts(void (*addEntry)(const char* name, void* ctx), void* ctx);
