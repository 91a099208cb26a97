#include "ymodem/ymodem.h"

// Made during static initialisation, never freed: the YMODEM program moves
// one file on one port and ends.
ComPort* comPort = new ComPort;
StatusLog ymodemLog;
std::atomic<int32_t> progress{0};
