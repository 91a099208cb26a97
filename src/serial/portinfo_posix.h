// What the POSIX port search reads about a device, with the folders it reads
// as arguments so that a made-up tree can stand in for the machine's.
#pragma once

#include <string>
#include <vector>

// Where the serial devices are.
constexpr const char* kDevDir = "/dev";
// The folder of udev's stable links to serial devices.
constexpr const char* kSerialByIdDir = "/dev/serial/by-id";
// The kernel's tty devices, each a link into the device tree.
constexpr const char* kSysClassTtyDir = "/sys/class/tty";

// The link in byIdDir that leads to device, or empty.
std::string stableNameIn(const std::string& device, const std::string& byIdDir);

// "vvvv:pppp product" of the USB device above the tty device in sysClassTtyDir,
// or empty when the tty has no USB device above it.
std::string usbIdentityIn(const std::string& device, const std::string& sysClassTtyDir);

// The machine's serial devices under devDir in the order COM1, COM2, ... take
// them: USB adapters first (ttyUSB, then ttyACM, each by number), then
// on-board UARTs (ttyS with a UART behind it, then ttyAMA). Decided from the
// names and sysfs alone, never by opening a device: a port that another
// program holds, or that the user may not open, keeps its number.
std::vector<std::string> machinePortsIn(const std::string& devDir,
                                        const std::string& sysClassTtyDir);
