// The serial port on Windows: the communications functions of the kernel,
// with the driver itself keeping the time-out rule.
#include <windows.h>

#include <cstring>
#include <string>

#include "serial/comport.h"
#include "sys/wake.h"

namespace {
HANDLE h(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// One overlapped transfer: the driver keeps the time-out rule, and the wait
// for its end is the one a stop wakes. A stopped transfer is cancelled and
// gives false, as a time-out does. *moved gets the bytes moved.
bool transfer(HANDLE port, bool reading, void* data, unsigned long count, DWORD* moved,
              const WakeEvent* stop) {
    *moved = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return false;
    BOOL ok = reading ? ReadFile(port, data, count, nullptr, &ov)
                      : WriteFile(port, data, count, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        const DWORD err = GetLastError();
        CloseHandle(ov.hEvent);
        SetLastError(err);  // the caller tells a device gone by it
        return false;
    }
    bool done = true;
    if (!ok && waitFor(reinterpret_cast<intptr_t>(ov.hEvent), false, kWaitForever, stop) !=
                   WaitResult::ready) {
        CancelIo(port);
        done = false;
    }
    // Also after a cancel: the driver must be done with the buffer before it goes.
    const BOOL finished = GetOverlappedResult(port, &ov, moved, TRUE);
    const DWORD err = GetLastError();
    CloseHandle(ov.hEvent);
    SetLastError(err);
    return done && finished != 0;
}

// Interval, per-byte and constant read parts all t: a read of n bytes ends
// after t * n + t ms, or t ms after a byte when no next one comes. A write
// ends after writeMs whether or not every byte went.
bool setTimeouts(HANDLE port, unsigned long t, unsigned long writeMs) {
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = t;
    timeouts.ReadTotalTimeoutMultiplier = t;
    timeouts.ReadTotalTimeoutConstant = t;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = writeMs;
    return SetCommTimeouts(port, &timeouts) != 0;
}

// "COMn" through the device namespace, "\\.\COMn": the plain name only
// reaches COM1 to COM9. Any other name is opened as given.
std::string devicePath(const char* name) {
    if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0') return name;
    for (const char* p = name + 3; *p; p++) {
        if (*p < '0' || *p > '9') return name;
    }
    return std::string("\\\\.\\") + name;
}

bool answers(HANDLE port);

// Whether a transfer that failed with err failed because the device went
// away. USB serial drivers answer a pulled adapter with one of the first
// group (FTDI and Prolific ERROR_BAD_COMMAND, usbser and CH340
// ERROR_GEN_FAILURE or ERROR_DEVICE_REMOVED); Wine gives ERROR_NOT_READY
// (its tty's EIO) once the tty behind the port has hung up. Access denied and
// an aborted operation also come after a removal, but not only then: they
// count when the port no longer answers a question about its state.
bool deviceGone(HANDLE port, DWORD err) {
    switch (err) {
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_NOT_READY:
        case ERROR_BROKEN_PIPE:
            return true;
        case ERROR_ACCESS_DENIED:
        case ERROR_OPERATION_ABORTED:
            return !answers(port);
        default:
            return false;
    }
}

// The port answers a question about its state (its error and queue counts),
// as every present port does.
bool answers(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status;
    return ClearCommError(port, &errors, &status) != 0;
}

// A read that ended short is silence, unless the port has gone meanwhile:
// under Wine a hung-up tty reads as silence, and only a question about the
// port's state tells it.
bool goneAfterShortRead(HANDLE port) {
    if (answers(port)) return false;
    return deviceGone(port, GetLastError());
}

// Why CreateFile of a port failed. A port that another program has open
// answers access denied: Windows lets one handle at a time have a port.
OpenFailure openFailureOf(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_UNIT:
        case ERROR_DEVICE_REMOVED:
            return OpenFailure::Missing;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return OpenFailure::Held;
        default:
            return OpenFailure::Other;
    }
}
}  // namespace

ComPort::ComPort() : handle(kInvalidHandle) {}

ComPort::~ComPort() { close(); }

int ComPort::open(const char* name, unsigned long baud, unsigned long t) {
    if (handle != kInvalidHandle || name == nullptr) return 0;
    HANDLE port = CreateFileA(devicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        failure = openFailureOf(GetLastError());
        return 0;
    }
    handle = reinterpret_cast<intptr_t>(port);
    lineBaud = baud;

    // The line description starts all zero: nothing of the port's previous
    // settings is read or kept.
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baud;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;

    if (!SetupComm(port, kComQueueBytes, kComQueueBytes) || !SetCommState(port, &dcb) ||
        !setTimeOut(t)) {
        close();
        failure = OpenFailure::NotSerial;
        return 0;
    }
    failure = OpenFailure::None;
    return 1;
}

int ComPort::setTimeOut(unsigned long t) {
    if (handle == kInvalidHandle) return 0;
    // Until a write sets its own bound, one the size of the driver's queue.
    if (writeBoundMs == 0) writeBoundMs = writeTimeoutMs(kComQueueBytes, lineBaud);
    if (!setTimeouts(h(handle), t, writeBoundMs)) return 0;
    timeoutMs = t;
    return 1;
}

int ComPort::read(unsigned char* data, unsigned long count) {
    if (handle == kInvalidHandle || gone) return 0;
    DWORD got = 0;
    if (!transfer(h(handle), true, data, count, &got, stopEvent)) {
        gone = deviceGone(h(handle), GetLastError());
        return 0;
    }
    if (got == count) return 1;
    gone = goneAfterShortRead(h(handle));
    return 0;
}

int ComPort::write(const unsigned char* data, unsigned long count) {
    if (handle == kInvalidHandle || gone) return 0;
    // The driver's write total is one constant per port, so each write sets
    // its own bound (only when it differs from the one in force).
    const unsigned long bound = writeTimeoutMs(count, lineBaud);
    if (bound != writeBoundMs) {
        if (!setTimeouts(h(handle), timeoutMs, bound)) return 0;
        writeBoundMs = bound;
    }
    DWORD put = 0;
    // A write is bounded by the driver and not cut by a stop: a command goes
    // out whole or not at all.
    const bool ok =
        transfer(h(handle), false, const_cast<unsigned char*>(data), count, &put, nullptr);
    if (ok && put == count) return 1;
    if (!ok && deviceGone(h(handle), GetLastError())) {
        gone = true;
        return 0;
    }
    // The line stopped taking bytes: what is still queued must not reach the
    // VMC later as part of something else.
    PurgeComm(h(handle), PURGE_TXABORT | PURGE_TXCLEAR);
    return 0;
}

int ComPort::flush() {
    if (handle == kInvalidHandle || gone) return 0;
    return PurgeComm(h(handle), PURGE_TXCLEAR | PURGE_RXCLEAR) ? 1 : 0;
}

int ComPort::clearReceived() {
    if (handle == kInvalidHandle || gone) return 0;
    return PurgeComm(h(handle), PURGE_RXCLEAR) ? 1 : 0;
}

int ComPort::close() {
    if (handle != kInvalidHandle) {
        CloseHandle(h(handle));
        handle = kInvalidHandle;
        writeBoundMs = 0;
    }
    gone = false;
    return 1;
}
