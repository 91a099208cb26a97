#include "record/report.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "record/record.h"
#include "server/address.h"
#include "server/http.h"
#include "server/settings.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "update/cache.h"

namespace {
// A waiting record's file: "<sequence number, 20 digits>-<8 hex digits>.rec".
// The number is one past the highest in the folder when it is written, so
// records go oldest first and the oldest go first past the bound, whatever
// the clock says and whatever a name claims: a name with a higher number
// than ours only makes every record written after it newer still. The hex
// digits keep two programs writing at once from meeting.
constexpr const char* kNameFormat = "%020llu-%08x.rec";
constexpr const char* kSuffix = ".rec";
constexpr std::size_t kNameBytes = 40;
constexpr std::size_t kSequenceDigits = 20;
constexpr std::size_t kRandomDigits = 8;
// No record of ours ever gets a number this high (one a millisecond would
// take 30 million years): a file claiming one is dropped, so that the next
// number always fits.
constexpr unsigned long long kSequenceLimit = 1000000000000000000ULL;
// Which server a folder of records waits for: "HOST_PORT" ('_' is in no host).
constexpr const char* kServerFolderFormat = "%s_%u";
constexpr std::size_t kServerFolderBytes = kHostBytes + 8;

using Clock = std::chrono::steady_clock;

struct Waiting {
    unsigned long long sequence;
    std::string name;
    bool operator<(const Waiting& other) const {
        return sequence != other.sequence ? sequence < other.sequence : name < other.name;
    }
};

// The sequence number of a record's name (kSequenceLimit for any at or past
// it), or false for a name of another shape: another program's file, left alone.
bool sequenceOf(const std::string& name, unsigned long long& sequence) {
    const std::size_t suffix = std::char_traits<char>::length(kSuffix);
    if (name.size() != kSequenceDigits + 1 + kRandomDigits + suffix ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0 || name[kSequenceDigits] != '-')
        return false;
    for (std::size_t i = kSequenceDigits + 1; i < kSequenceDigits + 1 + kRandomDigits; i++)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    sequence = 0;
    for (std::size_t i = 0; i < kSequenceDigits; i++) {
        if (name[i] < '0' || name[i] > '9') return false;
        // Stopped before it could overflow.
        if (sequence < kSequenceLimit)
            sequence = sequence * 10 + static_cast<unsigned long long>(name[i] - '0');
    }
    if (sequence > kSequenceLimit) sequence = kSequenceLimit;
    return true;
}

std::string pathOf(const std::string& folder, const std::string& name) {
    return folder + kPathSeparator + name;
}

// The waiting records, oldest first. One whose name claims a number past the
// limit is no record of ours, and goes.
std::vector<Waiting> waitingRecords(const std::string& folder) {
    std::vector<Waiting> records;
    for (const std::string& name : filesIn(folder)) {
        Waiting w{0, name};
        if (!sequenceOf(name, w.sequence)) continue;
        if (w.sequence >= kSequenceLimit)
            std::remove(pathOf(folder, name).c_str());
        else
            records.push_back(w);
    }
    std::sort(records.begin(), records.end());
    return records;
}

// A record lies in the user's own folder: a link (to a private key, say), a
// FIFO, a device or another user's file there is no record of ours.
FileResult readRecord(const std::string& path, std::string& line) {
    FileRules rules;
    rules.followLinks = false;
    rules.ownOnly = true;
    return readFileBounded(path, rules, kReportLineBytes, line, nullptr, nullptr, nullptr);
}

// The server's answer, as the sender takes it.
enum class Answer { taken, refused, later };

Answer answerOf(int status) {
    if (status == 200) return Answer::taken;
    if (status == 400 || status == 413) return Answer::refused;
    return Answer::later;  // no answer, 429, 500, or a server without the endpoint
}
// Records that an earlier version kept in reports/ itself, all servers'
// together: "<milliseconds, 16 digits>-<8 hex digits>.rec".
constexpr std::size_t kEarlierDigits = 16;

bool isEarlierName(const std::string& name) {
    const std::size_t suffix = std::char_traits<char>::length(kSuffix);
    if (name.size() != kEarlierDigits + 1 + kRandomDigits + suffix ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0 || name[kEarlierDigits] != '-')
        return false;
    for (std::size_t i = 0; i < kEarlierDigits; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Moves into folder (a server's, "HOST_PORT") the records that an earlier
// version left in the folder above it for that server: those whose line, as
// that version wrote it, names the server ("server":"HOST:PORT"). Only the
// user's own regular files are read; they go after the records waiting there.
void adoptEarlierRecords(const std::string& folder) {
    const std::size_t cut = folder.find_last_of(kPathSeparator);
    if (cut == std::string::npos) return;
    const std::string reports = folder.substr(0, cut);
    std::string server = folder.substr(cut + 1);
    const std::size_t underscore = server.find_last_of('_');
    if (underscore == std::string::npos) return;
    server[underscore] = ':';
    const std::string field = "\"server\":" + jsonString(server);
    FileRules rules;
    rules.followLinks = false;
    rules.ownOnly = true;
    std::vector<std::string> earlier;
    for (const std::string& name : filesIn(reports))
        if (isEarlierName(name)) earlier.push_back(name);
    std::sort(earlier.begin(), earlier.end());  // oldest first, as they were sent
    for (const std::string& name : earlier) {
        std::string line;
        if (readFileBounded(pathOf(reports, name), rules, kReportLineBytes, line, nullptr, nullptr,
                            nullptr) != FileResult::ok ||
            lowerCase(line).find(field) == std::string::npos)
            continue;
        std::string error;
        if (!ownStateFolder(folder, true, error)) return;
        const std::vector<Waiting> waiting = waitingRecords(folder);
        const unsigned long long next = waiting.empty() ? 1 : waiting.back().sequence + 1;
        char moved[kNameBytes];
        std::snprintf(moved, sizeof moved, kNameFormat, next,
                      static_cast<unsigned>(std::strtoul(
                          name.substr(kEarlierDigits + 1, kRandomDigits).c_str(), nullptr, 16)));
        std::rename(pathOf(reports, name).c_str(), pathOf(folder, moved).c_str());
    }
}
}  // namespace

std::string reportFolderFor(const std::string& reports, const char* host, unsigned short port) {
    // Host names are letters, digits, '-' and '.', in any case (address.h).
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char name[kServerFolderBytes];
    std::snprintf(name, sizeof name, kServerFolderFormat, lower.c_str(),
                  static_cast<unsigned>(port));
    return reports + kPathSeparator + name;
}

std::string defaultReportFolder() {
    const std::string folder = stateFolder();
    if (folder.empty()) return "";
    return reportFolderFor(folder + kPathSeparator + "reports", updateServerHost, updateServerPort);
}

bool queueReport(const std::string& folder, const std::string& line, std::string& error) {
    if (!ownStateFolder(folder, true, error)) return false;
    const std::vector<Waiting> before = waitingRecords(folder);
    const unsigned long long next = before.empty() ? 1 : before.back().sequence + 1;
    std::random_device random;
    char name[kNameBytes];
    std::snprintf(name, sizeof name, kNameFormat, next, static_cast<unsigned>(random()));
    if (!writeWhole(folder, name, line, error)) return false;
    // The oldest past the bound go.
    const std::vector<Waiting> records = waitingRecords(folder);
    for (std::size_t i = 0; i + kReportQueueRecords < records.size(); ++i)
        std::remove(pathOf(folder, records[i].name).c_str());
    return true;
}

ReportSummary sendReports(const std::string& folder, unsigned long boundMs, const WakeEvent* stop) {
    ReportSummary summary;
    std::string refused;
    if (folder.empty() || !ownStateFolder(folder, false, refused)) return summary;
    adoptEarlierRecords(folder);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    const std::vector<Waiting> records = waitingRecords(folder);
    std::size_t i = 0;
    for (; i < records.size(); ++i) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || (stop != nullptr && stop->raised())) break;
        const std::string path = pathOf(folder, records[i].name);
        std::string line;
        const FileResult read = readRecord(path, line);
        if (read == FileResult::missing || read == FileResult::failed)
            continue;  // gone meanwhile (sent by another program), or unreadable now
        if (read != FileResult::ok || line.empty()) {
            // A link, a FIFO, another user's file, or longer than any record:
            // no record of ours. The name goes, never what it points to.
            std::remove(path.c_str());
            ++summary.dropped;
            continue;
        }
        const Answer answer =
            answerOf(httpPost(kReportPath, line, static_cast<unsigned long>(left), stop));
        if (answer == Answer::later) break;
        std::remove(path.c_str());
        ++(answer == Answer::taken ? summary.sent : summary.dropped);
    }
    summary.waiting = static_cast<unsigned>(records.size() - i);
    return summary;
}

ReportSummary reportRun(const std::string& line, const WakeEvent* stop) {
    const std::string folder = defaultReportFolder();
    std::string error;
    if (!reportRuns || folder.empty() || !queueReport(folder, line, error)) return ReportSummary{};
    return sendReports(folder, kReportBoundMs, stop);
}
