#include "serial/comport.h"

#include "sys/wake.h"

ComPort* comPort = new ComPort;

unsigned long baudrate = 115200;

void ComPort::pause(unsigned long ms) { pauseUnlessStopped(ms, stopEvent); }
