#include <cstdio>
#include <cstring>
#include <string>

#include "digest/md5.h"
#include "server/http.h"
#include "server/query.h"
#include "server/reply_signature.h"
#include "server/retry.h"
#include "status/statuslog.h"
#include "status/view.h"
#include "update/signature.h"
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
constexpr const char* kFirmwareType = "FW";  // any TYPE that contains it is firmware
constexpr int kSizeTextBytes = 40;
// Firmware whose reply is whole and matches its sum, but which does not fit
// the image buffer: asking again would bring the same, so it is refused.
constexpr const char* kImageTooLarge =
    "Obraz oprogramowania jest za duzy (%lu B, najwiecej %lu B) - VMC nie zostal zmieniony";

// Length of a text in a fixed buffer, never past the buffer's end.
size_t textLength(const void* text, size_t capacity) {
    const void* nul = std::memchr(text, 0, capacity);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - static_cast<const char*>(text))
               : capacity;
}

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
        std::string text(reinterpret_cast<const char*>(obraz), textLength(obraz, sizeof obraz));
        std::string digest = md5(text);
        if (report != nullptr) {
            report->attempts = attempts;
            char statusText[kStatusTextBytes];
            report->httpStatus = replyStatus(statusText, sizeof statusText);
        }
        if (std::strlen(digest.c_str()) == textLength(sum, sizeof sum) && digest == sum) break;
        // Only a whole reply whose text matched its sum states a SIZE beyond the buffer.
        if (xmega_image_size > kImageTextBytes) break;
        // No pause after the last attempt allowed: nothing follows it.
        if (options.maxAttempts != 0 && attempts >= options.maxAttempts) continue;
        if (!retrySleep(retryPauseMs(++failed), options.stop)) return DownloadResult::Stopped;
    }

    std::string type(typ, textLength(typ, sizeof typ));
    std::string version(wersja, textLength(wersja, sizeof wersja));
    if (report != nullptr) {
        report->type = type;
        report->version = version;
        report->sum.assign(sum, textLength(sum, sizeof sum));
        report->size = xmega_image_size;
    }
    if (type.find(kFirmwareType) == std::string::npos) return DownloadResult::NotFirmware;
    if (xmega_image_size > kImageTextBytes) {
        // Bytes, rounded up: an odd count of digits is not shown as fitting.
        std::snprintf(msg, sizeof msg, kImageTooLarge, (xmega_image_size + 1UL) / 2,
                      kImageTextBytes / 2);
        cLog(msg);
        return DownloadResult::ImageTooLarge;
    }

    // Proof of origin, from the reply that matched (still in unchunked).
    char signature[kSignatureValueBytes];
    replySignature(signature, sizeof signature);
    if (!firmwareSignatureAccepted(id, type.c_str(),
                                   std::string(wersja, textLength(wersja, sizeof wersja)).c_str(),
                                   obraz, textLength(obraz, sizeof obraz), signature))
        return DownloadResult::SignatureRefused;

    cUpdate(kDownloadOk);
    view->showVersion(version.c_str());
    char sizeText[kSizeTextBytes];
    std::snprintf(sizeText, sizeof sizeText, "%ld", static_cast<long>(xmega_image_size >> 1));
    view->showSize(sizeText);
    return DownloadResult::Firmware;
}
