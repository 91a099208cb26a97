// Where a port name leads on this platform: on POSIX the device path that
// "COMn" maps to (empty when none); on Windows the name itself.
#pragma once

#include <string>

std::string portDevice(const char* name);
