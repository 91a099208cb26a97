// The serial (COM) port: fixed line settings (8N1, binary, no flow control,
// DTR and RTS off), a read time-out rule, and all-or-nothing reads and writes.
// Every operation gives 1 on success and 0 on failure; none shows a message.
#pragma once

#include <cstdint>

#include "serial/link.h"

class WakeEvent;

// Time-out rule with value t (ms): a read of n bytes gives up after
// t * n + t ms, or when more than t ms pass between two of its bytes once the
// first has come. A write of n bytes gives up after writeTimeoutMs(n, baud):
// a line that stops taking bytes (a VMC or USB adapter that stops reading)
// must not hold the caller, and the port, for ever.
// Why the last open of a ComPort failed, as far as the system tells.
enum class OpenFailure {
    None,          // the last open succeeded, or none was made
    Missing,       // no such port: nothing behind the name, or the device is not there
    Held,          // another program holds the port
    NoPermission,  // the user may not open the device
    NotSerial,     // it opened, but is no serial line or refuses the line settings
    Other,         // any other failure of the system
};

class ComPort : public Link {
public:
    ComPort();
    ~ComPort() override;
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // name is "COMn"; POSIX also takes a device path. Gives 0 if already open.
    int open(const char* name, unsigned long baud, unsigned long timeoutMs);
    int setTimeOut(unsigned long timeoutMs) override;
    int read(unsigned char* data, unsigned long count) override;
    int write(const unsigned char* data, unsigned long count) override;
    int flush();  // both queues
    int clearReceived() override;
    int close() override;  // always 1; closing a closed port is harmless
    void pause(unsigned long ms) override;
    // The device went away under an open port (an adapter pulled, a pty's far
    // end closed): every read and write fails at once from then on. Cleared
    // by close.
    bool lost() const override { return gone; }
    // Why the last open gave 0.
    OpenFailure openFailure() const { return failure; }

    // From now on a raised stop ends a read, and a pause, at once: the read
    // gives 0 as a time-out does, and the caller sees the stop. Null: none.
    void wakeOn(const WakeEvent* stop) { stopEvent = stop; }

private:
    const WakeEvent* stopEvent = nullptr;
    static constexpr intptr_t kInvalidHandle = -1;  // INVALID_HANDLE_VALUE
    intptr_t handle;                                // HANDLE on Windows, file descriptor on POSIX
    unsigned long timeoutMs = 0;                    // POSIX enforces the rule itself with poll
    unsigned long lineBaud = 0;                     // the rate writes are bounded by
    unsigned long writeBoundMs = 0;                 // Windows: the write bound last set
    bool gone = false;                              // the device went away while open
    OpenFailure failure = OpenFailure::None;        // of the last open
};

// Line speed used by every caller.
constexpr unsigned long baudrate = 115200;

// Queue sizes asked of the driver on open.
constexpr unsigned long kComQueueBytes = 2048;

// Bits a byte takes on the line: start bit, 8 data bits, stop bit.
constexpr unsigned long kBitsPerByte = 10;
// Added to every write's time on the wire: bytes still queued ahead of it (the
// 2048-byte queue is 180 ms at 115200 baud), a USB adapter's polling and a
// loaded machine's scheduling all fit in it.
constexpr unsigned long kWriteMarginMs = 1000;

// The longest a write of count bytes at baud may take: its bits at the line
// rate, rounded up to whole milliseconds, plus the margin.
constexpr unsigned long writeTimeoutMs(unsigned long count, unsigned long baud) {
    if (baud == 0) return kWriteMarginMs;
    const unsigned long long bitMs = 1000ull * kBitsPerByte * count;
    return static_cast<unsigned long>((bitMs + baud - 1) / baud) + kWriteMarginMs;
}
