// What vmc-flash needs of the console, one file per platform: terminals,
// the stop keys and signals, and a line of input.
#pragma once

#include <atomic>
#include <string>

// Standard input / output lead to a terminal (a console on Windows).
bool inputIsTerminal();
bool outputIsTerminal();

// Ctrl-C (and on POSIX SIGTERM) sets stop; a second one ends the program at
// once, the platform's way.
void installStopHandler(std::atomic<bool>* stop);

// Reads one line from standard input, without its line end. False at the
// end of input, on an error, or when a stop came meanwhile.
bool readAnswerLine(std::string& line);
