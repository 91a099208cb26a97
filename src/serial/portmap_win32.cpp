#include "serial/portmap.h"

#include <windows.h>

#include "serial/comport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {
// Where Windows lists the serial ports that are present: one value per port,
// the driver's device name mapped to "COMn".
constexpr const char* kSerialMapKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// A value name is a device name such as "\Device\VCP0"; names that are longer
// are skipped, they name no port the list could take.
constexpr DWORD kValueNameBytes = 256;
// The value: "COMn" with up to three digits, and room to see a longer text.
constexpr DWORD kValueDataBytes = 16;
// The search only asks whether the port opens; it reads nothing.
constexpr unsigned long kSearchTimeoutMs = 20;

// n of "COMn" (digits only, no leading zero); 0 for any other text.
int comNumber(const char* text) {
    if (std::strncmp(text, "COM", 3) != 0 || text[3] < '1' || text[3] > '9') return 0;
    int n = 0;
    for (const char* p = text + 3; *p; p++) {
        if (*p < '0' || *p > '9' || n > 1000) return 0;
        n = n * 10 + (*p - '0');
    }
    return n;
}
}  // namespace

// Windows opens "COMn" itself (ComPort gives it the \\.\COMn form).
std::string portDevice(const char* name) { return name ? name : ""; }

namespace {
// A port name as Windows compares it: without the device namespace's
// "\\.\" and in upper case.
std::string comparable(const std::string& name) {
    static const std::string kDeviceNamespace = "\\\\.\\";
    std::string out = name.compare(0, kDeviceNamespace.size(), kDeviceNamespace) == 0
                          ? name.substr(kDeviceNamespace.size())
                          : name;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

bool samePort(const std::string& a, const std::string& b) { return comparable(a) == comparable(b); }

std::vector<int> listedComPorts() {
    std::vector<int> numbers;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialMapKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return numbers;
    for (DWORD i = 0;; i++) {
        char valueName[kValueNameBytes];
        DWORD nameLen = sizeof valueName;
        char data[kValueDataBytes + 1] = {};
        DWORD dataLen = kValueDataBytes;
        DWORD type = 0;
        LONG rc = RegEnumValueA(key, i, valueName, &nameLen, nullptr, &type,
                                reinterpret_cast<BYTE*>(data), &dataLen);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;  // too long, or not a name
        data[std::min<DWORD>(dataLen, kValueDataBytes)] = '\0';
        int n = comNumber(data);
        if (n > 0) numbers.push_back(n);
    }
    RegCloseKey(key);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// COM numbers are Windows' own stable names; the USB identity would need the
// setup API's device tree, which the list does not show.
std::string stableName(const std::string&) { return ""; }
std::string usbIdentity(const std::string&) { return ""; }

bool tryPort(const std::string& device, std::string* problem) {
    problem->clear();
    // Windows opens a port for one program only, so the try disturbs no one.
    ComPort port;
    if (!port.open(device.c_str(), baudrate, kSearchTimeoutMs)) return false;
    port.close();
    return true;
}

// Windows lists only the ports that open.
std::string portProblem(const std::string&) { return ""; }
