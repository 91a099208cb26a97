// The update worker: one whole update run, from the port choice to the end.
#pragma once

#include <atomic>
#include <cstdint>

// Percentage of the flash programmed; written by the worker (and the YMODEM
// sender), read by the window's timer. One writer, no lock needed beyond atomicity.
extern std::atomic<int32_t> progress;

// Set to 1 when the run has ended; never cleared (one run per start).
extern std::atomic<uint8_t> finished;

// Device identity string: "05" and 58 identity bytes as upper-case hex.
constexpr int kIdBytes = 200;
extern char id[kIdBytes];

// Thread function of the worker; the argument is not used.
void ThreadProc(void*);

// The run itself, on the calling thread; ThreadProc is this and the end of
// the thread.
void runUpdate();

// Writes count bytes as "%02X" pairs and a NUL into out (2 * count + 1
// characters); count 0 writes nothing. Returns out.
char* bytesToHexString(char* out, unsigned char* in, int count);
