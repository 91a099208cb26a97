// The serial (COM) port: fixed line settings (8N1, binary, no flow control,
// DTR and RTS off), a read time-out rule, and all-or-nothing reads and writes.
// Every operation gives 1 on success and 0 on failure; none shows a message.
#pragma once

#include <cstdint>

#include "serial/link.h"

// Time-out rule with value t (ms): a read of n bytes gives up after
// t * n + t ms, or when more than t ms pass between two of its bytes once the
// first has come. Writes have no time limit.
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

private:
    static constexpr intptr_t kInvalidHandle = -1;  // INVALID_HANDLE_VALUE
    intptr_t handle;                                // HANDLE on Windows, file descriptor on POSIX
    unsigned long timeoutMs = 0;                    // POSIX enforces the rule itself with poll
};

// The one port of the process, made during static initialisation, never freed.
extern ComPort* comPort;

// Line speed used by every caller.
extern unsigned long baudrate;

// Queue sizes asked of the driver on open.
constexpr unsigned long kComQueueBytes = 2048;
