#include <cstdio>
#include <cstring>
#include <string>

#include "server/http.h"
#include "server/query.h"
#include "server/retry.h"
#include "status/statuslog.h"
#include "update/accept.h"
#include "update/stages.h"

unsigned char obraz[kImageTextBytes];
char typ[kTypeBytes];
char wersja[kVersionBytes];
char info[kDescBytes];
uint32_t xmega_image_size;

namespace {

constexpr const char* kDownloading = "Pobieranie aktualizacji z serwera...";
constexpr const char* kAttempt = "%s (#%d)";
constexpr const char* kDownloadOk = "Pobieranie aktualizacji z serwera... OK";
constexpr const char* kDownloadFailed = "Pobieranie aktualizacji z serwera... BLAD!";

// The run's stop reaches the transport's waits for as long as the stage runs.
class TransportStop {
public:
    explicit TransportStop(const WakeEvent* stop) { httpStop = stop; }
    ~TransportStop() { httpStop = nullptr; }
    TransportStop(const TransportStop&) = delete;
    TransportStop& operator=(const TransportStop&) = delete;
};

}  // namespace

DownloadResult downloadFirmware(const char* id, const RunOptions& options, RunReport* report) {
    char msg[kMessageBytes];
    char sum[kSumBytes] = {};
    uint8_t attempt = 0;  // shown as (#n); the 256th attempt reads (#0)
    uint32_t attempts = 0;

    cLog(kDownloading);
    const TransportStop transportStop(options.stop);

    // Ask until the image text has the sum that the same reply states. Any
    // fault of the exchange or the reply leads to another attempt, after a
    // pause that grows while they fail.
    ServerStatus shown;
    int statusLine = -1;  // where the server's answer stands in the log, once shown
    unsigned long failed = 0;
    for (;;) {
        if (options.maxAttempts != 0 && attempts >= options.maxAttempts) {
            cLog(kDownloadFailed);
            return DownloadResult::AttemptsUsedUp;
        }
        if (stopRequested(options.stop)) return DownloadResult::Stopped;
        attempts++;
        attempt++;
        std::snprintf(msg, sizeof msg, kAttempt, kDownloading, attempt);
        cUpdate(msg);
        xmega_image_size = static_cast<uint32_t>(HTTP_QUERY_MD5(sum, obraz, typ, wersja, info, id));
        if (report != nullptr) report->attempts = attempts;
        if (stopRequested(options.stop)) return DownloadResult::Stopped;
        // The first answer other than 200 takes the attempt line's place, and
        // the attempt line follows below it: the counter keeps counting in
        // place and the server's answer stays in sight. A changed answer
        // replaces it there.
        char status[kMessageBytes];
        if (serverStatusLine(status, sizeof status, &shown)) {
            if (statusLine < 0) {
                cUpdate(status);
                cLog(msg);
                statusLine = iConsoleCount - 1;
            } else {
                cReplace(statusLine, status);
            }
        }
        if (report != nullptr) {
            report->attempts = attempts;
            char statusText[kStatusTextBytes];
            report->httpStatus = replyStatus(statusText, sizeof statusText);
        }
        if (imageMatchesSum(sum)) break;
        // Only a whole reply whose text matched its sum states a SIZE beyond the buffer.
        if (xmega_image_size > kImageTextBytes) break;
        // No pause after the last attempt allowed: nothing follows it.
        if (options.maxAttempts != 0 && attempts >= options.maxAttempts) continue;
        if (!retrySleep(retryPauseMs(++failed), options.stop)) return DownloadResult::Stopped;
    }

    return acceptFirmware(id, sum, kDownloadOk, report);
}
