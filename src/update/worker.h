// The update worker: one whole update run, from the port choice to the end.
#pragma once

#include <atomic>
#include <cstdint>

#include "serial/ports.h"
#include "update/run.h"

// Set to 1 when the run has ended; never cleared (one run per start).
extern std::atomic<uint8_t> finished;

// Device identity string: "05" and 58 identity bytes as upper-case hex.
constexpr int kIdBytes = 200;
extern char id[kIdBytes];

// Thread function of the worker. The argument is the chosen entry of the port
// list (const ComPortEntry*), resolved by the front end when the run starts;
// null when nothing is chosen. It must outlive the run.
void ThreadProc(void* port);

// The run itself, on the calling thread, as the window starts it: no bound,
// no question, no stop. ThreadProc is this and the end of the thread.
Outcome runUpdate(const ComPortEntry* port);

// The run with a caller's options; report gets what the run record needs. A
// port entry with number 0 and a device names a device path ("Wybrano <path>").
Outcome runUpdateWith(const ComPortEntry* port, const RunOptions& options, RunReport& report);

// Writes count bytes as "%02X" pairs and a NUL into out (2 * count + 1
// characters); count 0 writes nothing. Returns out.
char* bytesToHexString(char* out, const unsigned char* in, int count);
