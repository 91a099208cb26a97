// What vmc-flash needs of the console, one file per platform: terminals,
// the stop keys and signals, and a line of input.
#pragma once

#include <string>

#include "sys/wake.h"

// Standard input / output lead to a terminal (a console on Windows).
bool inputIsTerminal();
bool outputIsTerminal();

// Ctrl-C (and on POSIX SIGTERM and SIGHUP) raises stop; a second one ends
// the program at once, the platform's way.
void installStopHandler(WakeEvent* stop);

// True when the stop came because the terminal was closed (SIGHUP).
bool stoppedByHangUp();

// Reads one line from standard input, without its line end. False at the
// end of input, on an error, or when a stop came meanwhile.
bool readAnswerLine(std::string& line);
