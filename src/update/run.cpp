/*
 * Gives a run its own port, where ComPort is a complete type.
 */
#include "update/run.h"

#include "serial/comport.h"

Run::Run(UpdateView* window) : log(window), comPort(new ComPort) { link = comPort.get(); }

Run::~Run() = default;
