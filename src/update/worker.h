// The update worker: one whole update run, from the port choice to the end.
#pragma once

#include <cstdint>

#include "serial/ports.h"
#include "update/run.h"

// The run on the calling thread, with run's options; run.report gets what
// the run record needs, run.log the status lines. The front ends start it on
// a thread of their own, with the chosen entry of the port list (null when
// nothing is chosen), which must outlive the run. A port entry with number 0
// and a device names a device path ("Wybrano <path>"). Sets run.finished and
// enables the window's button at the end.
Outcome runUpdate(Run& run, const ComPortEntry* port);

// The VMC with identity string id on port is left alone (nothing is sent to
// it): a run that ends at once with Outcome::AlreadyUpdated, line in its
// log, its record written and the button enabled as at the end of any run.
Outcome leaveAlone(Run& run, const ComPortEntry& port, const char* id, const char* line);

// Writes count bytes as "%02X" pairs and a NUL into out (2 * count + 1
// characters); count 0 writes nothing. Returns out.
char* bytesToHexString(char* out, const unsigned char* in, int count);
