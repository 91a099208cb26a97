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

// The run itself, on the calling thread: no bound, no question, no stop, no
// record. The front ends start runUpdateWith on a thread of their own, with
// the chosen entry of the port list (null when nothing is chosen), which must
// outlive the run.
Outcome runUpdate(const ComPortEntry* port);

// The run with a caller's options; report gets what the run record needs. A
// port entry with number 0 and a device names a device path ("Wybrano <path>").
Outcome runUpdateWith(const ComPortEntry* port, const RunOptions& options, RunReport& report);

// Writes count bytes as "%02X" pairs and a NUL into out (2 * count + 1
// characters); count 0 writes nothing. Returns out.
char* bytesToHexString(char* out, const unsigned char* in, int count);
