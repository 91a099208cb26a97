#include "serial/portmap.h"

// Windows opens "COMn" itself.
std::string portDevice(const char* name) { return name ? name : ""; }
