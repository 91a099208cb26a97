// The production line in the main dialog: one tile per port the search found,
// each with its port (ticked: it takes part), its status line, its bar and
// its counts, and one start and one stop for all. Every ticked port is a
// station of the line (update/station.h) on a thread of its own, as in
// vmc-flash --loop: VMC after VMC until the stop, each run with its record.
#pragma once

#include <windows.h>

#include "serial/ports.h"

// Turns the dialog into the line: the one-run controls hidden, a tile for
// each of the count ports, the dialog grown to hold them. Once only.
void enterLine(HWND dlg, const ComPortEntry* ports, int count);

// True once the dialog is the line.
bool lineShown();

// The dialog's commands while it is the line (the start, the stop, the
// dialog's cancel, the ticks); true when taken.
bool lineCommand(HWND dlg, WPARAM command);

// The dialog's timer: the tiles' bars, and the end of the dialog once a stop
// has ended every station.
void lineTick(HWND dlg);
