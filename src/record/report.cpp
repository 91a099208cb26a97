#include "record/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "server/http.h"
#include "server/settings.h"
#include "sys/sys.h"
#include "update/cache.h"

namespace {
// A waiting record's file: "<milliseconds since 1970, 16 digits>-<8 hex
// digits>.rec", so that names sort oldest first and two programs writing at
// the same millisecond do not meet.
constexpr const char* kNameFormat = "%016llu-%08x.rec";
constexpr const char* kSuffix = ".rec";
constexpr std::size_t kNameBytes = 40;

using Clock = std::chrono::steady_clock;

bool isRecordName(const std::string& name) {
    const std::size_t suffix = std::char_traits<char>::length(kSuffix);
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kSuffix) == 0;
}

// The waiting records' names, oldest first.
std::vector<std::string> waitingRecords(const std::string& folder) {
    std::vector<std::string> names = filesIn(folder);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return !isRecordName(n); }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

std::string pathOf(const std::string& folder, const std::string& name) {
    return folder + kPathSeparator + name;
}

// The file's bytes, at most one past kReportLineBytes; false when unreadable.
bool readRecord(const std::string& path, std::string& line) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    line.assign(kReportLineBytes + 1, '\0');
    const std::size_t n = std::fread(&line[0], 1, line.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    line.resize(n);
    return !failed;
}

// The server's answer, as the sender takes it.
enum class Answer { taken, refused, later };

Answer answerOf(int status) {
    if (status == 200) return Answer::taken;
    if (status == 400 || status == 413) return Answer::refused;
    return Answer::later;  // no answer, 429, 500, or a server without the endpoint
}
}  // namespace

std::string defaultReportFolder() {
    const std::string folder = stateFolder();
    return folder.empty() ? "" : folder + kPathSeparator + "reports";
}

bool queueReport(const std::string& folder, const std::string& line, std::string& error) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::random_device random;
    char name[kNameBytes];
    std::snprintf(name, sizeof name, kNameFormat, static_cast<unsigned long long>(ms.count()),
                  static_cast<unsigned>(random()));
    if (!writeWhole(folder, name, line, error)) return false;
    // The oldest past the bound go.
    const std::vector<std::string> names = waitingRecords(folder);
    for (std::size_t i = 0; i + kReportQueueRecords < names.size(); ++i)
        std::remove(pathOf(folder, names[i]).c_str());
    return true;
}

ReportSummary sendReports(const std::string& folder, unsigned long boundMs, const WakeEvent* stop) {
    ReportSummary summary;
    if (folder.empty()) return summary;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    const std::vector<std::string> names = waitingRecords(folder);
    std::size_t i = 0;
    for (; i < names.size(); ++i) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || (stop != nullptr && stop->raised())) break;
        const std::string path = pathOf(folder, names[i]);
        std::string line;
        if (!readRecord(path, line)) continue;  // gone meanwhile (sent by another program)
        if (line.empty() || line.size() > kReportLineBytes) {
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
    summary.waiting = static_cast<unsigned>(names.size() - i);
    return summary;
}

ReportSummary reportRun(const std::string& line, const WakeEvent* stop) {
    const std::string folder = defaultReportFolder();
    std::string error;
    if (!reportRuns || folder.empty() || !queueReport(folder, line, error)) return ReportSummary{};
    return sendReports(folder, kReportBoundMs, stop);
}
