// What vmc-flash needs of the console, one file per platform: terminals,
// the stop keys and signals, and a line of input.
#pragma once

#include <atomic>
#include <string>

#include "sys/wake.h"

// Standard input / output lead to a terminal (a console on Windows).
bool inputIsTerminal();
bool outputIsTerminal();

// Ctrl-C (and on POSIX SIGTERM and SIGHUP) raises stop; a second one ends
// the program at once, the platform's way. runsGoing (when given) counts the
// runs not yet ended: a closed console window (Windows) waits until it is 0,
// so that every run writes its record.
void installStopHandler(WakeEvent* stop, const std::atomic<int>* runsGoing = nullptr);

// True when the stop came because the terminal was closed (SIGHUP).
bool stoppedByHangUp();

// Reads one line from standard input, without its line end. False at the
// end of input, on an error, or when a stop came meanwhile.
bool readAnswerLine(std::string& line);
