// The record of a run: one JSON line appended to runs.jsonl in the program's
// state folder (or a file the caller names), from every front end, so that a
// run can be attached to a report after its window is gone.
#pragma once

#include <mutex>
#include <string>

#include "sys/wake.h"
#include "update/run.h"

// The line for one run, '\n' included. program is the front end's name.
std::string recordLine(const RunReport& report, const char* program);

// A string as a JSON string, quotes included. Control characters, bytes
// above 0x7E, quotes and backslashes are escaped (\u00XX for a byte), so the
// line stays valid whatever the VMC or the server sent.
std::string jsonString(const std::string& text);

// runs.jsonl in the state folder (stateFolder: on Windows
// %LOCALAPPDATA%\vmc-updater\runs.jsonl, on POSIX
// ${XDG_STATE_HOME:-~/.local/state}/vmc-updater/runs.jsonl). Empty when the
// system names no such folder.
std::string defaultRecordPath();

// The firmware cache's folder: "cache" in the same state folder. Empty when
// the system names no such folder.
std::string defaultCacheFolder();
// The folder of the releases file (update/release.h): the state folder.
std::string defaultReleaseFolder();

// Appends line to the regular file at path, making missing folders on the
// way. A record is whole or absent: writers take turns under a lock on the
// file, and a write cut short is taken back. Anything but a regular file (a
// FIFO, a device) is refused without waiting. False with error set when not.
bool appendRecord(const std::string& path, const std::string& line, std::string& error);

// Where a run's record goes and which program writes it; the atEnd hook of a
// run takes one as its context.
struct RecordTarget {
    std::string path;  // empty: defaultRecordPath()
    const char* program = "vmc-updater";
    // The run's stop: it ends the sending of the record to the server too.
    const WakeEvent* stop = nullptr;
    // Held while the record is appended, when runs side by side share the
    // file; the sending to the server goes on outside it, so that a slow
    // server never holds another run's end.
    std::mutex* turn = nullptr;
};

// The atEnd hook: writes the record of run.report; when it cannot, says so
// in one status line of the run and the run goes on to its end as before.
// Then sends the record to the server (reportRun in record/report.h) unless
// reporting is off.
void writeRunRecord(Run& run, void* target);
