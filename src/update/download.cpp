#include <cstdio>
#include <cstring>
#include <string>

#include "server/http.h"
#include "server/query.h"
#include "server/retry.h"
#include "status/statuslog.h"
#include "text/text.h"
#include "update/accept.h"
#include "update/stages.h"

namespace {

constexpr const char* kAttempt = "%s (#%d)";

}  // namespace

DownloadResult downloadFirmware(Run& run) {
    const RunOptions& options = run.options;
    RunReport* report = &run.report;
    StatusLog& log = run.log;
    char msg[kMessageBytes];
    char sum[kSumBytes] = {};
    uint8_t attempt = 0;  // shown as (#n); the 256th attempt reads (#0)
    uint32_t attempts = 0;

    log.cLog(text(Text::Downloading));
    // The run's stop reaches the transport's waits.
    run.server.exchange.stop = options.stop;

    // Ask until the image text has the sum that the same reply states. Any
    // fault of the exchange or the reply leads to another attempt, after a
    // pause that grows while they fail.
    ServerStatus shown;
    int statusLine = -1;  // where the server's answer stands in the log, once shown
    unsigned long failed = 0;
    for (;;) {
        if (options.maxAttempts != 0 && attempts >= options.maxAttempts) {
            log.cLog(text(Text::DownloadFailed));
            return DownloadResult::AttemptsUsedUp;
        }
        if (stopRequested(options.stop)) return DownloadResult::Stopped;
        attempts++;
        attempt++;
        std::snprintf(msg, sizeof msg, kAttempt, text(Text::Downloading), attempt);
        log.cUpdate(msg);
        run.xmega_image_size = static_cast<uint32_t>(
            HTTP_QUERY_MD5(run.server, sum, run.obraz, run.typ, run.wersja, run.info, run.id));
        if (report != nullptr) report->attempts = attempts;
        if (stopRequested(options.stop)) return DownloadResult::Stopped;
        // The first answer other than 200 takes the attempt line's place, and
        // the attempt line follows below it: the counter keeps counting in
        // place and the server's answer stays in sight. A changed answer
        // replaces it there.
        char status[kMessageBytes];
        if (serverStatusLine(run.server, status, sizeof status, &shown)) {
            if (statusLine < 0) {
                log.cUpdate(status);
                log.cLog(msg);
                statusLine = log.iConsoleCount - 1;
            } else {
                log.cReplace(statusLine, status);
            }
        }
        if (report != nullptr) {
            report->attempts = attempts;
            char statusText[kStatusTextBytes];
            report->httpStatus = replyStatus(run.server, statusText, sizeof statusText);
        }
        if (imageMatchesSum(run, sum)) break;
        // Only a whole reply whose text matched its sum states a SIZE beyond the buffer.
        if (run.xmega_image_size > kImageTextBytes) break;
        // No pause after the last attempt allowed: nothing follows it.
        if (options.maxAttempts != 0 && attempts >= options.maxAttempts) continue;
        if (!retrySleep(retryPauseMs(++failed), options.stop)) return DownloadResult::Stopped;
    }

    return acceptFirmware(run, FirmwareCandidate(), sum, text(Text::DownloadOk));
}
