#include "far_end.h"

#include <windows.h>

#include <cstdlib>
#include <fstream>

namespace far_end {
namespace {
HANDLE port = INVALID_HANDLE_VALUE;

// Reads return what has come once the wait is over, or sooner when all came.
bool setWait(unsigned long waitMs) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = waitMs;
    return SetCommTimeouts(port, &t) != 0;
}
}  // namespace

bool setUp(std::string* why) {
    port = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        *why = "COM2 does not open: run under wine-run.sh with VMC_NULL_MODEM=COM1:COM2";
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 115200;
    dcb.fBinary = 1;
    dcb.ByteSize = 8;
    if (!SetCommState(port, &dcb)) {
        *why = "COM2 refuses 115200 8N1";
        return false;
    }
    return true;
}

void tearDown() {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
}

bool send(const unsigned char* data, size_t count) {
    DWORD put = 0;
    return WriteFile(port, data, static_cast<DWORD>(count), &put, nullptr) && put == count;
}

size_t receive(unsigned char* data, size_t max, unsigned long waitMs) {
    setWait(waitMs);
    DWORD got = 0;
    if (!ReadFile(port, data, static_cast<DWORD>(max), &got, nullptr)) return 0;
    return got;
}

void drain() { PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR); }

// Not "COM1.pull": a COM name with any extension is the device itself.
bool pull() { return makePlainFile("pull-COM1"); }

bool makePlainFile(const char* name) {
    // The Unix folder of the ports, reached through Wine's Z: drive.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (!config) return false;
    std::ofstream f(std::string("Z:") + config + "/vmc-updater/ports/" + name);
    f << "not a tty\n";
    return static_cast<bool>(f);
}

const char* sharedOpenAllowed() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll && GetProcAddress(ntdll, "wine_get_version"))
        return "Wine does not refuse a second open of a serial device";
    return nullptr;
}

}  // namespace far_end
