// What the POSIX port search reads about a device, with the folders it reads
// as arguments so that a made-up tree can stand in for the machine's.
#pragma once

#include <string>

// The folder of udev's stable links to serial devices.
constexpr const char* kSerialByIdDir = "/dev/serial/by-id";
// The kernel's tty devices, each a link into the device tree.
constexpr const char* kSysClassTtyDir = "/sys/class/tty";

// The link in byIdDir that leads to device, or empty.
std::string stableNameIn(const std::string& device, const std::string& byIdDir);

// "vvvv:pppp product" of the USB device above the tty device in sysClassTtyDir,
// or empty when the tty has no USB device above it.
std::string usbIdentityIn(const std::string& device, const std::string& sysClassTtyDir);
