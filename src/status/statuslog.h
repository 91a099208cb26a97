// The status log: the running list of one-line messages in the main window.
#pragma once

// Index of the newest line; -1 while the log is empty.
extern int iConsoleCount;

// Appends a line.
void cLog(const char* text);

// Replaces the newest line (at least one cLog must have come first).
void cUpdate(const char* text);

// Replaces line index (0 is the first) in place; the newest line stays newest.
void cReplace(int index, const char* text);
