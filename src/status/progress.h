// The share of the work done, in percent: written by the update worker while
// it programs the flash and by the YMODEM sender, read by the window's timer.
#pragma once

#include <atomic>
#include <cstdint>

// One writer at a time, no lock needed beyond atomicity.
extern std::atomic<int32_t> progress;
