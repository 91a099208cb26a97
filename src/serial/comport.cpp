/*
 * Port pauses, shared by both platforms, that a stop cuts short.
 */
#include "serial/comport.h"

#include "sys/wake.h"

// Until wakeOn sets stopEvent it is null: no early end.
void ComPort::pause(unsigned long ms) { pauseUnlessStopped(ms, stopEvent); }
