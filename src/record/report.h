// Each run's record, sent to the update server the run asked: a POST of the
// record line to /report.php on the same host and port, after the run. A
// record the server did not take waits in the state folder, in a folder of
// that server's own (one file a record, written whole or not at all), and
// goes, oldest first, with a later run or vmc-flash --sync that asks the same
// server, and to no other. Sending never changes a run's outcome.
#pragma once

#include <cstddef>
#include <string>

#include "sys/wake.h"

// The whole sending after a run, every waiting record included: a technician
// waits this long at most for a server that does not answer.
constexpr unsigned long kReportBoundMs = 4000;
// Records waiting at most; past it the oldest are dropped, so a server that
// never answers cannot make the folder grow without end.
constexpr std::size_t kReportQueueRecords = 200;
// The longest record the server takes (it answers 413 past it): a longer
// file in the folder is no record of ours and is dropped unsent.
constexpr std::size_t kReportLineBytes = 4096;
// The endpoint, on the server that the run asked.
constexpr const char* kReportPath = "/report.php";

// The folder where records for host:port wait: "HOST_PORT" (the host in lower
// case) in reports.
std::string reportFolderFor(const std::string& reports, const char* host, unsigned short port);

// The records' folder of the update server that runs ask now (updateServerHost
// and updateServerPort): "reports/HOST_PORT" in the state folder; empty when
// the system names no such folder.
std::string defaultReportFolder();

// What one sending did.
struct ReportSummary {
    unsigned sent = 0;     // taken by the server (stored, or stored before)
    unsigned dropped = 0;  // refused for good (400, 413) or no record: removed
    unsigned waiting = 0;  // left in the folder for a later run
};

// Puts line in folder as a record that waits to be sent, numbered one past
// the newest there; past kReportQueueRecords the lowest numbers go. The folder
// (and the state folder above it) is made the user's own, and refused when
// another user could write it. False with error set when it could not be
// written whole; nothing is left of it then.
bool queueReport(const std::string& folder, const std::string& line, std::string& error);

// Sends the records waiting in folder (the update server's own, as
// defaultReportFolder names it) to that server, oldest first, each removed
// once the server has taken it or refused it for good; stops at the first
// that the server cannot take now (no answer, 429, 500, ...), when boundMs
// has passed or when stop (may be null) is raised. A file there that is no
// record of ours (a link, a FIFO, another user's, longer than any record) is
// removed unread and unsent; a folder that others may write is not read.
ReportSummary sendReports(const std::string& folder, unsigned long boundMs, const WakeEvent* stop);

// After a run: queues line in the default folder and sends what waits there,
// within kReportBoundMs; nothing when reportRuns is off.
ReportSummary reportRun(const std::string& line, const WakeEvent* stop);
