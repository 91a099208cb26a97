// Where a port name leads on this platform: on POSIX the device that "COMn"
// maps to, links resolved (empty when none); on Windows the name itself.
#pragma once

#include <string>

std::string portDevice(const char* name);
