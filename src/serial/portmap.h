// Where a port name leads on this platform, and what the system knows about
// the device behind it.
#pragma once

#include <string>
#include <vector>

// On POSIX the device that "COMn" maps to, links resolved (empty when none);
// on Windows the name itself.
std::string portDevice(const char* name);

// True when the two device names lead to one port: on POSIX one device once
// links are resolved (a name that leads nowhere is compared as written); on
// Windows one COM name, "\\.\COMn" and "COMn" alike, in any case.
bool samePort(const std::string& a, const std::string& b);

// The numbers of the COM ports the system lists as present, in rising order
// (Windows: its serial device map; POSIX: none, COMn comes from portDevice).
std::vector<int> listedComPorts();

// A name for the device that survives replugging (POSIX: its link in
// /dev/serial/by-id), or empty.
std::string stableName(const std::string& device);

// "vvvv:pppp product" of the USB adapter behind the device, or empty.
std::string usbIdentity(const std::string& device);

// Tries the device as the port search does: true when it can be opened; false
// with *problem set (Text::PortNoPermission, Text::PortHeld) when it exists but cannot,
// false with *problem empty when it is missing or is no serial port. On POSIX
// the device is left as it was found: no line setting, modem line or queue
// is changed.
bool tryPort(const std::string& device, std::string* problem);

// Why a device that exists cannot be opened: Text::PortNoPermission or Text::PortHeld;
// empty when it opens, is missing, or fails for another reason.
std::string portProblem(const std::string& device);
