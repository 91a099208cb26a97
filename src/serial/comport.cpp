#include "serial/comport.h"

ComPort* comPort = new ComPort;

unsigned long baudrate = 115200;
