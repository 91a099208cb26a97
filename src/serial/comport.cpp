#include "serial/comport.h"

#include "sys/sys.h"

ComPort* comPort = new ComPort;

unsigned long baudrate = 115200;

void ComPort::pause(unsigned long ms) { sleepMs(ms); }
