/*
 * Turns the report of an ended run into one JSON line, appends it to the record file and then
 * hands the same line to reportRun() for the server. writeRunRecord() drives this: it settles the
 * path, has recordLine() build the text and takes the shared turn for the append alone. A record
 * that cannot be written costs one status line and does not stop the sending. The default paths
 * all derive from stateFolder().
 */
#include "record/record.h"

#include <cstdio>
#include <ctime>

#include "record/report.h"
#include "server/http.h"
#include "sys/files.h"
#include "sys/sys.h"
#include "text/text.h"
#include "vmc_version.h"

namespace {

// "2026-12-15T10:43:21.123Z": UTC, to the millisecond.
std::string utcTime(std::chrono::system_clock::time_point t) {
    constexpr int kTimeBytes = 80;  // room for any year an int holds
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    const std::tm* utc = std::gmtime(&seconds);
    char text[kTimeBytes];
    // gmtime() gives null for a time it cannot represent; the field is then an empty string.
    if (utc == nullptr) return "";
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc->tm_year + 1900,
                  utc->tm_mon + 1, utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return text;
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that a byte such as 0xE9 compares as above 0x7E and prints as 00e9, without
    // sign extension.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string recordLine(const RunReport& r, const char* program) {
    const std::string server =
        std::string(updateServerHost) + ":" + std::to_string(updateServerPort);
    std::string line = "{";
    auto text = [&line](const char* key, const std::string& value) {
        // A size of 1 means that only the brace is there, so the first member gets no comma. Keys
        // are written unescaped and must need no escaping.
        line += std::string(line.size() > 1 ? "," : "") + "\"" + key + "\":" + jsonString(value);
    };
    auto number = [&line](const char* key, long long value) {
        line +=
            std::string(line.size() > 1 ? "," : "") + "\"" + key + "\":" + std::to_string(value);
    };
    text("start", utcTime(r.start));
    text("end", utcTime(r.end));
    text("program", program);
    text("version", VMC_VERSION);
    text("port", r.port);
    text("device", r.device);
    text("vmc", r.vmcId);
    text("server", server);
    number("attempts", r.attempts);
    number("http_status", r.httpStatus);
    text("type", r.type);
    text("ver", r.version);
    number("size", r.size);
    text("sum", r.sum);
    text("source", r.source);
    number("blocks", r.blocks);
    number("missed_acks", r.missedAcks);
    // The enum's number goes into the file, so renumbering RunReport's outcomes would change what
    // older records mean.
    number("outcome", static_cast<int>(r.outcome));
    text("result", to_string(r.outcome));
    // Why a signed firmware was refused by its release line, when it was.
    if (!r.refused.empty()) text("refused", r.refused);
    // The only raw newline in the line, since jsonString() escapes those in values: one record
    // stays one line.
    return line + "}\n";
}

std::string defaultRecordPath() {
    const std::string folder = stateFolder();
    // An empty folder stays empty; joined, it would name a file at the root.
    return folder.empty() ? "" : folder + kPathSeparator + "runs.jsonl";
}

std::string defaultReleaseFolder() { return stateFolder(); }

std::string defaultCacheFolder() {
    const std::string folder = stateFolder();
    return folder.empty() ? "" : folder + kPathSeparator + "cache";
}

// target must point to a RecordTarget, as the cast cannot check it.
void writeRunRecord(Run& run, void* target) {
    const RunReport& report = run.report;
    const RecordTarget* where = static_cast<const RecordTarget*>(target);
    const std::string path = where->path.empty() ? defaultRecordPath() : where->path;
    const std::string line = recordLine(report, where->program);
    std::string error;
    if (path.empty()) {
        error = text(Text::ReasonNoStateFolder);
    } else if (where->path.empty() && !ownStateFolder(stateFolder(), true, error)) {
        // A state folder that another user could write is not written to.
    } else {
        std::unique_lock<std::mutex> turn;
        // Without a shared mutex turn stays empty and locks nothing. It is released at the end of
        // this branch, before the log line and the sending.
        if (where->turn != nullptr) turn = std::unique_lock<std::mutex>(*where->turn);
        // error alone decides below whether a failure is logged, so success must leave it empty.
        if (appendRecord(path, line, error)) error.clear();
    }
    if (!error.empty()) {
        run.log.cLog(fillText(Text::CannotWriteRecord, {error}).c_str());
    }
    // Then to the server the run asked, within its bound; whatever comes of
    // it, the run's outcome stays as it is.
    reportRun(line, where->stop);
}
